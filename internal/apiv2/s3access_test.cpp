/*
 * Checks a key's limits in every direction: from the form to limits, from stored limits back to
 * the form, and from limits to a sentence and to JSON. The first tests are mostly tables run
 * straight through the functions, without a session. The last two sign in against a fake account,
 * change how it answers and compare the bodies and targets it received. Messages are compared word
 * for word, so rewording one means changing its row here too.
 */
#include "internal/apiv2/s3access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

#include "internal/apiv2/testing/signed_in.h"
#include "internal/base/text.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/scoped_env.h"

namespace davevizida::apiv2 {
namespace {

using fixture::kEmail;
using fixture::kPassword;
using ::testing::ElementsAre;
using testkit::account::Account;
using testkit::account::Fault;
using testkit::account::Json;
using testkit::account::Reply;
using testkit::account::S3KeyRecord;
using Lines = std::vector<std::string>;

// Joins n numbered pieces: Numbered("f", 20, "/\n") gives the lines "f0/" to "f19/".
std::string Numbered(const char* stem, int n, const char* end) {
  std::string out;
  for (int i = 0; i < n; ++i) out += stem + std::to_string(i) + end;
  return out;
}

TEST(S3AccessFormTest, Access) {
  S3KeyAccess before;
  // Access reads nothing but the prefixes of Before, so the other fields can stay unset.
  before.Prefixes = {" x/ "};
  struct Case {
    const char* name;
    // The rows fill the form by position (Preset, Folder, Allow, Folders, IPs, Before), so
    // reordering the fields of S3AccessForm shifts their meaning.
    S3AccessForm form;
    std::optional<Lines> allow;
    // An empty prefixes list in a row that should succeed means "not compared". The row with 20
    // folders uses this: its 22 lines repeat f0/ and f1/, so 20 remain and the cap is just met.
    Lines prefixes, sources;
    // Empty when the form should be accepted; otherwise the row's other expectations are not read.
    std::string error;
  } cases[] = {
      {"folder", {"folder", " /photos/ ", {}, "", "", {}}, std::nullopt, {"photos/"}, {}, ""},
      {"folder without one",
       {"folder", " / ", {}, "", "", {}},
       {},
       {},
       {},
       "Enter the folder this key should be limited to."},
      {"read everywhere", {"read", "", {}, "", "", {}}, Lines{"list", "read"}, {""}, {}, ""},
      {"read below",
       {"read", "work/reports", {}, "", "", {}},
       Lines{"list", "read"},
       {"work/reports/"},
       {},
       ""},
      {"upload", {"upload", "", {}, "", "", {}}, Lines{"write"}, {""}, {}, ""},
      {"custom order and lines",
       {"custom",
        "ignored",
        {"delete", "list", "list", "fly"},
        "a/\r\n\r\n  a/  \r\nb/\r\n",
        "",
        {}},
       Lines{"list", "delete"},
       {"a/", "b/"},
       {},
       ""},
      {"custom everywhere", {"custom", "", {"read"}, "\n\n", "", {}}, Lines{"read"}, {""}, {}, ""},
      {"custom without actions",
       {"custom", "", {"fly"}, "", "", {}},
       {},
       {},
       {},
       "Choose at least one thing the key may do."},
      {"kept as stored",
       {"custom", "", {"read"}, " x/ \n y/ ", "", before},
       Lines{"read"},
       {" x/ ", "y/"},
       {},
       ""},
      {"unknown preset",
       {"admin", "", {}, "", "", {}},
       {},
       {},
       {},
       "Choose what this key should be able to do."},
      {"no preset",
       {"", "", {}, "", "", {}},
       {},
       {},
       {},
       "Choose what this key should be able to do."},
      {"addresses",
       {"read", "", {}, "", " 203.0.113.7 \r\n\r\n2001:db8::/32", {}},
       Lines{"list", "read"},
       {""},
       {"203.0.113.7", "2001:db8::/32"},
       ""},
      {"a bad address",
       {"read", "", {}, "", "203.0.113.7\nlocalhost", {}},
       {},
       {},
       {},
       "Addresses must look like 203.0.113.7 or 203.0.113.0/24, one on each line."},
      // The count comes first: the lines themselves are never looked at.
      {"21 folders",
       {"custom", "", {"read"}, Numbered("/bad", 21, "\n"), "", {}},
       {},
       {},
       {},
       "A key can name at most 20 folders."},
      {"20 folders and repeats",
       {"custom", "", {"read"}, Numbered("f", 20, "/\n") + "f0/\nf1/", "", {}},
       Lines{"read"},
       {},
       {},
       ""},
      {"21 addresses",
       {"read", "", {}, "", Numbered("bad", 20, "\n") + "bad0", {}},
       {},
       {},
       {},
       "A key can name at most 20 addresses."},
      {"reserved",
       {"folder", ".file-segments", {}, "", "", {}},
       {},
       {},
       {},
       "The folder .file-segments is reserved. Choose another folder."},
      {"dots",
       {"folder", "a/../b", {}, "", "", {}},
       {},
       {},
       {},
       "A folder can't have . or .. in its path."},
  };
  // The address rows show that repeats are not removed there: 20 numbered lines and a second
  // "bad0" make 21. None of them is an address, yet the message is about the count, which proves
  // that the count is checked first.
  for (const Case& c : cases) {
    base::Result<S3Access> got = c.form.Access();
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.error) << c.name;
      // The type matters as well as the text, since InvalidInput marks something the user can mend
      // in the form.
      EXPECT_NE(base::As<InvalidInput>(got.error()), nullptr);
      continue;
    }
    ASSERT_OK(got) << c.name;
    EXPECT_EQ(got->Allow, c.allow) << c.name;
    // Skipping the comparison hides no empty result: a successful Access holds at least one
    // prefix, if only "".
    if (!c.prefixes.empty()) {
      EXPECT_EQ(got->Prefixes, c.prefixes) << c.name;
    }
    EXPECT_EQ(got->SourceIPs, c.sources) << c.name;
  }
}

