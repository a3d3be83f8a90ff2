// The account pages over the fake kit and the fake account service:
// creating an account, the confirmation e-mail again, a reset link, new
// terms to accept, and what each shows when the service can't be reached.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/apiv2/client.h"
#include "internal/gui/testing/account_fixture.h"
#include "internal/gui/ui.h"
#include "internal/testkit/account/fake_service.h"
#include "internal/testkit/matchers.h"
#include "internal/toolkit/testface.h"

namespace davevizida::gui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace testkit::account;

// Runs the account pages over fakes and checks both what the front page shows and which requests
// the service received. A test opens a page through u, finds widgets by text or position, fills or
// presses them, and calls Settle before reading what depends on an answer; anything asserted ahead
// of Settle is the waiting state. Where a test changes the legal documents after a page has
// loaded, it relies on the page keeping the versions it showed.
const char* const kUnreachable =
    "Nimbo's account service can't be reached right now. Check your internet connection and try "
    "again, or use the Nimbo dashboard:";

class AccountPages : public testing::ServiceTest {
 protected:
  // Fields count from 0 in FindAll's order: on the sign-up page name, e-mail, password, repeated
  // password. The search covers the page now in front, so the same index means another field after
  // a change of page; past the end it gives null.
  std::shared_ptr<toolkit::Entry> EntryAt(size_t i) {
    auto all = toolkit::FindAll(toolkit::Front(*win), "entry");
    return i < all.size() ? std::static_pointer_cast<toolkit::Entry>(all[i]) : nullptr;
  }
  std::shared_ptr<toolkit::Check> CheckNamed(std::string_view text) {
    return std::static_pointer_cast<toolkit::Check>(Find(text, "check"));
  }
  toolkit::WidgetPtr Button(std::string_view text) { return Find(text, "button"); }
  // Keeps the order of arrival, refused requests included, so calls[1] is the second matching one.
  std::vector<Call> Calls(const std::string& method, const std::string& path) {
    std::vector<Call> out;
    for (const Call& c : service.Requests()) {
      if (c.method == method && c.path == path) out.push_back(c);
    }
    return out;
  }
  // The message line: its text, and the dashboard link when one shows.
  std::vector<std::string> Texts() { return toolkit::Texts(toolkit::Front(*win)); }
};

const char* const kAgree = "I have read and agree to the Terms of Service and Privacy Policy";

// The address field keeps what was typed, but the name and e-mail are trimmed when sent: "  Ada
// Lovelace " goes out as "Ada Lovelace". The password keeps its spaces, since they are part of it.
TEST_F(AccountPages, SignUpSendsTheFormAsTypedAndShowsTheCheckEmailPage) {
  u.showSignup("  new@example.com ");
  EXPECT_EQ(win->Title(), "Nimbo Zovaz — Create Account");
  EXPECT_TRUE(EntryAt(0)->focusWanted) << "the name gets the focus";
  EXPECT_EQ(EntryAt(1)->Text(), "  new@example.com ");
  EXPECT_NE(Find("Loading the Terms of Service and Privacy Policy…", "label"), nullptr);
  EXPECT_EQ(Find("Read:", "label"), nullptr) << "the legal row waits for the documents";
  // There is nothing to agree to before the documents arrive; their arrival frees only the box,
  // and the box then frees the button.
  EXPECT_TRUE(CheckNamed(kAgree)->Disabled());
  EXPECT_TRUE(Button("Create Account")->Disabled());
  Settle();
  EXPECT_NE(Find("Terms of Service (2026-01)", "hyperlink"), nullptr);
  EXPECT_NE(Find("Privacy Policy (2026-01)", "hyperlink"), nullptr);
  EXPECT_EQ(Find("Loading the Terms of Service and Privacy Policy…", "label"), nullptr);
  auto agree = CheckNamed(kAgree);
  ASSERT_FALSE(agree->Disabled());

  // Enter in "Repeat password" does nothing until the box is checked.
  EntryAt(0)->SetText("  Ada Lovelace ");
  EntryAt(2)->SetText(" secret pass ");
  EntryAt(3)->SetText(" secret pass ");
  EntryAt(3)->Submit();
  agree->Press();
  EXPECT_FALSE(Button("Create Account")->Disabled());
  agree->Press();
  EXPECT_TRUE(Button("Create Account")->Disabled());
  EntryAt(3)->Submit();
  Settle();
  EXPECT_TRUE(Calls("POST", "/account/signup").empty());

  agree->Press();
  Find("Email me news and offers from Nimbo (optional)", "check")->Press();
  EntryAt(3)->Submit();
  // The request is still under way, and the disabled button keeps a second press from sending
  // another sign-up.
  EXPECT_TRUE(Button("Create Account")->Disabled());
  EXPECT_NE(Find("Creating your account…", "label"), nullptr);
  // The person moves on before the answer: the new account's page comes all
  // the same.
  u.showForgot("");
  Settle();
  auto calls = Calls("POST", "/account/signup");
  // The count also covers the two earlier Submits with the box unchecked, which must not have sent
  // anything.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(calls[0].body),
            nlohmann::json::parse(R"({"email":"new@example.com","password":" secret pass ",
              "name":"Ada Lovelace","terms_version":"2026-01","privacy_version":"2026-01",
              "marketing_opt_in":true})"));
  EXPECT_EQ(win->Title(), "Nimbo Zovaz — Check Your Email");
  EXPECT_NE(Find("We sent a confirmation email to new@example.com.\n\nOpen the link in it to "
                 "finish creating your account (check your spam folder too), then sign in here.",
                 "label"),
            nullptr);
  // The password must not turn up in the captured log.
  EXPECT_FALSE(capture.Has("secret pass"));
}

