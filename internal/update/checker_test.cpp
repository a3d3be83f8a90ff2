/*
 * Checks the update decision from its parts up to the whole: version order, rollout buckets, keys
 * and the install ID first, then Verify with keys made for the test, CheckOffer against a local
 * HTTPS feed, and Decide by table. ManifestText builds the manifests, and the signature has to be
 * made over the very string that is served. The CheckOfferTest fixture swaps the built-in feed,
 * key, version and client for local ones. Its state file persists between checks within a test, so
 * the order of the steps there matters.
 */
#include "internal/update/checker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "internal/base/crypto.h"
#include "internal/config/files.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/scripted_server.h"
#include "internal/testkit/temp_dir.h"
#include "internal/update/internal.h"
#include "internal/update/testing/release_feed.h"
#include "internal/version/version.h"

namespace davevizida::update {
namespace {

using ::testing::HasSubstr;
using testkit::ErrorIs;

// The extra text is pasted after the artifacts object, so it must start with a comma and hold
// members of the outer object, such as ,"rollout":null. Nothing is escaped. The default issue time
// has an offset of +01:00, so tests can see whether the offset is kept.
std::string ManifestText(const std::string& version, const std::string& extra = "",
                         const std::string& issued = "2026-03-01T10:00:00+01:00") {
  return R"({"product":"davevizida","channel":"stable","version":")" + version + R"(","issued":")" +
         issued + R"(","notes":"fixes","artifacts":{"windows-amd64":)" +
         R"({"url":"https://example.invalid/s.exe","sha256":")" + std::string(64, 'a') +
         R"(","size":10,"kind":"nsis"}})" + extra + "}";
}

// Invalid versions are set against "0.0.1" on the right because a lenient reading of them, such as
// 1.0.0 for "v1.0.0", would be newer and give true; false shows they were refused. The very long
// minor numbers include one beyond 64 bits, so they cannot be compared as machine integers.
TEST(NewerTest, ComparesSemanticVersions) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"3.2.4", "3.2.3", true},
      {"3.2.3", "3.2.4", false},
      {"3.2.3", "3.2.3", false},
      {"3.10.0", "3.9.9", true},
      {"1", "0.9.9", true},     // shorthand major
      {"1.2", "1.1.9", true},   // shorthand minor
      {"1.2", "1.2.0", false},  // the same version
      {"1.2.0", "1.2", false},
      {"1.0.0", "1.0.0-rc.1", true},  // a release after its pre-release
      {"1.0.0-rc.2", "1.0.0-rc.1", true},
      {"1.0.0-rc.10", "1.0.0-rc.9", true},        // numeric identifiers by value
      {"1.0.0-beta", "1.0.0-1", true},            // alphanumeric after numeric
      {"1.0.0-alpha.1", "1.0.0-alpha", true},     // more identifiers later
      {"1.0.0+build.9", "1.0.0+build.1", false},  // build metadata ignored
      {"3.99999999999999999999.0", "3.9999999999999999999.0", true},  // any length
      {"3.99999999999999999999.0", "3.2.3", true},
      {"0.0.1", "not-a-version", true},  // an invalid version is earliest
      {"01.2.3", "0.0.1", false},        // leading zero: invalid
      {"1.2-rc.1", "0.0.1", false},      // pre-release needs a patch number
      {"1.0.0-01", "0.0.1", false},      // leading zero in a numeric identifier
      {"1.0.0-", "0.0.1", false},
      {"1.0.0+", "0.0.1", false},
      {"v1.0.0", "0.0.1", false},  // "v" is added, never given
      {"", "0.0.1", false},
      {"bad", "worse", false},  // invalid versions are all equal
  };
  for (const Case& c : cases) EXPECT_EQ(Newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(RolloutTest, BucketsMatchTheKnownDigests) {
  // Fixed results pin the hash input and the byte order. A change in either would shift
  // installations to other buckets in the middle of a rollout.
  EXPECT_EQ(Bucket("3.2.4", "0123456789abcdef0123456789abcdef"), 30);
  // The digest's first 8 bytes b3113f7354a16ff7 only give 27 read unsigned.
  EXPECT_EQ(Bucket("3.2.4", std::string(32, 'f')), 27);

  Manifest m;
  // The cases with an empty salt fall back on this version, which gives the ID below bucket 30:
  // inside at 31 %, outside at 30 %.
  m.Version = "3.2.4";
  const std::string id = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::optional<int64_t> rollout;
    std::string salt, id;
    int percent;
    bool in;
  } cases[] = {
      {std::nullopt, "", "", 100, true},  // absent: everybody, even without an ID
      {31, "", id, 31, true},
      {30, "", id, 30, false},
      {150, "", "", 100, true},
      {-5, "", id, 0, false},
      {0, "", id, 0, false},
      {50, "", "", 50, false},  // no ID: out
      // The salt replaces the version; this one moves the bucket below 31.
      {31, "other", id, 31, Bucket("other", id) < 31},
  };
  for (const Case& c : cases) {
    m.Rollout = c.rollout;
    m.RolloutSalt = c.salt;
    EXPECT_EQ(m.RolloutPercent(), c.percent);
    EXPECT_EQ(m.InRollout(c.id), c.in) << c.rollout.value_or(-1) << " " << c.salt;
  }
}