TEST(S3AccessFormTest, Prefixes) {
  // The rows sit on both sides of the limits: 512 bytes pass and 513 fail, and ".file-segmentsX/"
  // passes while ".file-segments" fails. "\xC3\xA9" is valid UTF-8, whereas the byte 0xff can
  // never occur in it.
  struct Case {
    std::string prefix, error;
  } cases[] = {
      {"", ""},
      {"photos/", ""},
      {".file-segmentsX/", ""},
      {"a/.b/..c/", ""},
      {"\xC3\xA9t\xC3\xA9/", ""},
      {std::string(512, 'a'), ""},
      {".file-segments", "reserved"},
      {".file-segments/parts", "reserved"},
      {"a/../b", "dots"},
      {"./a", "dots"},
      {"a/..", "dots"},
      {"/a", "form"},
      {std::string(513, 'a'), "form"},
      {"a\x01/", "form"},
      {"a\x7f/", "form"},
      {"a\xff/", "form"},
  };
  // The rows name a message by a short key. A mistyped key makes at() throw, so it cannot pass
  // unnoticed.
  const std::map<std::string, std::string> texts = {
      {"reserved", "The folder .file-segments is reserved. Choose another folder."},
      {"dots", "A folder can't have . or .. in its path."},
      {"form", "A folder must be written like photos/ or work/reports/, without a slash in front."},
  };
  for (const Case& c : cases) {
    base::Error err = checkS3Prefix(c.prefix);
    // The prefix is quoted because some rows hold control bytes, and cut to 40 bytes to keep the
    // long ones readable in a failure.
    EXPECT_EQ(err ? err.Text() : "", c.error.empty() ? "" : texts.at(c.error))
        << base::Quote(c.prefix.substr(0, 40));
  }
}

TEST(S3AccessFormTest, Addresses) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"203.0.113.7", true},
      {"203.0.113.0/24", true},
      {"203.0.113.7/24", true},
      {"0.0.0.0/0", true},
      {"203.0.113.7/32", true},
      {"2001:db8::/32", true},
      {"2001:db8::1", true},
      {"::ffff:203.0.113.7", true},
      {"::/0", true},
      {"2001:db8::/128", true},
      {"::ffff:203.0.113.0/120", false},
      {"::ffff:cb00:7100/120", false},
      {"fe80::1%eth0", false},
      {"fe80::1%eth0/64", false},
      {"203.0.113.300", false},
      {"203.0.113.07", false},
      {"203.0.113.7/33", false},
      {"2001:db8::/129", false},
      {"203.0.113.0/024", false},
      {"203.0.113.0/", false},
      {"203.0.113.0/+8", false},
      {"203.0.113", false},
      {"::ffff:203.0.113.07", false},
      {"localhost", false},
      {"", false},
      {" 203.0.113.7", false},
      {"2001:db8:::1", false},
      {"1.2.3.4/8/8", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validS3Source(c.text), c.ok) << c.text;
}

