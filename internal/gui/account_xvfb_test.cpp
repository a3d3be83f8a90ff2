// The account pages as users meet them: the app on a private X server with
// a session bus, a saved account on the fake account service, pages reached
// and pressed with the pointer, and the browser an "xdg-open" that records
// what it was asked to open.
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/apiv2/client.h"
#include "internal/gui/testing/xvfb_app.h"
#include "internal/testkit/child_processes.h"

namespace davevizida::gui {
namespace {

using testkit::desktop::Desktop;
using toolkit::OnUI;
using namespace std::chrono_literals;
using namespace testkit::account;

using testing::Check;
using testing::Eventually;

// Follows one person through the running app: sign-up, the confirmation e-mail, a reset with the
// service out of reach, then the activity list. It all happens in a child process, where the steps
// feed one bool that the parent checks, so a failure skips the chained steps after it. Keys,
// clicks and answers take effect in their own time, so results are polled with Eventually, and
// widgets are read through OnUI. Read gives an empty string while a file doesn't exist, which lets
// the test poll before the browser has run.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using AccountPagesOnXvfb = testing::XvfbTest;

TEST_F(AccountPagesOnXvfb, SignUpAndActivityWithThePointer) {
  const Desktop& desk = *desktop;

  testkit::TempDir dir;
  // The file the recording browser writes to. Its directory is made outside the app lambda, which
  // captures it by reference, so it lasts until the child is done.
  std::string opened = dir.file("opened");
  std::string shots = testing::ScreenshotDir(dir);

  auto app = [&](int) {
    FakeService service;
    Account ada = testing::Ada();
    // Entries 0, 4, 8 and so on up to 56 are sign-ins, the other 45 are uploads. The rows looked
    // for later, report-1 and report-59, are both uploads: the second entry and the last.
    for (int i = 0; i < 60; i++) {
      ada.activity.push_back({{"id", "e" + std::to_string(i)},
                              {"at", "2026-03-05T09:07:00Z"},
                              {"action", i % 4 == 0 ? "sign_in" : "file_uploaded"},
                              {"category", i % 4 == 0 ? "security" : "files"},
                              {"item_name", "report-" + std::to_string(i) + ".pdf"},
                              {"platform", "linux"},
                              {"detail", i == 0 ? "From a new place" : ""}});
    }
    service.AddAccount(ada);
    service.IssueRefreshToken("ada@example.com");  // another device
    return testing::RunSignedIn(desk, dir, service, ada, {}, [&](ui& running, testing::Steps& s) {
      ui* u = &running;
      bool ok = true;
      // Sign-up from the sign-in window.
      OnUI(*u->app, [&] { u->showLoginAs("", ""); });
      ok = ok && s.onPage("Nimbo Zovaz — Sign In") && s.click("Create account", "button");
      ok = ok && s.onPage("Nimbo Zovaz — Create Account");
      ok = ok && s.shows("Terms of Service (2026-01)", "hyperlink");
      // The name field has the focus: typed on the keyboard.
      ok = ok &&
           Check(!desk.Run("xdotool", {"type", "--delay", "20", "Grace Hopper"}).Err, "typing");
      // The keys travel through the X server, so the field may fill only after xdotool has
      // returned.
      ok = ok &&
           Check(Eventually([&] {
                   return OnUI(*u->app, [&] {
                     return toolkit::FindAll(s.front(), "entry").at(0)->Text() == "Grace Hopper";
                   });
                 }),
                 "the typed name");
      // Field 0 is the name typed above; 1 to 3 are the e-mail, the password and its repeat.
      s.type(1, "grace@example.com");
      s.type(2, "a long password");
      s.type(3, "a long password");
      ok = ok &&
           s.click("I have read and agree to the Terms of Service and Privacy Policy", "check");
      // The click on the box takes effect later too, and a press on a button that is still
      // disabled would be lost, so wait for it first.
      ok = ok && Check(Eventually([&] {
                         return OnUI(*u->app, [&] {
                           auto b = toolkit::FindByText(s.front(), "Create Account", "button");
                           return b != nullptr && !b->Disabled();
                         });
                       }),
                       "the agree box enables Create Account");
      ok = ok && s.screenshot(shots + "/sign-up.png");
      ok = ok && s.click("Create Account", "button");
      ok = ok && s.onPage("Nimbo Zovaz — Check Your Email");
      // The fake service lives in the same process as the app, so the account can be looked up
      // directly.
      ok = ok && Check(service.FindAccount("grace@example.com").has_value(), "the new account");
      ok = ok && s.click("Send the email again", "button");
      ok = ok && s.shows("Sent. It can take a few minutes to arrive.", "label");

      // The reset page with the service out of reach: the dashboard link.
      {
        // The dead address holds for this block only; the activity page below needs the service
        // again.
        testkit::ScopedEnv nowhere("DIROZOV_OZO_VUZ", std::string("http://127.0.0.1:9/v2"));
        ok = ok && s.click("Sign In", "button") && s.onPage("Nimbo Zovaz — Sign In");
        ok = ok && s.click("Forgot password?", "button");
        ok = ok && s.onPage("Nimbo Zovaz — Forgot Password");
        s.type(0, "grace@example.com");
        ok = ok && s.click("Email Me a Reset Link", "button");
        ok = ok && s.click(apiv2::kRecoveryPage, "hyperlink");
        // The click only starts the browser, so the file is read again until the address appears
        // in it.
        ok = ok && Check(Eventually([&] {
                           return Read(opened).find(apiv2::kRecoveryPage) != std::string::npos;
                         }),
                         "the dashboard opened: " + Read(opened));
      }

      // The activity page: this computer and the other device, the rows,
      // the other device signed out.
      OnUI(*u->app, [&] { u->showActivity(); });
      ok = ok && s.onPage("Nimbo Zovaz — Account activity");
      ok = ok && s.shows("Uploaded: report-1.pdf", "label");
      ok = ok && s.shows("Sign out all other devices", "button");
      ok = ok && s.screenshot(shots + "/activity.png");
      ok = ok && s.click("Sign out", "button");
      // Signing out asks first, so the dialog must be up before Yes can be pressed.
      ok = ok && Check(Eventually([&] {
                         return OnUI(*u->app, [&] { return u->win->CurrentDialog() != nullptr; });
                       }),
                       "the confirmation");
      ok = ok && s.click("Yes", "button");
      // Both conditions are needed: a page emptied for reloading has no "seeded device" text
      // either, and the upload row shows that the lists are back.
      ok = ok && Check(Eventually([&] {
                         return OnUI(*u->app, [&] {
                           auto texts = toolkit::Texts(s.front());
                           // The app's own watchers sign in as this computer too.
                           return std::none_of(texts.begin(), texts.end(),
                                               [](const std::string& t) {
                                                 return t.starts_with("seeded device");
                                               }) &&
                                  toolkit::FindByText(s.front(), "Uploaded: report-1.pdf",
                                                      "label") != nullptr;
                         });
                       }),
                       "the lists reloaded without the seeded device: " + OnUI(*u->app, [&] {
                         std::string all;
                         for (const auto& t : toolkit::Texts(s.front())) all += t + " | ";
                         return all;
                       }));
      // Below the scrolled area's fold: pressed through the test face.
      ok = ok && Check(OnUI(*u->app,
                            [&] {
                              // Reports whether the button was found; that the press worked is
                              // shown by the row expected next.
                              auto more = toolkit::FindByText(s.front(), "Load more", "button");
                              if (more) more->Press();
                              return more != nullptr;
                            }),
                       "Load more");
      // This is the last of the 60 entries, so it proves that the list was loaded to its end.
      ok = ok && s.shows("Uploaded: report-59.pdf", "label");
      return ok;
    });
  };
  EXPECT_TRUE(testkit::RunInChildren(1, app));
}

}  // namespace
}  // namespace davevizida::gui