TEST(PublicKeysTest, KeepsOnlyKeysOf32BytesInOrder) {
  const std::string a = base::Base64Encode(std::string(32, 'a'));
  const std::string b = base::Base64Encode(std::string(32, 'b'));
  const std::string shortKey = base::Base64Encode(std::string(31, 'c'));
  // The second argument is a comma-separated list whose parts are trimmed. Blank parts, the
  // 31-byte key and the text that is not Base64 drop out without disturbing the good key before
  // them, and the first argument stays in front.
  EXPECT_THAT(DecodeKeys(a, " " + b + "\n,," + shortKey + ",not base64!,"),
              ::testing::ElementsAre(std::string(32, 'a'), std::string(32, 'b')));
  EXPECT_THAT(DecodeKeys("", b), ::testing::ElementsAre(std::string(32, 'b')));
  // No keys at all gives an empty list, the case in which CheckOffer refuses to make a request.
  EXPECT_THAT(DecodeKeys("", ""), ::testing::IsEmpty());
}

TEST(InstallIDTest, KeepsAValidIDAndReplacesAnInvalidOne) {
  testkit::TempDir dir;
  // The folder does not exist yet, so the first call has to create it as well as the file; the
  // modes are checked below.
  const std::string folder = dir.file("config");

  base::Result<std::string> made = InstallID(folder);
  ASSERT_OK(made);
  EXPECT_THAT(*made, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_THAT(config::ReadFile(folder + "/install-id"), ::testing::Optional(*made + "\n"));
  struct stat st {};
  ASSERT_EQ(::stat((folder + "/install-id").c_str(), &st), 0);
  // The mask removes the file type bits, which st_mode carries beside the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second call has to return the stored ID, otherwise the installation would change its rollout
  // bucket from one start to the next.
  EXPECT_THAT(InstallID(folder), ::testing::Optional(*made));

  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  ASSERT_OK(config::WriteFileAtomic(folder + "/install-id", " " + upper + "\r\n", 0600));
  // White space around the ID is dropped but its upper case is kept. The bucket hashes the ID as
  // text, so lowering the case would move the installation to another bucket.
  EXPECT_THAT(InstallID(folder), ::testing::Optional(upper));

  // One digit short, the right length with a letter that is not hexadecimal, and an empty file:
  // each is replaced by a new ID that is also written back.
  for (const std::string& bad : {std::string(31, 'a'), std::string(32, 'g'), std::string()}) {
    ASSERT_OK(config::WriteFileAtomic(folder + "/install-id", bad, 0600));
    base::Result<std::string> fresh = InstallID(folder);
    ASSERT_OK(fresh);
    EXPECT_THAT(*fresh, ::testing::MatchesRegex("[0-9a-f]{32}")) << bad;
    EXPECT_THAT(config::ReadFile(folder + "/install-id"), ::testing::Optional(*fresh + "\n"));
  }

  // A file that is there but cannot be read is an error, not a new ID.
  ASSERT_OK(config::MkdirAll(dir.file("odd/install-id")));
  // A folder stands where the file belongs, so the read fails with something other than "missing".
  // Making a new ID on such an error could discard a good one that was only unreadable for a
  // moment.
  base::Result<std::string> unreadable = InstallID(dir.file("odd"));
  EXPECT_FALSE(unreadable);
}

class VerifyTest : public ::testing::Test {
 protected:
  // Declared before key_, which keeps its files in this folder: the folder is created first and
  // removed last.
  testkit::TempDir dir_;
  testing::ReleaseKey key_{dir_.path()};
};

TEST_F(VerifyTest, AcceptsOnlyTheExactBytesSignedByAKnownKey) {
  // Two keys in one folder would share files: make the other one elsewhere.
  testkit::TempDir otherDir;
  testing::ReleaseKey other(otherDir.path());
  const std::string m = ManifestText("3.2.4");
  const std::string sig = key_.Sign(m);

  base::Result<Manifest> ok = Verify(m, sig, {key_.Public()});
  ASSERT_OK(ok);
  EXPECT_EQ(ok->Version, "3.2.4");
  // 3600 s is the +01:00 of the manifest; converting the time to UTC would give 0.
  EXPECT_EQ(ok->Issued.Offset(), 3600);  // kept in the manifest's offset
  EXPECT_EQ(ok->Artifacts.at("windows-amd64").Size, 10);
  // The first key that verifies wins; a key that does not is passed over.
  EXPECT_OK(Verify(m, sig, {other.Public(), key_.Public()}));
  // Surrounding white space and base64's line breaks are fine.
  EXPECT_OK(Verify(m, "  " + sig + "\n\n", {key_.Public()}));

  std::string changed = m;
  // Turns "3.2.4" into "4.2.4", which is still good JSON and a valid version, so nothing but the
  // signature can refuse it.
  changed[changed.find("3.2.4")] = '4';
  const std::string raw = *base::Base64Decode(sig);
  // The 65-byte signature begins with the 64 correct bytes, so it passes if the length is not
  // checked. The malformed manifest has to give ErrBadSignature rather than a parse error, which
  // shows that the signature is checked before parsing.
  struct Case {
    const char* what;
    std::string manifest, signature;
    std::vector<std::string> keys;
  } refused[] = {
      {"a changed byte", changed, sig, {key_.Public()}},
      {"another key's signature", m, other.Sign(m), {key_.Public()}},
      {"no keys", m, sig, {}},
      {"63 bytes", m, base::Base64Encode(raw.substr(0, 63)), {key_.Public()}},
      {"65 bytes", m, base::Base64Encode(raw + "x"), {key_.Public()}},
      {"not base64", m, "%%%", {key_.Public()}},
      {"bad JSON under a bad signature", "{not json", sig, {key_.Public()}},
  };
  for (const Case& c : refused)
    EXPECT_THAT(Verify(c.manifest, c.signature, c.keys), ErrorIs(ErrBadSignature)) << c.what;
}

TEST_F(VerifyTest, ReadsTheManifestAsGoDoes) {
  // Each text is signed correctly below, so acceptance depends on the parsing alone. A rollout has
  // to be a whole number within 64 bits: 50.5, 1e30 and "50" all fail. A wrong type under
  // "components" fails too, although the values are not used.
  struct Case {
    const char* what;
    std::string extra;
    std::string error;  // empty: accepted
  } cases[] = {
      {"unknown keys", R"(,"future":{"x":[1,2]},"components":{"rclone":"1.67.0"})", ""},
      {"rollout null", R"(,"rollout":null)", ""},
      {"a fractional rollout", R"(,"rollout":50.5)", "parse manifest: "},
      {"a huge rollout", R"(,"rollout":1e30)", "parse manifest: "},
      {"a rollout beyond 64 bits", R"(,"rollout":99999999999999999999)", "parse manifest: "},
      {"a rollout as text", R"(,"rollout":"50")", "parse manifest: "},
      {"components not texts", R"(,"components":{"a":1})", "parse manifest: "},
  };
  for (const Case& c : cases) {
    const std::string m = ManifestText("3.2.4", c.extra);
    base::Result<Manifest> got = Verify(m, key_.Sign(m), {key_.Public()});
    if (c.error.empty()) {
      ASSERT_OK(got) << c.what;
      // In both accepted cases the rollout is absent or null, and neither may turn into 0, which
      // would offer the release to nobody.
      EXPECT_FALSE(got->Rollout.has_value()) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_THAT(got.error().Text(), HasSubstr(c.error)) << c.what;
    }
  }
  // Signature and JSON are both good here, so only the version check can refuse it. Newer adds the
  // "v" itself, and a given one would make the version invalid.
  const std::string bad = ManifestText("v3.2.4");
  base::Result<Manifest> got = Verify(bad, key_.Sign(bad), {key_.Public()});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), R"(manifest version "v3.2.4" is not semver)");
}