TEST(S3AccessFormTest, FormLines) {
  // Any mix of "\r" and "\n" is one break, even "\n\r", and the break at the end adds no empty
  // line.
  EXPECT_EQ(formLines("a\r\n\r\n b \n\rc\r\r\n", {}), (Lines{"a", "b", "c"}));
  // A kept line is kept each time it occurs. Repeats are removed later, in Access, and not here.
  EXPECT_EQ(formLines(" a \n a \n", {" a "}), (Lines{" a ", " a "}));
  // Lines that are empty after trimming are dropped too, so blanks alone give no entry.
  EXPECT_EQ(formLines("  \n\t\n", {}), Lines{});
  EXPECT_EQ(formLines("", {}), Lines{});
}

TEST(S3AccessFormTest, FormOfExistingLimits) {
  struct Case {
    // Actions match a preset in any order, so "read", "list" is still "read". The prefix has to
    // match to the letter: "photos" without its slash is "custom", because the preset would have
    // made "photos/". All four actions are "custom" as well, since no preset lists "delete".
    Lines allow, prefixes, sources;
    std::string preset, folder, folders, ips;
  } cases[] = {
      {{"read", "list"}, {"photos/"}, {}, "read", "photos", "photos/", ""},
      {{}, {"photos/"}, {"203.0.113.7"}, "folder", "photos", "photos/", "203.0.113.7"},
      {{"list", "read", "write", "delete"}, {""}, {}, "custom", "", "", ""},
      {{"list", "read"}, {"photos"}, {}, "custom", "", "photos", ""},
      {{"list", "read"}, {"a/", "b/"}, {}, "custom", "", "a/\nb/", ""},
      {{"list", "read"}, {""}, {"1.2.3.4", "5.6.7.8"}, "read", "", "", "1.2.3.4\n5.6.7.8"},
      {{"write"}, {"in/"}, {}, "upload", "in", "in/", ""},
      {{"read", "fly", "list"}, {"p/"}, {}, "custom", "", "p/", ""},
      {{"read"}, {"/p/"}, {}, "custom", "", "/p/", ""},
  };
  for (const Case& c : cases) {
    S3KeyAccess a;
    a.Allow = c.allow;
    a.Prefixes = c.prefixes;
    a.SourceIPs = c.sources;
    S3AccessForm form = S3AccessFormOf(a);
    std::string what = base::JoinStrings(c.allow, ",") + " " + base::JoinStrings(c.prefixes, ",");
    EXPECT_EQ(form.Preset, c.preset) << what;
    EXPECT_EQ(form.Folder, c.folder) << what;
    // Folders is filled even when a preset was found, so a user who switches to "custom" starts
    // from the stored prefixes.
    EXPECT_EQ(form.Folders, c.folders) << what;
    EXPECT_EQ(form.IPs, c.ips) << what;
    // The actions stay in their stored order; the sorting done to find the preset works on a copy.
    EXPECT_EQ(form.Allow, c.allow) << what;
    // An ASSERT, because the next line dereferences Before.
    ASSERT_TRUE(form.Before);
    EXPECT_EQ(form.Before->Prefixes, c.prefixes);
  }

  // An unchanged line of a stored custom prefix keeps its blanks.
  S3KeyAccess stored;
  stored.Allow = {"read"};
  stored.Prefixes = {" x/ "};
  S3AccessForm edit = S3AccessFormOf(stored);
  // Acts as the user adding a line below the stored one. S3AccessFormOf put the stored limits in
  // Before, which is how Access knows the old line and trims just the new one.
  edit.Folders += "\n y/ ";
  base::Result<S3Access> limits = edit.Access();
  ASSERT_OK(limits);
  EXPECT_EQ(limits->Prefixes, (Lines{" x/ ", "y/"}));
}

