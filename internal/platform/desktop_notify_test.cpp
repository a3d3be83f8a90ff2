/*
 * Runs DesktopNotify against a started desktop session with a bus and a notification server, then
 * with no bus, then with a bus that has no server. What was sent is read back from the server, so
 * the escaping and the replacement of bad bytes are checked as they arrive. NotificationMarkup is
 * also tested alone, without a desktop.
 */
#include "internal/platform/desktop_notify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testkit/desktop/desktop.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/scoped_env.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using testkit::desktop::Desktop;

TEST(DesktopNotify, ReachesTheNotificationServer) {
  DZ_REQUIRE_DESKTOP_TOOLS("Xvfb", "dbus-daemon", "dunst", "dunstctl");
  auto desk = Desktop::Start({.bus = true, .notifications = true});
  ASSERT_TRUE(desk) << desk.error().Text();
  Desktop::Use use(**desk);

  // The "nul" body is built with an explicit length of 10, because a plain literal would end at
  // its NUL byte.
  struct Case {
    DesktopNotification sent;
    std::string summary, body;
  } cases[] = {
      {{.AppName = "Nimbo Zovaz",
        .Title = "Link copied",
        .Body = "a & b <i>not markup</i>",
        .Hints = {{"desktop-entry", "com.nimbo.zovaz"}}},
       "Link copied",
       "a &amp; b &lt;i&gt;not markup&lt;/i&gt;"},
      // Bytes the bus would refuse travel as U+FFFD.
      {{.AppName = "x",
        .Title = std::string("bad \xff byte"),
        .Body = std::string("nul \0 here", 10)},
       "bad \uFFFD byte",
       "nul \uFFFD here"},
      {{.AppName = "x", .Title = "", .Body = ""}, "", ""},
  };
  for (const Case& c : cases) {
    auto id = DesktopNotify(base::Context::Background(), c.sent);
    ASSERT_TRUE(id) << id.error().Text();
    // The notification specification reserves 0, so a server's ID is greater than zero.
    EXPECT_GT(*id, 0u);
  }
  // Read once after all sends; entry i is matched with case i, so the order of sending counts.
  auto shown = (*desk)->Notifications();
  ASSERT_TRUE(shown) << shown.error().Text();
  ASSERT_EQ(shown->size(), std::size(cases));
  for (size_t i = 0; i < shown->size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*shown)[i].AppName, cases[i].sent.AppName);
    EXPECT_EQ((*shown)[i].Summary, cases[i].summary);
    EXPECT_EQ((*shown)[i].Body, cases[i].body);
  }
}

TEST(DesktopNotify, FailsWithoutABusOrAServer) {
  testkit::TempDir run;
  {
    // The temporary directory holds no socket named "bus", so both places an address can come from
    // are empty.
    testkit::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    testkit::ScopedEnv runtime("XDG_RUNTIME_DIR", run.path());
    auto id = DesktopNotify(base::Context::Background(), {.Title = "t"});
    EXPECT_THAT(id.error(), testkit::ErrorIs(ErrNoSessionBus));
  }
  DZ_REQUIRE_DESKTOP_TOOLS("dbus-daemon");
  // A bus on which nobody serves notifications.
  auto desk = Desktop::Start({.display = false, .bus = true});
  ASSERT_TRUE(desk) << desk.error().Text();
  Desktop::Use use(**desk);
  auto id = DesktopNotify(base::Context::Background(), {.Title = "t"});
  ASSERT_FALSE(id);
  // The bus is reachable here, so the error names the missing service instead of being
  // ErrNoSessionBus.
  EXPECT_THAT(id.error().Text(), HasSubstr("org.freedesktop.Notifications"));
}

TEST(DesktopNotify, MarkupEscapesOnlyWhatMarkupReads) {
  // Quotes pass unchanged, and an existing "&amp;" is escaped again: text is never taken as markup
  // already.
  EXPECT_EQ(NotificationMarkup("a&b<c>d \"e' &amp;"), "a&amp;b&lt;c&gt;d \"e' &amp;amp;");
}

}  // namespace
}  // namespace davevizida::platform
