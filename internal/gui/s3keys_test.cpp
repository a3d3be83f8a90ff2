// The S3 keys window over the fake kit, against the fake account service:
// the page as loaded, the row actions and what they send, the new key and
// its one-time secret, and the page's calls.
#include "internal/gui/s3keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include "internal/gui/testing/app_fixture.h"
#include "internal/testkit/account/fake_service.h"
#include "internal/testkit/matchers.h"
#include "internal/toolkit/testface.h"

namespace davevizida::gui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;
using testkit::account::S3KeyRecord;

// Runs the real page against a fake account service, with a fake clock and toolkit. A test fills
// ada, calls Open, works the widgets and then compares what they show with the requests the
// service recorded. Work started by a press is finished by Settle, so checks placed before Settle
// see the state while a call is still running.
class S3Keys : public testing::AppTest {
 protected:
  // The tz member has set TZ by now, and tzset makes the C library read it, so dates come out the
  // same on every machine. Restricted keys are off here; the Restricted fixture turns them on
  // after calling this.
  void SetUp() override {
    ::tzset();
    ada.email = "ada@example.com";
    ada.password = testing::kGoodPassword;
    ada.restrictedKeys = false;
  }
  // The account as the test set it up, signed in, and the page opened.
  std::shared_ptr<s3Page> Open() {
    // The account is added once, so a test may open several pages. Changes made to ada after the
    // first Open don't reach the service; tests use UpdateAccount for those.
    if (!service.FindAccount(ada.email)) {
      service.AddAccount(ada);
      SaveAccount();
    }
    auto p = std::make_shared<s3Page>(u);
    p->show();
    p->reload();
    Settle();
    return p;
  }
  toolkit::WidgetPtr Front() const { return toolkit::Front(*win); }
  std::shared_ptr<toolkit::Dialog> Dialog() const { return win->CurrentDialog(); }
  template <class W>
  std::shared_ptr<W> In(const toolkit::WidgetPtr& root, std::string_view text,
                        std::string_view kind) const {
    // The cast is unchecked, so kind has to name the widget type that W stands for. A text that
    // isn't found stays a null pointer, which tests use to show that a button is absent.
    return std::static_pointer_cast<W>(toolkit::FindByText(root, text, kind));
  }
  std::shared_ptr<toolkit::Button> Button(std::string_view text) const {
    return In<toolkit::Button>(Front(), text, "button");
  }
  // Hidden entries are left out, so the indexes depend on the state of the dialog: the new-key
  // dialog gives name and password while its date entry is hidden.
  std::vector<std::shared_ptr<toolkit::Entry>> Entries() const {
    std::vector<std::shared_ptr<toolkit::Entry>> out;
    for (const auto& w : toolkit::FindAll(Front(), "entry"))
      out.push_back(std::static_pointer_cast<toolkit::Entry>(w));
    return out;
  }
  // The shown entry with this placeholder.
  std::shared_ptr<toolkit::Entry> EntryFor(std::string_view placeholder) const {
    for (const auto& e : Entries())
      if (e->placeholder == placeholder) return e;
    // Records the failure but returns a fresh entry and not null, so the test can go on and report
    // its other checks instead of crashing.
    ADD_FAILURE() << "no entry for " << placeholder;
    return toolkit::NewEntry();
  }
  bool Shows(std::string_view text) const { return toolkit::FindByText(Front(), text) != nullptr; }
  // The requests that change keys, as "METHOD path body".
  std::vector<std::string> Changes() const {
    std::vector<std::string> out;
    for (const auto& r : service.Requests()) {
      if (r.path.starts_with("/account/s3-keys") && r.method != "GET")
        out.push_back(r.method + " " + r.path + " " + r.body);
    }
    return out;
  }
  static S3KeyRecord Key(std::string name, std::string status = "active") {
    S3KeyRecord k;
    // The id is built before name is moved from, and the access key ID after it from k.name.
    // Key("nas") gets the id key_nas and the access key ID NIMBOAKnas, which tests match in paths
    // and on the clipboard.
    k.id = "key_" + name;
    k.name = std::move(name);
    k.accessKeyID = "NIMBOAK" + k.name;
    k.status = std::move(status);
    k.createdAt = "2025-03-05T10:00:00Z";
    // A date is set just for the status it belongs to; an active key or one with an unknown status
    // has neither and reads as never expiring.
    if (k.status == "revoked") k.revokedAt = "2025-06-01T10:00:00Z";
    if (k.status == "expired") k.expiresAt = "2025-07-01T00:00:00Z";
    return k;
  }

  testkit::ScopedEnv tz{"TZ", "UTC"};
  testkit::account::FakeService service;
  // Declared after service because its initializer asks the service for its address, and members
  // are built in the order of declaration. The variable is also put back before the service goes
  // away.
  testkit::ScopedEnv base{"DIROZOV_OZO_VUZ", service.BaseURL()};
  testkit::account::Account ada;
};