// The check against a real HTTPS feed on loopback.
class CheckOfferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty channel stands for "stable". This call also creates the install ID beside the state
    // file, so the config folder exists before a test writes a state of its own.
    checker_ = NewChecker("", dir_.file("config/update-state.json"));
    // The trailing slash is there on purpose: the requested paths show that ManifestURL removes it
    // and does not produce "//".
    checker_.FeedURL = feed_.URL() + "/Releases/DavevIzida/";
    checker_.Keys = {key_.Public()};
    checker_.Current = "3.2.3";
    base::ClientOptions options;
    // The client has to accept the local feed's certificate, which is issued by the test's own CA.
    options.caFile = testing::Tls().CA;
    checker_.HTTP = std::make_shared<base::HttpClient>(options);
  }
  void Publish(const std::string& manifest, std::string sig = "") {
    // An empty signature means "sign it correctly", so this helper cannot publish an empty one.
    // Both files are replaced together to keep them matching.
    if (sig.empty()) sig = key_.Sign(manifest);
    feed_.Set("/Releases/DavevIzida/stable/manifest.json", {200, manifest, {}});
    feed_.Set("/Releases/DavevIzida/stable/manifest.json.sig", {200, sig, {}});
  }
  std::string State() { return config::ReadFile(checker_.StatePath).value_or("<none>"); }

  testkit::TempDir dir_;
  testing::ReleaseKey key_{dir_.path()};
  testing::HttpsFeed feed_;
  Checker checker_;
};