TEST_F(AccountPages, SignUpChecksTheFormInOrderBeforeAnyRequest) {
  u.showSignup("");
  Settle();
  CheckNamed(kAgree)->Press();
  // The first five rows also break every later rule, so the message shows which check comes first:
  // name, e-mail, password length, repeat. " é " trims to one letter and is refused although it
  // takes more than one byte, so characters are counted. "x@y@z" passes as an address and stops at
  // the seven-character password. The last row differs by a trailing space alone, which still
  // counts as a mismatch.
  struct Case {
    std::string name, email, password, repeat, want;
  } cases[] = {
      {" é ", "a b@c", "1234567", "x", "Enter your name."},
      {"Al", "a@", "1234567", "x", "Enter a valid email address."},
      {"Al", "@b", "1234567", "x", "Enter a valid email address."},
      {"Al", "a b@c", "1234567", "x", "Enter a valid email address."},
      {"Al", "x@y@z", "1234567", "x", "Choose a password of at least 8 characters."},
      {"Al", "a@b", "éééééééé", "ééééééé", "The two passwords don't match."},
      {"Al", "a@b", "12345678", "12345678 ", "The two passwords don't match."},
  };
  // The rows share one page: the box was checked once before the loop, so a failed check must
  // leave the button enabled for the next row.
  for (const Case& c : cases) {
    EntryAt(0)->SetText(c.name);
    EntryAt(1)->SetText(c.email);
    EntryAt(2)->SetText(c.password);
    EntryAt(3)->SetText(c.repeat);
    Button("Create Account")->Press();
    Settle();
    EXPECT_NE(Find(c.want, "label"), nullptr) << c.name << " " << c.email;
    EXPECT_FALSE(Button("Create Account")->Disabled()) << c.want;
  }
  EXPECT_TRUE(Calls("POST", "/account/signup").empty());
}

TEST_F(AccountPages, SignUpSendsTheVersionsItShowed) {
  u.showSignup("new@example.com");
  Settle();
  // The documents change after the page has loaded 2026-01, so the shown and current versions
  // differ. The request must name the shown ones, because those are what the person agreed to; the
  // sign-up then fails and the page stays.
  service.SetLegal({"2026-02", "Terms of Service", "https://nimbo.test/t", "", ""},
                   {"2026-02", "Privacy Policy", "https://nimbo.test/p", "", ""});
  EntryAt(0)->SetText("Ada");
  EntryAt(2)->SetText("12345678");
  EntryAt(3)->SetText("12345678");
  CheckNamed(kAgree)->Press();
  Button("Create Account")->Press();
  Settle();
  auto calls = Calls("POST", "/account/signup");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(calls[0].body)["terms_version"], "2026-01");
  EXPECT_EQ(win->Title(), "Nimbo Zovaz — Create Account");
  EXPECT_FALSE(Button("Create Account")->Disabled()) << "usable again after a failure";
}