// Leaves out Settle until the end, so the checks before it see the page with its first load still
// under way: no connection details, no Advanced section and no way to make a key yet.
TEST_F(S3Keys, BeforeTheFirstLoadThePageWaits) {
  service.AddAccount(ada);
  SaveAccount();
  auto p = std::make_shared<s3Page>(u);
  p->show();
  p->reload();
  EXPECT_EQ(win->Title(), "Nimbo Zovaz — S3 keys");
  EXPECT_EQ(p->calls, 1) << "raised before the task runs";
  EXPECT_TRUE(Shows("Loading your S3 keys…"));
  EXPECT_TRUE(Button("New key…")->Disabled());
  EXPECT_EQ(Button("Revoke all keys…"), nullptr);
  EXPECT_FALSE(p->adv->Visible());
  EXPECT_EQ(toolkit::FindByText(Front(), "Endpoint"), nullptr);
  // The match runs across the line breaks, so it also proves that nothing stands between these two
  // points when restricted keys aren't offered.
  EXPECT_THAT(
      p->help->Text(),
      HasSubstr("storage.\n• Each key reaches all of your Nimbo storage, read and write.\n• "
                "Make one key"));
  Settle();
  EXPECT_EQ(p->calls, 0) << "lowered after the done function";
  EXPECT_FALSE(Shows("Loading your S3 keys…"));
}

// Each case gives the service another set of keys and opens a new page on it. No limit leaves out
// the \"of\" in the count, while a limit of 0 disables \"New key…\" although there is nothing to
// revoke.
TEST_F(S3Keys, ThePageFollowsTheList) {
  struct Case {
    std::string name;
    std::vector<S3KeyRecord> keys;
    std::optional<int64_t> limit;
    std::string status;
    bool newKeyEnabled, revokeAll, revokedSection;
  } cases[] = {
      {"no keys",
       {},
       std::nullopt,
       "You have no active S3 keys. Make one for each app that should reach your Nimbo storage.",
       true,
       false,
       false},
      {"limit 0, none active",
       {},
       0,
       "You have no active S3 keys. Make one for each app that should reach your Nimbo storage.",
       false,
       false,
       false},
      {"one active of five", {Key("nas")}, 5, "1 of 5 active keys.", true, true, false},
      {"at the limit",
       {Key("nas"), Key("laptop")},
       2,
       "2 of 2 active keys. Your plan allows no more. Revoke a key you no longer use, or upgrade "
       "your plan for more.",
       false,
       true,
       false},
      {"only revoked and expired",
       {Key("old", "revoked"), Key("gone", "expired")},
       std::nullopt,
       "You have no active S3 keys. Make one for each app that should reach your Nimbo storage.",
       true,
       false,
       true},
      {"an unknown status counts as not active",
       {Key("nas"), Key("odd", "suspended")},
       std::nullopt,
       "1 active key.",
       true,
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!service.FindAccount(ada.email)) {
      service.AddAccount(ada);
      SaveAccount();
    }
    // Replaces the keys and the limit of the one account, so nothing is carried over from the case
    // before.
    service.UpdateAccount(ada.email, [&](testkit::account::Account& a) {
      a.s3Keys = c.keys;
      a.s3KeyLimit = c.limit;
    });
    auto p = std::make_shared<s3Page>(u);
    p->show();
    p->reload();
    Settle();
    EXPECT_EQ(p->status->Text(), c.status);
    EXPECT_EQ(!Button("New key…")->Disabled(), c.newKeyEnabled);
    // With no active key the button is absent, not disabled, hence the comparison with null; \"New
    // key…\" on the other hand stays and is disabled.
    EXPECT_EQ(Button("Revoke all keys…") != nullptr, c.revokeAll);
    EXPECT_EQ(Shows("Revoked and expired"), c.revokedSection);
  }
}

TEST_F(S3Keys, RowsAndConnectionDetails) {
  ada.s3Keys = {Key("nas"), Key("old", "revoked")};
  auto p = Open();
  EXPECT_TRUE(Shows("https://s3.nimbo.test"));
  EXPECT_TRUE(Shows("eu-1"));
  EXPECT_TRUE(Shows("Path-style (also called \"force path style\")"));
  EXPECT_TRUE(Shows("Never expires · made 5 Mar 2025"));
  EXPECT_TRUE(Shows("Revoked 1 Jun 2025 · made 5 Mar 2025"));
  // Only the active row has buttons.
  std::vector<std::string> buttons;
  for (const auto& b : toolkit::FindAll(p->keys, "button")) buttons.push_back(b->Text());
  EXPECT_THAT(buttons, ElementsAre("Rename…", "Expiry…", "Revoke…", "Copy"));
  auto revoke = In<toolkit::Button>(p->keys, "Revoke…", "button");
  EXPECT_EQ(revoke->importance, toolkit::Importance::kDanger);

  // The access key ID's copy goes to the plain clipboard and flashes.
  auto copy = In<toolkit::Button>(p->keys, "Copy", "button");
  copy->Press();
  EXPECT_EQ(kit.clipboard, "NIMBOAKnas");
  EXPECT_EQ(copy->Text(), "Copied");
  // The wait behind the flash has to be registered with the fake clock before the clock moves,
  // otherwise the step would pass it by and the text would not change back.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(1s);
  // The taps come at 0 s and 1 s, so their waits end at 2 s and 3 s. The first one already sets
  // \"Copy\", even though the second tap is just 1 s old.
  copy->Press();
  ASSERT_TRUE(clock.WaitForSleepers(2));
  clock.Advance(1s);  // 2 s after the first tap
  ASSERT_TRUE(kit.WaitForPost());
  kit.RunPosted();
  EXPECT_EQ(copy->Text(), "Copy");
  // The button already reads \"Copy\", so the text is changed by hand to make the effect of the
  // second wait visible.
  copy->SetText("Copied");
  clock.Advance(1s);  // the second tap's wait sets it once more
  ASSERT_TRUE(kit.WaitForPost());
  kit.RunPosted();
  EXPECT_EQ(copy->Text(), "Copy");
}