TEST_F(CheckOfferTest, OffersASignedUpdateAndRemembersItsIssueTime) {
  EXPECT_EQ(checker_.Channel, "stable");
  EXPECT_THAT(checker_.InstallID, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_THAT(config::ReadFile(dir_.file("config/install-id")),
              ::testing::Optional(checker_.InstallID + "\n"));
  // The half second and the offset have to come back unchanged from the state file; losing the
  // fraction would store a slightly earlier time than the one seen.
  Publish(ManifestText("3.2.4", "", "2026-03-01T10:00:00.5+01:00"));

  base::Result<Offer> offer = checker_.CheckOffer({});
  ASSERT_OK(offer);
  EXPECT_EQ(offer->Kind, OfferKind::kUpdate);
  EXPECT_TRUE(offer->Install());
  EXPECT_EQ(offer->Manifest.Notes, "fixes");
  EXPECT_EQ(State(), R"({"issued":"2026-03-01T10:00:00.5+01:00"})");

  const std::vector<testing::Seen> seen = feed_.Requests();
  // Exactly two requests, manifest first and signature second, each with the headers checked
  // below.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/Releases/DavevIzida/stable/manifest.json");
  EXPECT_EQ(seen[1].path, "/Releases/DavevIzida/stable/manifest.json.sig");
  for (const testing::Seen& s : seen) {
    EXPECT_EQ(s.userAgent, version::UserAgent());
    EXPECT_EQ(s.cacheControl, "no-cache");
  }
}

TEST_F(CheckOfferTest, IssueTimesAreComparedAsInstantsAndNeverGoBack) {
  ASSERT_OK(
      config::WriteFileAtomic(checker_.StatePath, R"({"issued":"2026-03-01T09:00:00Z"})", 0600));
  // The same instant in another offset: accepted, the file is not rewritten.
  Publish(ManifestText("3.2.4", "", "2026-03-01T10:00:00+01:00"));
  // 10:00 at +01:00 is 09:00 UTC, neither before nor after the stored time. The check passes
  // without writing, which is why the stored text keeps its "Z".
  ASSERT_OK(checker_.CheckOffer({}));
  EXPECT_EQ(State(), R"({"issued":"2026-03-01T09:00:00Z"})");

  // A second earlier: a replay of an older manifest.
  Publish(ManifestText("3.2.4", "", "2026-03-01T08:59:59Z"));
  // One second earlier is refused, and the refusal must not touch the stored time, or a second try
  // with the same old manifest would get through.
  EXPECT_THAT(checker_.CheckOffer({}), ErrorIs(ErrManifestOlder));
  EXPECT_EQ(State(), R"({"issued":"2026-03-01T09:00:00Z"})");

  // A damaged state file counts as nothing seen.
  ASSERT_OK(config::WriteFileAtomic(checker_.StatePath, "{", 0600));
  Publish(ManifestText("3.2.4", "", "2020-01-01T00:00:00Z"));
  // A time years before the earlier one is accepted because the damaged file no longer tells what
  // was seen. The check then writes a good file again.
  ASSERT_OK(checker_.CheckOffer({}));
  EXPECT_EQ(State(), R"({"issued":"2020-01-01T00:00:00Z"})");
}

TEST_F(CheckOfferTest, RefusesWhatIsNotOursOrNotSigned) {
  // The product differs from the expected one only in its capitals, so this also shows that the
  // comparison is exact. The signature is valid, which leaves the name as the only reason for
  // refusal.
  const std::string other =
      R"({"product":"DavevIzida","channel":"stable","version":"3.2.4","issued":"2026-03-01T10:00:00Z"})";
  Publish(other);
  base::Result<Offer> offer = checker_.CheckOffer({});
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error().Text(), "manifest is for DavevIzida/stable, not davevizida/stable");

  // A genuine beta manifest served at the stable address: the signature holds, but the channel
  // inside the signed bytes does not match the one asked for.
  const std::string beta =
      R"({"product":"davevizida","channel":"beta","version":"3.2.4","issued":"2026-03-01T10:00:00Z"})";
  Publish(beta);
  offer = checker_.CheckOffer({});
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error().Text(), "manifest is for davevizida/beta, not davevizida/stable");

  // Over 1 MiB: cut at the cap, so the signature over the whole no longer
  // fits.
  std::string big = ManifestText("3.2.4", R"(,"pad":")" + std::string(1 << 20, 'x') + "\"");
  Publish(big);
  EXPECT_THAT(checker_.CheckOffer({}), ErrorIs(ErrBadSignature));
  // Signed over exactly the first 1 MiB, the cut bytes are what is checked.
  Publish(big, key_.Sign(big.substr(0, 1 << 20)));
  // The cut bytes match their signature this time, so Verify goes on to parse them and finds a
  // text that ends inside the padding string.
  offer = checker_.CheckOffer({});
  ASSERT_FALSE(offer);
  EXPECT_THAT(offer.error().Text(), HasSubstr("parse manifest: "));

  // Only the signature file is replaced; the oversized manifest is still published. The error is
  // nevertheless the 404, because both fetches come before any verification.
  feed_.Set("/Releases/DavevIzida/stable/manifest.json.sig", {404, "gone", {}});
  offer = checker_.CheckOffer({});
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error().Text(),
            "fetch " + feed_.URL() + "/Releases/DavevIzida/stable/manifest.json.sig: HTTP 404");
  // None of the refusals above may leave an issue time behind, not even those with a valid
  // signature.
  EXPECT_EQ(State(), "<none>");
}