TEST_F(AccountPages, AnUnreachableServiceOffersTheDashboardPageOfTheAction) {
  // A 503 answer has to count as unreachable, just like the refused connection further down.
  service.Inject("GET", "/legal/documents", Fault::Answer(Reply::Problem(503, "unavailable")));
  u.showSignup("");
  Settle();
  EXPECT_NE(Find(kUnreachable, "label"), nullptr);
  auto link = Find(apiv2::kRegisterPage, "hyperlink");
  ASSERT_NE(link, nullptr);
  link->Press();
  kit.RunPosted();
  EXPECT_THAT(kit.OpenedURLs(), ElementsAre(apiv2::kRegisterPage));
  // Without documents there are no versions to send, so sign-up stays closed and the link is the
  // way on.
  EXPECT_TRUE(CheckNamed(kAgree)->Disabled());
  EXPECT_TRUE(Button("Create Account")->Disabled());

  // Nothing listens at all: the reset page offers the recovery page.
  testkit::ScopedEnv nowhere{"DIROZOV_OZO_VUZ", "http://127.0.0.1:9/v2"};
  // The page is opened and used while the address leads nowhere. This form needs nothing loaded
  // first, so its button comes back for another try.
  u.showForgot("ada@example.com");
  Button("Email Me a Reset Link")->Press();
  Settle();
  EXPECT_NE(Find(kUnreachable, "label"), nullptr);
  EXPECT_NE(Find(apiv2::kRecoveryPage, "hyperlink"), nullptr);
  EXPECT_FALSE(Button("Email Me a Reset Link")->Disabled());
}

TEST_F(AccountPages, AnUnusableDocumentAddressGivesALinkThatOpensNothing) {
  // The first address is not a web address with a host, the case mustURL turns into an empty one.
  // Both links are pressed below, so a list with just the privacy address proves that the terms
  // link opened nothing.
  service.SetLegal({"2026-03", "Terms of Service", "javascript:x", "", ""},
                   {"2026-03", "Privacy Policy", "https://nimbo.test/p", "", ""});
  u.showSignup("");
  Settle();
  auto terms = Find("Terms of Service (2026-03)", "hyperlink");
  ASSERT_NE(terms, nullptr);
  terms->Press();
  Find("Privacy Policy (2026-03)", "hyperlink")->Press();
  kit.RunPosted();
  EXPECT_THAT(kit.OpenedURLs(), ElementsAre("https://nimbo.test/p"));
  EXPECT_TRUE(capture.Has("legal document link unusable"));
  EXPECT_FALSE(CheckNamed(kAgree)->Disabled()) << "the page works otherwise";
}

TEST_F(AccountPages, TheConfirmationEmailCanBeSentAgainOnce) {
  u.showCheckEmail("new@example.com");
  EXPECT_EQ(win->Title(), "Nimbo Zovaz — Check Your Email");
  // The fault lasts for one request: the first resend gets the 429, the second the service's
  // normal answer.
  service.Inject("POST", "/account/confirmation/resend",
                 Fault::Answer(Reply::Problem(429, "too_many", "", "Wait a minute."), 1));
  auto resend = Button("Send the email again");
  resend->Press();
  EXPECT_TRUE(resend->Disabled());
  Settle();
  EXPECT_FALSE(resend->Disabled()) << "a failed resend can be tried again";
  resend->Press();
  Settle();
  EXPECT_TRUE(resend->Disabled());
  EXPECT_NE(Find("Sent. It can take a few minutes to arrive.", "label"), nullptr);
  // After a success the button stays disabled, so this press must send nothing; the two calls
  // counted are the refused one and the successful one.
  resend->Press();
  Settle();
  auto calls = Calls("POST", "/account/confirmation/resend");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(calls[1].body)["email"], "new@example.com");

  Button("Sign In")->Press();
  EXPECT_EQ(win->Title(), "Nimbo Zovaz — Sign In");
  EXPECT_EQ(EntryAt(0)->Text(), "new@example.com");
}