// Names are compared and sent without the blanks around them. The button checks whether the name
// is valid and not whether it changed, so the unchanged name can be submitted and simply sends no
// request.
TEST_F(S3Keys, RenameSendsOnlyAChangedName) {
  ada.s3Keys = {Key("nas")};
  auto p = Open();
  Button("Rename…")->Press();
  ASSERT_NE(Dialog(), nullptr);
  EXPECT_EQ(Dialog()->Title(), "Rename S3 key");
  auto entry = Entries()[0];
  auto rename = Button("Rename");
  entry->SetText("  nas  ");
  EXPECT_FALSE(rename->Disabled());
  rename->Press();
  Settle();
  EXPECT_THAT(Changes(), IsEmpty()) << "the same name with blanks sends nothing";

  Button("Rename…")->Press();
  entry = Entries()[0];
  // Blanks alone, 65 characters, a control character and bytes that aren't UTF-8: the button is
  // disabled while such a text stands in the entry, so none of them can be submitted.
  for (std::string bad :
       {std::string("   "), std::string(65, 'x'), std::string("a\tb"), std::string("\xff\xfe")}) {
    entry->SetText(bad);
    EXPECT_TRUE(Button("Rename")->Disabled()) << base::Quote(bad);
  }
  entry->SetText(" Backup \u05d0 ");
  Button("Rename")->Press();
  Settle();
  EXPECT_THAT(Changes(), ElementsAre(HasSubstr("PATCH /account/s3-keys/")));
  EXPECT_THAT(Changes()[0], HasSubstr("{\"name\":\"Backup \u05d0\"}"));
  EXPECT_TRUE(Shows("Backup \u05d0")) << "reloaded";
}

// The messages show that the fixture's clock stands on 1 January 2026: that day isn't after today,
// and 2031-01-02 is one day past the five years. The other two cases are a day that doesn't exist
// and a date without leading zeros.
TEST_F(S3Keys, ExpiryDialogChecksTheDateAndSendsIt) {
  auto k = Key("nas");
  k.expiresAt = "2026-03-05T00:00:00Z";
  ada.s3Keys = {k};
  auto p = Open();
  Button("Expiry…")->Press();
  EXPECT_EQ(Dialog()->Title(), "Change expiry");
  auto select = std::static_pointer_cast<toolkit::Select>(toolkit::FindAll(Front(), "select")[0]);
  EXPECT_EQ(select->Selected(), "Custom date…");
  auto date = Entries()[0];
  EXPECT_EQ(date->Text(), "2026-03-05");
  struct Case {
    std::string text, message;
  } bad[] = {
      {"2026-02-30", "Enter the date as YYYY-MM-DD"},
      {"2026-1-5", "Enter the date as YYYY-MM-DD"},
      {"2026-01-01", "Choose a date after today."},
      {"2031-01-02", "A key can last at most 5 years. Choose an earlier date."},
  };
  for (const auto& c : bad) {
    date->SetText(c.text);
    Button("Save")->Press();
    EXPECT_NE(Dialog(), nullptr) << c.text;
    auto labels = toolkit::Texts(Front());
    EXPECT_THAT(labels, ::testing::Contains(HasSubstr(c.message))) << c.text;
  }
  EXPECT_THAT(Changes(), IsEmpty());
  // The blanks are dropped, and the day is sent as its midnight in UTC.
  date->SetText(" 2027-01-01 ");
  Button("Save")->Press();
  // This dialog closes as soon as the date passes its checks, before the request is answered; the
  // restricted-key dialog waits for the answer.
  EXPECT_EQ(Dialog(), nullptr);
  Settle();
  EXPECT_THAT(Changes(), ElementsAre(HasSubstr("{\"expires_at\":\"2027-01-01T00:00:00Z\"}")));

  // "Never" hides the date and sends null.
  Button("Expiry…")->Press();
  select = std::static_pointer_cast<toolkit::Select>(toolkit::FindAll(Front(), "select")[0]);
  select->SetSelected("Never");
  // Calls the handler directly, as a choice by the user would, so that the picker hides its date
  // entry.
  select->OnChanged("Never");
  EXPECT_THAT(Entries(), IsEmpty());
  Button("Save")->Press();
  Settle();
  EXPECT_THAT(Changes().back(), HasSubstr("{\"expires_at\":null}"));
}