TEST_F(CheckOfferTest, FollowsTheFeedsRedirects) {
  const std::string m = ManifestText("3.2.4");
  feed_.Set("/Releases/DavevIzida/stable/manifest.json",
            {302, "", {{"Location", "/cdn/manifest.json"}}});
  // A relative target resolves against the folder of the requested file: two levels up from
  // "/Releases/DavevIzida/stable/" is "/Releases/", which gives "/Releases/cdn/manifest.json.sig".
  // The manifest's target starts with "/" and replaces the whole path.
  feed_.Set("/Releases/DavevIzida/stable/manifest.json.sig",
            {301, "", {{"Location", "../../cdn/manifest.json.sig"}}});
  feed_.Set("/cdn/manifest.json", {200, m, {}});
  feed_.Set("/Releases/cdn/manifest.json.sig", {200, key_.Sign(m), {}});
  EXPECT_OK(checker_.CheckOffer({}));
}

TEST(CheckOfferNoKeyTest, MakesNoRequestWithoutAKey) {
  testkit::ScriptedServer server;
  // With an empty state path no install ID is read or created, as the last line of the test
  // confirms.
  Checker c = NewChecker("stable", "");
  c.FeedURL = server.URL();
  c.Keys.clear();
  EXPECT_THAT(c.CheckOffer({}), ErrorIs(ErrNoSigningKey));
  // Counting requests shows that the refusal comes before any network use, not after a fetch whose
  // result is thrown away.
  EXPECT_EQ(server.RequestCount(), 0u);
  EXPECT_TRUE(c.InstallID.empty());
}