TEST(S3AccessFormTest, AccessTexts) {
  // POSIX zone strings count the hours to add to reach UTC, so "EAST-14" lies 14 hours ahead of
  // it.
  for (const char* tz : {"UTC0", "EAST-14"}) {
    testkit::ScopedEnv env("TZ", std::string(tz));
    // Makes the C library read TZ again; without it the local time could still follow the zone
    // used before.
    tzset();
    const bool utc = std::string_view(tz) == "UTC0";
    auto key = [](Lines allow, Lines prefixes, Lines sources, std::string status = "active") {
      S3Key k;
      k.Access =
          S3KeyAccess{std::move(allow), std::move(prefixes), std::move(sources), std::move(status)};
      return k;
    };
    S3Key expiring = key({"list", "read"}, {"photos/"}, {"203.0.113.7"});
    // 23:30 on 7 March in UTC is 13:30 on 8 March in the second zone, so the two passes expect
    // different dates.
    expiring.ExpiresAt = base::Time::Date(2026, 3, 7, 23, 30, 0, 0);
    // The rows cover the ways a text can begin: nothing for a key without limits, the preset's
    // label, "Everything" for one folder with no actions listed, and the plain action names where
    // no preset fits.
    struct Case {
      S3Key key;
      std::string text, saved;
    } cases[] = {
        {S3Key{}, "", "Saved. Takes effect within 5 minutes."},
        {key({"list", "read"}, {"photos/"}, {"203.0.113.7"}),
         "Read only, in photos/, from 203.0.113.7. Does not expire.",
         "Saved. Takes effect within 5 minutes."},
        {key({"list", "read", "write", "delete"}, {""}, {}, "pending"),
         "list, read, write, delete, everywhere. Does not expire. A change is being saved.",
         "Saved. Takes effect shortly."},
        {key({}, {"work/"}, {}), "Everything, in work/. Does not expire.",
         "Saved. Takes effect within 5 minutes."},
        {key({"read"}, {"a/", "b/"}, {"1.2.3.4", "::1"}),
         "read, in a/, b/, from 1.2.3.4, ::1. Does not expire.",
         "Saved. Takes effect within 5 minutes."},
        {expiring,
         std::string("Read only, in photos/, from 203.0.113.7. Stops working on ") +
             (utc ? "7 Mar 2026." : "8 Mar 2026."),
         "Saved. Takes effect within 5 minutes."},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(c.key.AccessText(), c.text) << tz;
      EXPECT_EQ(c.key.AccessSavedText(), c.saved);
    }
  }
  // The last ScopedEnv is gone by now, so this takes up TZ as it stands after the loop and later
  // tests do not run in the loop's zone.
  tzset();
}

TEST(S3AccessFormTest, DecodingAndSending) {
  // Three shapes of a key: no "access" at all, an "access" with a null list and a missing one, and
  // an "access" of null.
  base::Result<base::Json> doc = base::ParseJson(
      R"({"keys":[{"id":"a"},{"id":"b","access":{"prefixes":null,"status":"pending"}},)"
      R"({"id":"c","access":null}]})");
  ASSERT_OK(doc);
  S3KeyList list;
  ASSERT_OK(FromJSON(*doc, list));
  ASSERT_EQ(list.Keys.size(), 3u);
  // A missing "access" and one of null both mean an unrestricted key, as the check on the third
  // key shows.
  EXPECT_FALSE(list.Keys[0].Restricted());
  ASSERT_TRUE(list.Keys[1].Restricted());
  // A missing "allow" and a null "prefixes" both decode to an empty list, so the key still counts
  // as restricted.
  EXPECT_TRUE(list.Keys[1].Access->Allow.empty());
  EXPECT_TRUE(list.Keys[1].Access->Prefixes.empty());
  EXPECT_FALSE(list.Keys[2].Restricted());

  S3Access folder{std::nullopt, Lines{"photos/"}, {}};
  // The absent actions are written as null, while the empty address list is left out altogether.
  EXPECT_EQ(base::Marshal(ToJSON(folder)), R"({"allow":null,"prefixes":["photos/"]})");
  S3Access full{Lines{"read"}, Lines{""}, {"1.2.3.4"}};
  EXPECT_EQ(base::Marshal(ToJSON(full)),
            R"({"allow":["read"],"prefixes":[""],"source_ips":["1.2.3.4"]})");
}

class RestrictedKeyTest : public fixture::SignedInTest {};