// The wording depends on the kind of key: a normal key stops at once, a restricted one within 5
// minutes. For a group the slower time is given, so one restricted key among the two left is
// enough.
TEST_F(S3Keys, RevokeAndRevokeAllSayWhenAndReload) {
  auto restricted = Key("cam");
  restricted.access = {{"allow", {"write"}}, {"prefixes", {""}}, {"status", "active"}};
  ada.s3Keys = {Key("nas"), restricted, Key("laptop")};
  auto p = Open();
  // The first row is "nas".
  Button("Revoke…")->Press();
  EXPECT_EQ(Dialog()->Title(), "Revoke \"nas\"?");
  EXPECT_TRUE(
      Shows("Apps using this key (NIMBOAKnas) stop reaching your Nimbo storage at once. "
            "This can't be undone; you can make a new key."));
  Button("Yes")->Press();
  Settle();
  EXPECT_THAT(Changes(), ElementsAre(HasSubstr("DELETE /account/s3-keys/key_")));
  EXPECT_EQ(p->status->Text(), "2 active keys.");

  // The revoked \"nas\" keeps its place in the list, so index 1 is still the restricted \"cam\".
  EXPECT_EQ(revokedWhen({p->list.Keys[1]}), "within 5 minutes");
  Button("Revoke all keys…")->Press();
  EXPECT_EQ(Dialog()->Title(), "Revoke all 2 S3 keys?");
  EXPECT_TRUE(
      Shows("Every app using an S3 key stops reaching your Nimbo storage within 5 minutes. "
            "This can't be undone; you can make new keys."));
  Button("No")->Press();
  EXPECT_EQ(Changes().size(), 1u);
  // Changes the count on the page alone to reach the wording for a single key. The service still
  // has two active keys, and the request revokes both.
  p->list.ActiveCount = 1;
  Button("Revoke all keys…")->Press();
  EXPECT_EQ(Dialog()->Title(), "Revoke your S3 key?");
  Button("Yes")->Press();
  Settle();
  // The blank after the path matters: it shows that the request went to the whole collection and
  // not to a single key's path.
  EXPECT_THAT(Changes().back(), HasSubstr("DELETE /account/s3-keys "));
  EXPECT_EQ(Button("Revoke all keys…"), nullptr);
}

TEST_F(S3Keys, AFailedActionTellsThePrefixAndStillReloads) {
  ada.s3Keys = {Key("nas")};
  auto p = Open();
  // The fault is tied to this method and path, so the reload after the failed revocation still
  // gets a normal answer.
  service.Inject("DELETE", "/account/s3-keys/key_nas",
                 testkit::account::Fault::Answer(
                     testkit::account::Reply::Problem(429, "rate_limited", "Slow down")));
  // Counted after the page has loaded, so the comparison below sees just the one reload that
  // follows the failure.
  size_t loads = service.Count("GET", "/account/s3-keys");
  Button("Revoke…")->Press();
  Button("Yes")->Press();
  Settle();
  ASSERT_NE(Dialog(), nullptr);
  EXPECT_EQ(Dialog()->Title(), "Error");
  EXPECT_TRUE(
      Shows("Could not revoke the key: Too many attempts. Wait a few minutes and try again."));
  EXPECT_EQ(service.Count("GET", "/account/s3-keys"), loads + 1);

  // A failed load keeps the page as it was.
  service.Inject("GET", "/account/s3-keys",
                 testkit::account::Fault::Answer(
                     testkit::account::Reply::Problem(403, "forbidden", "No", "")));
  p->reload();
  Settle();
  // A failed load changes the status text alone; the list and its rows stay from the last good
  // load.
  EXPECT_EQ(p->status->Text(),
            "Your S3 keys can't be shown right now. This account can't make S3 keys.");
  EXPECT_EQ(p->list.Keys.size(), 1u);
  EXPECT_NE(toolkit::FindByText(p->keys, "nas"), nullptr);
}