TEST(DecideTest, ChoosesUpdateRollbackOrNothing) {
  // Decide needs no network, keys or files, so a bare Checker with three fields set is enough.
  Checker c;
  c.Current = "3.2.3";
  c.InstallID = "0123456789abcdef0123456789abcdef";
  // The list holds versions on both sides of the running 3.2.3, so blocking is tested for updates
  // and for ways back.
  c.Blocked = {"3.2.5", "3.2.4", "3.2.1"};
  // The rollout applies to rollbacks as well: 3.2.2 at 0 % is held back. For 3.2.4 at 0 % both
  // reasons hold, but only blocked may be set.
  struct Case {
    const char* version;
    bool rollback;
    std::optional<int64_t> rollout;
    OfferKind kind;
    bool heldBack, blocked;
  } cases[] = {
      {"3.2.6", false, std::nullopt, OfferKind::kUpdate, false, false},
      {"3.2.2", true, std::nullopt, OfferKind::kRollback, false, false},
      {"3.2.2", false, std::nullopt, OfferKind::kNothing, false, false},  // older, no rollback
      {"3.2.3", true, std::nullopt, OfferKind::kNothing, false, false},
      {"3.2.4", false, 0, OfferKind::kNothing, false, true},  // blocked beats the rollout
      {"3.2.4", false, 100, OfferKind::kNothing, false, true},
      {"3.2.6", false, 30, OfferKind::kNothing, true, false},  // bucket 30 is out at 30 %
      {"3.2.2", true, 0, OfferKind::kNothing, true, false},
      // A way back to a version that kept stopping here would install it,
      // revert it and offer it again, round and round.
      {"3.2.1", true, std::nullopt, OfferKind::kNothing, false, true},
  };
  for (const Case& k : cases) {
    Manifest m;
    m.Version = k.version;
    m.Rollback = k.rollback;
    m.Rollout = k.rollout;
    // One fixed salt keeps the bucket at 30 whatever version a case names. Without it each version
    // would be its own salt, and the result at 30 % would depend on that version's hash.
    m.RolloutSalt = "3.2.4";  // bucket 30 for this install ID
    const Offer o = c.Decide(m);
    EXPECT_EQ(o.Kind, k.kind) << k.version;
    EXPECT_EQ(o.HeldBack, k.heldBack) << k.version;
    EXPECT_EQ(o.Blocked, k.blocked) << k.version;
  }
}

}  // namespace
}  // namespace davevizida::update