TEST_F(RestrictedKeyTest, CreateAndChangeLimits) {
  // Makes the fake answer that the limits are still being applied, which adds the last sentence of
  // the text expected below.
  fake.UpdateAccount(kEmail, [](Account& a) { a.s3AccessPending = true; });
  S3AccessForm form;
  form.Preset = "folder";
  form.Folder = "photos";
  form.IPs = "203.0.113.0/24";
  base::Result<S3Access> access = form.Access();
  ASSERT_OK(access);
  // The blanks around " cam " must be gone from the body that is sent.
  base::WithError<NewS3Key> created =
      session.CreateRestrictedS3Key(ctx, " cam ", std::nullopt, kPassword, *access);
  ASSERT_OK(created.err);
  ASSERT_TRUE(created.value.Restricted());
  EXPECT_EQ(created.value.AccessText(),
            "Everything, in photos/, from 203.0.113.0/24. Does not expire. A change is being "
            "saved.");
  std::vector<testkit::account::Call> posts = Calls("POST", "/account/s3-keys/restricted");
  ASSERT_EQ(posts.size(), 1u);
  // Compared as JSON values, so the order of the keys does not matter, but "expires_at" and
  // "allow" must be there as null.
  EXPECT_TRUE(
      posts[0].JSON() ==
      Json(
          {{"name", "cam"},
           {"expires_at", nullptr},
           {"password", kPassword},
           {"access",
            {{"allow", nullptr}, {"prefixes", {"photos/"}}, {"source_ips", {"203.0.113.0/24"}}}}}));

  // From here on the answers are no longer pending, so the closing sentence must disappear.
  fake.UpdateAccount(kEmail, [](Account& a) { a.s3AccessPending = false; });
  // Built by hand, without the form: the call sends whatever limits it is given.
  S3Access readOnly{Lines{"list", "read"}, Lines{""}, {}};
  base::WithError<S3Key> changed =
      session.SetS3KeyAccess(ctx, created.value.ID, kPassword, readOnly);
  ASSERT_OK(changed.err);
  EXPECT_EQ(changed.value.AccessText(), "Read only, everywhere. Does not expire.");
  std::vector<testkit::account::Call> puts = Calls("PUT", "/account/s3-keys/");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].target, "/v2/account/s3-keys/" + created.value.ID + "/access");
  // The limits and the password share the top level, and no "source_ips" is sent, although the key
  // was created with an address range.
  EXPECT_TRUE(puts[0].JSON() ==
              Json({{"allow", {"list", "read"}}, {"prefixes", {""}}, {"password", kPassword}}));

  // The error has to answer to both: ErrWrongPassword for callers that test the kind, and the
  // service's own code.
  changed = session.SetS3KeyAccess(ctx, created.value.ID, "not it at all", readOnly);
  EXPECT_THAT(changed.err, testkit::ErrorIs(ErrWrongPassword));
  EXPECT_TRUE(IsCode(changed.err, "invalid_credentials"));
  // A failed change returns an empty key, not the one from the successful call before it.
  EXPECT_TRUE(changed.value.ID.empty());
  changed = session.SetS3KeyAccess(ctx, "missing", kPassword, readOnly);
  EXPECT_TRUE(IsCode(changed.err, "not_found"));
}

TEST_F(RestrictedKeyTest, RefusalsAndAnswersWithoutLimits) {
  S3Access access{Lines{"read"}, Lines{""}, {}};
  base::WithError<NewS3Key> got =
      session.CreateRestrictedS3Key(ctx, "x", std::nullopt, "wrong one", access);
  EXPECT_THAT(got.err, testkit::ErrorIs(ErrWrongPassword));

  // A 201 with an ID and a secret but no "access": a success for the service that the session has
  // to turn into an error.
  fake.Inject(
      "POST", "/account/s3-keys/restricted",
      Fault::Answer(
          Reply::JSON(201, {{"id", "k"}, {"access_key_id", "AK"}, {"secret_access_key", "SECRET"}}),
          1));
  got = session.CreateRestrictedS3Key(ctx, "x", std::nullopt, kPassword, access);
  const Unreachable* u = base::As<Unreachable>(got.err);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Err.Text(), "the new key came back without its limits");
  EXPECT_TRUE(got.value.ID.empty());
  // The secret must not come back beside the error, or a caller could go on to use a key whose
  // limits were never confirmed.
  EXPECT_TRUE(got.value.SecretAccessKey.empty());

  fake.UpdateAccount(kEmail, [](Account& a) { a.restrictedKeys = false; });
  got = session.CreateRestrictedS3Key(ctx, "x", std::nullopt, kPassword, access);
  // A refusal because of the plan reaches the user as a sentence of its own, not as a wrong
  // password.
  EXPECT_EQ(S3KeyErrorText(got.err), "Restricted keys need a bigger plan.");

  // Shares the client, so it could reach the fake, but it was never signed in.
  Session none;
  none.Client = session.Client;
  base::WithError<S3Key> changed = none.SetS3KeyAccess(ctx, "k", kPassword, access);
  EXPECT_THAT(changed.err, testkit::ErrorIs(ErrNotSignedIn));
  // Nothing else in this test sends a PUT, so an empty list proves that the call stopped before
  // its request, and the password was not sent.
  EXPECT_TRUE(Calls("PUT", "/account/s3-keys/").empty());
}

}  // namespace
}  // namespace davevizida::apiv2