// Walks through the dialog in the order of its checks: the name, the password, a refused password,
// then success. The widgets found at the start are used throughout, because a failed try keeps the
// same dialog open.
TEST_F(S3Keys, NewKeyChecksInOrderAndKeepsNoPassword) {
  auto p = Open();
  Button("New key…")->Press();
  EXPECT_EQ(Dialog()->Title(), "New S3 key");
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 2u) << "name and password; the date hides";
  auto name = entries[0], pw = entries[1];
  EXPECT_TRUE(name->focusWanted);
  auto create = Button("Create key");
  auto message = [&] { return toolkit::Texts(Front()); };

  // Empty name and password: the name's message alone.
  create->Press();
  EXPECT_THAT(message(),
              ::testing::Contains("Give the key a name, such as the app that will use it."));
  name->SetText("Backup NAS");
  // Cleared so that the check below proves a new request for focus and not one left from before.
  pw->focusWanted = false;
  create->Press();
  EXPECT_THAT(message(), ::testing::Contains("Enter your Nimbo password to confirm."));
  EXPECT_TRUE(pw->focusWanted);
  EXPECT_THAT(Changes(), IsEmpty());

  pw->SetText("wrong one");
  pw->focusWanted = false;
  pw->Submit();
  // Checked before Settle: the button is disabled by the submit itself, which is what makes the
  // second Enter harmless.
  EXPECT_TRUE(create->Disabled());
  pw->Submit();  // Enter while the request runs does nothing
  Settle();
  EXPECT_FALSE(create->Disabled());
  EXPECT_EQ(pw->Text(), "");
  EXPECT_TRUE(pw->focusWanted);
  EXPECT_THAT(message(), ::testing::Contains("That password isn't right. Enter the password you "
                                             "use to sign in to Nimbo."));
  EXPECT_EQ(Changes().size(), 1u) << "one request for two Enters";

  pw->SetText(testing::kGoodPassword);
  create->Press();
  Settle();
  ASSERT_NE(Dialog(), nullptr);
  EXPECT_EQ(Dialog()->Title(), "Your new S3 key");
  // The secret is made by the service, so the test reads it there and then looks for it in the
  // dialog and in the log.
  auto made = service.S3Keys(ada.email);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].name, "Backup NAS");
  EXPECT_TRUE(Shows(made[0].secret));
  EXPECT_TRUE(Shows("Expires 1 Jan 2027"));
  EXPECT_TRUE(
      Shows("In your S3 app use endpoint https://s3.nimbo.test, region eu-1, bucket ana, "
            "and path-style addressing."));
  EXPECT_EQ(p->status->Text(), "1 active key.") << "reloaded under the dialog";
  for (const std::string& line : capture.Lines())
    EXPECT_EQ(line.find(made[0].secret), std::string::npos) << "never logged";
}

// Puts a ready-made key straight into showSecret, so these tests need no password and no request.
// Each one then looks at what happens to the secret's label when the dialog is copied from or
// closed.
class Secret : public S3Keys {
 protected:
  // A page showing the secret dialog of a new key.
  std::shared_ptr<s3Page> WithSecret() {
    auto p = Open();
    apiv2::NewS3Key k;
    k.Name = "nas";
    k.AccessKeyID = "NIMBOAK1";
    k.Status = "active";
    k.SecretAccessKey = apiv2::SecretText(std::string(secret));
    p->showSecret(std::move(k));
    // Taken while the dialog is in front. The pointer keeps the label alive after closing, so an
    // empty text later proves the label was wiped and not merely removed.
    view = FindView();
    return p;
  }
  // The view inside the shown dialog, reached through its secret label.
  std::shared_ptr<toolkit::Label> FindView() {
    return In<toolkit::Label>(Front(), secret, "label");
  }
  const std::string secret = "s3ky7aC2KD8Vo4nw6lD0LW7Bd5eh2yD9SD4Cxacj";
  std::shared_ptr<toolkit::Label> view;
};

// Nothing was copied, so Done asks first. \"No\" must lead back to the very same dialog with the
// secret intact, because it can't be shown again once wiped; \"Yes\" closes both dialogs.
TEST_F(Secret, DoneWithoutACopyAsksFirst) {
  auto p = WithSecret();
  ASSERT_NE(view, nullptr);
  auto dialog = Dialog();
  Button("Done")->Press();
  EXPECT_EQ(Dialog()->Title(), "Close without copying the secret?");
  Button("No")->Press();
  EXPECT_EQ(Dialog(), dialog) << "the secret's dialog is back";
  EXPECT_EQ(view->Text(), secret);
  Button("Done")->Press();
  Button("Yes")->Press();
  EXPECT_EQ(Dialog(), nullptr);
  EXPECT_EQ(view->Text(), "");
}