// The check is looser than sign-up's: "a@" and "@b" are refused there but sent here. The reply is
// worded with "If" for every accepted address, so it doesn't tell whether an account exists.
TEST_F(AccountPages, AResetLinkIsAskedForAnyAddressWithAnAtSign) {
  u.showForgot("");
  EXPECT_TRUE(EntryAt(0)->focusWanted);
  for (const char* address : {"", "ada.example.com", "  "}) {
    EntryAt(0)->SetText(address);
    Button("Email Me a Reset Link")->Press();
    Settle();
    EXPECT_NE(Find("Enter the email address of your Nimbo account.", "label"), nullptr) << address;
  }
  EXPECT_TRUE(Calls("POST", "/account/password/forgot").empty());
  for (const char* address : {"a@", "@b", " x@y@z ", "nobody@example.com"}) {
    EntryAt(0)->SetText(address);
    EntryAt(0)->Submit();
    Settle();
    std::string trimmedAddress(base::TrimSpace(address));
    EXPECT_NE(Find("If " + trimmedAddress +
                       " has a Nimbo account, we've emailed it a link to choose a new password. "
                       "Check your inbox (and spam folder); the link works for 24 hours. Then "
                       "sign in with the new password.",
                   "label"),
              nullptr)
        << address;
  }
  auto calls = Calls("POST", "/account/password/forgot");
  // One request for each accepted address, in loop order, so calls[2] belongs to " x@y@z " and
  // shows the trimming.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(nlohmann::json::parse(calls[2].body)["email"], "x@y@z");

  EntryAt(0)->SetText(" ada@example.com ");
  Button("Back to Sign In")->Press();
  EXPECT_EQ(EntryAt(0)->Text(), "ada@example.com");
}

// Starts from a saved account and documents of version 2026-05. Only the terms carry a summary, so
// the test can see that an empty one adds no line.
class TermsPage : public AccountPages {
 protected:
  void SetUp() override {
    SaveServiceAccount();
    service.SetLegal(
        {"2026-05", "Terms of Service", "https://nimbo.test/t", "", "We explain sharing better."},
        {"2026-05", "Privacy Policy", "https://nimbo.test/p", "", ""});
  }
};

TEST_F(TermsPage, AcceptsTheShownVersionsAndAChangeMeanwhileIsSaid) {
  u.showTerms();
  EXPECT_EQ(win->Title(), "Nimbo Zovaz — Terms");
  EXPECT_TRUE(Button("Accept")->Disabled());
  Settle();
  auto texts = Texts();
  auto at = std::find(texts.begin(), texts.end(), "Terms of Service (2026-05)");
  ASSERT_NE(at, texts.end());
  EXPECT_EQ(*(at + 1), "We explain sharing better.");
  EXPECT_EQ(*(at + 2), "Privacy Policy (2026-05)");
  EXPECT_EQ(*(at + 3), kAgree) << "a document without a summary shows only its link";

  // The page still shows 2026-05, so the acceptance it sends is out of date and gets refused.
  service.SetLegal({"2026-06", "Terms of Service", "https://nimbo.test/t", "", ""},
                   {"2026-06", "Privacy Policy", "https://nimbo.test/p", "", ""});
  auto agree = CheckNamed(kAgree);
  agree->Press();
  Button("Accept")->Press();
  EXPECT_TRUE(agree->Disabled());
  Settle();
  EXPECT_NE(Find("The Terms of Service or Privacy Policy changed just now. Open them again and "
                 "accept the new versions.",
                 "label"),
            nullptr);
  // The box is cleared as well as enabled: the earlier check was for the old documents, so consent
  // must be given again before Accept opens.
  EXPECT_FALSE(agree->Disabled());
  EXPECT_FALSE(agree->Checked());
  EXPECT_TRUE(Button("Accept")->Disabled());
  agree->Press();
  EXPECT_FALSE(Button("Accept")->Disabled());

  // Opening the page again loads 2026-06, which can then be accepted and is recorded on the
  // account.
  u.showTerms();
  Settle();
  CheckNamed(kAgree)->Press();
  Button("Accept")->Press();
  Settle();
  EXPECT_EQ(win->Title(), "Nimbo Zovaz — Settings");
  EXPECT_EQ(service.FindAccount("ada@example.com")->termsVersion, "2026-06");
}

}  // namespace
}  // namespace davevizida::gui