// The secret must go whichever way its dialog ends, including ways that don't pass its Done
// button. Each round opens a new page with a new label, so the wipe of one case can't stand in for
// another.
TEST_F(Secret, EveryCloseWipesTheSecret) {
  struct Case {
    std::string name;
    std::function<void()> close;
  } cases[] = {
      {"the window's close button", [this] { win->Close(); }},
      {"another page", [this] { u.notYet(); }},
      {"Done and Yes",
       [this] {
         Button("Done")->Press();
         Button("Yes")->Press();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = WithSecret();
    ASSERT_NE(view, nullptr);
    c.close();
    EXPECT_EQ(view->Text(), "");
  }
}

TEST_F(Secret, AFailedCopyTellsAndLeavesItUncopied) {
  // A display without xclip: the desktop's clipboard cannot take the text.
  testkit::ScopedEnv display("DISPLAY", ":97");
  testkit::ScopedEnv noWayland("WAYLAND_DISPLAY", "");
  testkit::ScopedEnv path("PATH", dir.path());
  auto p = WithSecret();
  auto dialog = Dialog();
  // The second "Copy" is the secret's (the first the access key ID's).
  auto copy = std::static_pointer_cast<toolkit::Button>(toolkit::FindAll(Front(), "button")[1]);
  copy->Press();
  ASSERT_NE(Dialog(), nullptr);
  EXPECT_EQ(Dialog()->Title(), "Error");
  EXPECT_THAT(toolkit::Texts(Front()), ::testing::Contains(HasSubstr("Could not copy the secret "
                                                                     "key: ")));
  Button("OK")->Press();
  EXPECT_EQ(Dialog(), dialog);
  // A failed copy must not count as one, or Done would close without asking and the secret would
  // be lost.
  Button("Done")->Press();
  EXPECT_EQ(Dialog()->Title(), "Close without copying the secret?") << "not copied";
}

// Tests the view without a dialog around it. wipe has to empty both places that hold the secret,
// the label on screen and the key record.
TEST_F(Secret, WipingEmptiesTheLabelAndDropsTheKey) {
  apiv2::NewS3Key k;
  k.SecretAccessKey = apiv2::SecretText(std::string(secret));
  auto v = newSecretView(u, std::move(k));
  ASSERT_TRUE(v->key);
  EXPECT_EQ(v->key->SecretAccessKey.View(), secret);
  EXPECT_EQ(v->secret->Text(), secret);
  v->wipe();
  EXPECT_FALSE(v->key);
  EXPECT_EQ(v->secret->Text(), "");
  // An emptied secret: "Copy" does nothing.
  auto copy = std::static_pointer_cast<toolkit::Button>(toolkit::FindAll(v->content, "button")[1]);
  copy->Press();
  // The text staying \"Copy\" shows that the press did not even start the flash, and copied stays
  // false with it.
  EXPECT_EQ(copy->Text(), "Copy");
  EXPECT_FALSE(v->copied);
}

// The same page for an account that is offered restricted keys. Its keys carry an access record,
// given as the JSON the service answers with.
class Restricted : public S3Keys {
 protected:
  // The base runs first because it sets restrictedKeys to false; the other way round the section
  // would stay hidden.
  void SetUp() override {
    S3Keys::SetUp();
    ada.restrictedKeys = true;
  }
  static S3KeyRecord Limited(std::string name, testkit::account::Json access,
                             std::string status = "active") {
    S3KeyRecord k = Key(std::move(name), std::move(status));
    k.access = std::move(access);
    return k;
  }
  std::shared_ptr<toolkit::RadioGroup> Presets() const {
    // at throws when no preset group is in front, so a test that has no such dialog open stops
    // here instead of reading past the end.
    return std::static_pointer_cast<toolkit::RadioGroup>(
        toolkit::FindAll(Front(), "radiogroup").at(0));
  }
};

TEST_F(Restricted, TheSectionFollowsTheList) {
  auto cam = Limited("cam", {{"allow", {"write"}}, {"prefixes", {"photos/"}}});
  auto old = Limited("old", {{"allow", {"read"}}, {"prefixes", {""}}}, "revoked");
  ada.s3Keys = {Key("nas"), cam, old};
  // The revoked key doesn't count towards the limit: \"nas\" and \"cam\" make two of three, so one
  // more key may be made.
  ada.s3KeyLimit = 3;
  auto p = Open();
  EXPECT_TRUE(p->adv->Visible());
  EXPECT_THAT(p->help->Text(), HasSubstr("Advanced has keys that reach less."));
  // Texts inside a closed accordion item aren't found, so the section is opened before its rows
  // are looked up.
  p->adv->Open(0);
  // Only the active restricted key has a row here; the revoked one stays
  // in the main list with its tag.
  EXPECT_NE(toolkit::FindByText(p->restrictedKeys, "cam"), nullptr);
  EXPECT_EQ(toolkit::FindByText(p->restrictedKeys, "old"), nullptr);
  EXPECT_NE(toolkit::FindByText(p->keys, "old"), nullptr);
  EXPECT_FALSE(In<toolkit::Button>(p->adv, "New restricted key…", "button")->Disabled());

  // Its revoke says when.
  In<toolkit::Button>(p->restrictedKeys, "Revoke…", "button")->Press();
  EXPECT_THAT(toolkit::Texts(Front()), ::testing::Contains(HasSubstr("storage within 5 minutes.")));
  Button("No")->Press();

  // At the limit both "New …" buttons are disabled.
  service.UpdateAccount(ada.email, [](testkit::account::Account& a) { a.s3KeyLimit = 2; });
  p->reload();
  Settle();
  EXPECT_TRUE(In<toolkit::Button>(p->adv, "New restricted key…", "button")->Disabled());
  EXPECT_TRUE(p->newKey->Disabled());

  // None active: the sentence; then not offered: hidden although shown before.
  service.UpdateAccount(ada.email, [](testkit::account::Account& a) { a.s3Keys.resize(1); });
  p->reload();
  Settle();
  EXPECT_NE(toolkit::FindByText(p->restrictedKeys, "You have no restricted keys."), nullptr);
  service.UpdateAccount(ada.email, [](testkit::account::Account& a) { a.restrictedKeys = false; });
  p->reload();
  Settle();
  EXPECT_FALSE(p->adv->Visible());
}

// Fills the dialog one field at a time, so each press of \"Create key\" gets one check further:
// name, access, then password. The name's message coming first although the password is empty too
// shows that order.
TEST_F(Restricted, ANewKeyStartsReadOnlyAndChecksInOrder) {
  auto p = Open();
  p->createRestricted();
  EXPECT_EQ(Dialog()->Title(), "New restricted key");
  auto r = Presets();
  EXPECT_EQ(r->Selected(), "Read only");
  EXPECT_TRUE(Shows("See file names and download."));
  EXPECT_TRUE(Shows("1 year"));
  EXPECT_FALSE(Shows("Only from these addresses, one on each line")) << "More limits closed";
  EXPECT_FALSE(Shows("Allowed"));
  auto name = EntryFor("e.g. Camera uploads");
  EXPECT_TRUE(name->focusWanted);

  // An empty name and password: the name's message only.
  Button("Create key")->Press();
  EXPECT_TRUE(Shows("Give the key a name, such as the app that will use it."));
  name->SetText("Camera uploads");
  r->SetSelected("One folder only");
  EXPECT_TRUE(Shows("Everything, but only inside one folder."));
  Button("Create key")->Press();
  EXPECT_TRUE(Shows("Enter the folder this key should be limited to."));
  r->SetSelected("Custom");
  EXPECT_TRUE(Shows("Allowed"));
  // The lookup compares whole texts, so \"Folders, one on each line\" in the Custom box doesn't
  // count as the hidden \"Folder\" heading.
  EXPECT_FALSE(Shows("Folder"));
  Button("Create key")->Press();
  EXPECT_TRUE(Shows("Choose at least one thing the key may do."));
  auto allow =
      std::static_pointer_cast<toolkit::CheckGroup>(toolkit::FindAll(Front(), "checkgroup")[0]);
  // Ticked with write first, but the request below lists read before write, because the form
  // follows the order of its label table.
  allow->SetSelected({"write (upload and replace)", "read (download)"});
  auto folders = EntryFor("photos/");
  std::string many;
  // Builds f0/ to f20/, which is 21 folders and so one more than a key can name.
  for (int i = 0; i < 21; i++) many += "f" + std::to_string(i) + "/\n";
  struct Case {
    std::string folders, message;
  } bad[] = {
      {many, "A key can name at most 20 folders."},
      {"/photos",
       "A folder must be written like photos/ or work/reports/, without a slash in front."},
      {"a/../b", "A folder can't have . or .. in its path."},
      {".file-segments/x", "The folder .file-segments is reserved. Choose another folder."},
  };
  for (const auto& c : bad) {
    folders->SetText(c.folders);
    Button("Create key")->Press();
    EXPECT_TRUE(Shows(c.message)) << c.folders;
  }
  // A lone carriage return also ends a line, so this is two folders in the request and not one odd
  // name.
  folders->SetText("photos/\rwork/");
  Button("Create key")->Press();
  EXPECT_TRUE(Shows("Enter your Nimbo password to confirm."));
  EXPECT_THAT(Changes(), IsEmpty());

  auto pw = EntryFor("Your Nimbo password");
  pw->SetText(testing::kGoodPassword);
  pw->Submit();
  EXPECT_TRUE(Button("Create key")->Disabled());
  pw->Submit();
  Settle();
  ASSERT_EQ(Changes().size(), 1u);
  EXPECT_THAT(Changes()[0], HasSubstr("POST /account/s3-keys/restricted"));
  EXPECT_THAT(Changes()[0],
              HasSubstr("\"access\":{\"allow\":[\"read\",\"write\"],\"prefixes\":[\"photos/\","
                        "\"work/\"]}"));
  EXPECT_EQ(Dialog()->Title(), "Your new S3 key");
  // Creating a key passes an empty status text, which hides the label; the secret's dialog is the
  // answer the user sees.
  EXPECT_FALSE(p->restrictedStatus->Visible());
  EXPECT_NE(toolkit::FindByText(p->restrictedKeys, "Camera uploads"), nullptr);
}

// Goes from the stored access into the form and back into a request. Listing and writing together
// fit none of the ready presets, so the dialog opens on Custom, and the stored address makes it
// open \"More limits\" as well.
TEST_F(Restricted, EditOpensOnTheKeysLimitsAndSaysWhenTheyApply) {
  auto cam = Limited("cam", {{"allow", {"list", "write"}},
                             {"prefixes", {"photos/", "work/"}},
                             {"source_ips", {"203.0.113.7"}},
                             {"status", "active"}});
  ada.s3Keys = {cam};
  // Makes the service report the change as still pending, which leads to the \"Takes effect
  // shortly\" text checked below.
  ada.s3AccessPending = true;
  auto p = Open();
  p->adv->Open(0);
  In<toolkit::Button>(p->restrictedKeys, "Edit…", "button")->Press();
  EXPECT_EQ(Dialog()->Title(), "Edit \"cam\"");
  EXPECT_EQ(Presets()->Selected(), "Custom");
  auto allow =
      std::static_pointer_cast<toolkit::CheckGroup>(toolkit::FindAll(Front(), "checkgroup")[0]);
  EXPECT_THAT(allow->Selected(),
              ElementsAre("list (see file names)", "write (upload and replace)"));
  EXPECT_TRUE(Shows("Only from these addresses, one on each line")) << "More limits open";
  auto folders = EntryFor("photos/"), ips = EntryFor("Any address");
  EXPECT_EQ(folders->Text(), "photos/\nwork/");
  EXPECT_EQ(ips->Text(), "203.0.113.7");

  // Bad addresses, then "Use my current address" replaces them all.
  std::string many;
  for (int i = 0; i < 21; i++) many += "203.0.113." + std::to_string(i) + "\n";
  const std::string malformed =
      "Addresses must look like 203.0.113.7 or 203.0.113.0/24, one on each line.";
  struct Case {
    std::string text, message;
  } bad[] = {
      {"203.0.113.07", malformed},
      {"fe80::1%eth0", malformed},
      {"::ffff:1.2.3.0/120", malformed},
      {many, "A key can name at most 20 addresses."},
  };
  for (const auto& c : bad) {
    ips->SetText(c.text);
    Button("Save")->Press();
    EXPECT_TRUE(Shows(c.message)) << c.text;
  }
  Button("Use my current address")->Press();
  EXPECT_TRUE(Button("Use my current address")->Disabled());
  Settle();
  EXPECT_FALSE(Button("Use my current address")->Disabled());
  // The field held 21 lines up to 203.0.113.20. No line break and no trace of that last address
  // mean the lookup replaced the text and didn't add to it.
  EXPECT_THAT(ips->Text(), ::testing::Not(HasSubstr("\n")));
  EXPECT_THAT(ips->Text(), ::testing::Not(HasSubstr("203.0.113.20")));

  auto pw = EntryFor("Your Nimbo password");
  pw->SetText("wrong");
  Button("Save")->Press();
  Settle();
  EXPECT_TRUE(Shows("That password isn't right. Enter the password you use to sign in to Nimbo."));
  EXPECT_EQ(pw->Text(), "");
  EXPECT_TRUE(pw->focusWanted);
  pw->SetText(testing::kGoodPassword);
  // With the addresses emptied, the body checked below goes from the folders straight to the
  // password: the limit is left out, not sent as an empty list.
  ips->SetText("");
  Button("Save")->Press();
  Settle();
  EXPECT_EQ(Dialog(), nullptr);
  EXPECT_THAT(Changes().back(),
              HasSubstr("PUT /account/s3-keys/key_cam/access {\"allow\":[\"list\",\"write\"],"
                        "\"prefixes\":[\"photos/\",\"work/\"],\"password\""));
  EXPECT_EQ(p->restrictedStatus->Text(), "Saved. Takes effect shortly.");
  EXPECT_TRUE(p->restrictedStatus->Visible());
  p->reload();
  Settle();
  EXPECT_EQ(p->restrictedStatus->Text(), "Saved. Takes effect shortly.") << "kept over reloads";
}

// The second page is shown while the first one's load is still running. The answer has to land in
// the first page's widgets without touching the second page or the window's content.
TEST_F(S3Keys, AReplacedPageFinishesOnItsOwnWidgets) {
  ada.s3Keys = {Key("nas")};
  service.AddAccount(ada);
  SaveAccount();
  auto first = std::make_shared<s3Page>(u);
  first->show();
  first->reload();
  auto second = std::make_shared<s3Page>(u);
  second->show();
  auto shown = win->Content();
  Settle();
  EXPECT_EQ(first->status->Text(), "1 active key.");
  EXPECT_EQ(second->status->Text(), "Loading your S3 keys…") << "the first one's load is not its";
  EXPECT_EQ(win->Content(), shown);
  // The weak pointer tells whether the page is really freed. It would not expire if a button's
  // handler or a finished task still held a shared pointer to the page.
  std::weak_ptr<s3Page> gone = first;
  first.reset();
  EXPECT_TRUE(gone.expired()) << "nothing holds a replaced page once its calls ended";
}

}  // namespace
}  // namespace davevizida::gui
