/*
 * Tests the window host without a display: first the room arithmetic on plain numbers, then pages
 * and dialogs on a fake toolkit, and last the wording of errors. The fixture scripts the monitor,
 * the window geometry and the graphics verdict, and the fake window records its resizes, so sizes
 * can be compared exactly. The deferred re-fit waits in the fake kit until a test runs it, which
 * lets a test put another page in between.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/errors.h"
#include "internal/apiv2/errors.h"
#include "internal/gui/renderer.h"
#include "internal/gui/ui.h"
#include "internal/testkit/matchers.h"
#include "internal/toolkit/testing/fake_toolkit.h"
#include "pkg/nimbo/errors.h"

namespace davevizida::gui {
namespace {

using ::testing::ElementsAre;
using toolkit::Size;

// Asked from the theme, so the expected sizes hold for whatever padding it has.
float P() {
  return toolkit::theme::Padding();
}

// The comparison is exact, because the result is a whole number of units after rounding down. In
// the second case 400 - 30 - 100 = 270 above is less than the 393 below, so 540 less 1. For the
// height of 801 the centre is cut to 400, which leaves 400 above and 401 below, so 800 less 1.
TEST(RoomUnits, FitsACentredWindowInTheWorkArea) {
  struct Case {
    std::string name;
    int32_t monTop, monBottom, workTop, workBottom, frameTop, frameBottom;
    float scale;
    float want;
  } cases[] = {
      // Centre line 400: 400 - 30 - 0 = 370 above, 760 - (7 + 400) = 353
      // below; 706 units, less 1.
      {"a panel at the bottom", 0, 800, 0, 760, 30, 7, 1, 705},
      {"the smaller half wins", 0, 800, 100, 800, 30, 7, 1, 539},
      {"the integer centre line", 0, 801, 0, 801, 0, 0, 1, 799},
      {"scale 2", 0, 800, 0, 760, 30, 7, 2, 352},
      {"scale 1.5 rounds down", 0, 800, 0, 760, 30, 7, 1.5, 469},
      {"scale 0 counts as 1", 0, 800, 0, 760, 30, 7, 0, 705},
      {"a negative scale counts as 1", 0, 800, 0, 760, 30, 7, -2, 705},
      {"a second monitor below", 800, 1600, 800, 1560, 30, 7, 1, 705},
      {"a work area off the monitor", 0, 800, 900, 1000, 30, 7, 1, 0},
      {"an empty monitor", 800, 800, 0, 760, 30, 7, 1, 0},
      {"an empty work area", 0, 800, 500, 500, 30, 7, 1, 0},
      {"a negative frame", 0, 800, 0, 760, -1, 5, 1, 0},
      {"a frame as tall as the room", 0, 800, 0, 800, 400, 0, 1, 0},
      {"one pixel each way gives nothing", 0, 4, 0, 4, 1, 0, 1, 1},
      {"extreme rectangles do not overflow", INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX, 0, 0, 1,
       4294967296.0f - 1},
  };
  // In the last case the centre is 0 and the smaller half 2147483647. Twice that is 4294967294,
  // which a float rounds to 4294967296, and taking off 1 rounds back to the same number on both
  // sides of the comparison.
  for (const auto& c : cases) {
    EXPECT_EQ(roomUnits(c.monTop, c.monBottom, c.workTop, c.workBottom, c.frameTop, c.frameBottom,
                        c.scale),
              c.want)
        << c.name;
  }
}

// A ui over the fake toolkit, with a window system the test scripts.
class WindowHost : public ::testing::Test {
 protected:
  // The app and the window come before useToolkitWindowSystem, which copies both pointers into its
  // hooks.
  void SetUp() override {
    app.ui.app = &kit;
    app.ui.win = kit.NewWindow("Nimbo Zovaz");
    win = kit.window(0);
    app.ui.log = capture.logger();
    // Reads the members at each call, so a test can change the verdict after SetUp.
    app.ui.graphics = [this](std::string& version) {
      version = glVersion;
      return glOK;
    };
    app.ui.useToolkitWindowSystem();
    // The work area ends 40 pixels above the monitor's bottom, so the space below the centre is
    // the smaller one and sets the room.
    kit.monitor = toolkit::MonitorInfo{{0, 0, 1280, 800}, {0, 0, 1280, 760}};
    // runLater is shared by the whole program, so its value is kept for TearDown.
    saved = runLater;
    // The deferred re-fit, as the kit would run it after the layout pass.
    runLater = [this](std::function<void()> fn) { kit.Post(std::move(fn)); };
  }
  // The replacement captures this fixture and must not stay behind when the fixture goes.
  void TearDown() override { runLater = saved; }

  struct Holder {
    gui::ui ui;
  } app;
  toolkit::FakeToolkit kit;
  std::shared_ptr<toolkit::FakeWindow> win;
  logging::Capture capture;
  bool glOK = true;
  std::string glVersion = "4.5 Mesa 22.3.6";
  std::function<void(std::function<void()>)> saved;
};

// A page with a fixed minimum size, so its height is a known number.
std::shared_ptr<toolkit::Rectangle> Block(float w, float h) {
  auto r = toolkit::NewRectangle({});
  r->minSize = {w, h};
  return r;
}

TEST_F(WindowHost, ShowsAShortPageAtItsHeightAndATallOneAtTheRoom) {
  // Without a window manager (a window never shown yet) the frame comes from
  // the metrics: 30 above, 7 below; the room is then 705.
  app.ui.present("Nimbo Zovaz — Sign In", Block(100, 200), 460);
  EXPECT_EQ(win->Title(), "Nimbo Zovaz — Sign In");
  EXPECT_EQ(app.ui.presented, 1);
  // Exactly one resize: nothing is fitted twice when a page is first shown. The height is the
  // block's 200 and the padding above and below.
  EXPECT_THAT(win->resizes, ElementsAre(Size{460, 200 + 2 * P()}));
  EXPECT_TRUE(win->Showing());
  EXPECT_EQ(win->focusRequests, 1);
  EXPECT_EQ(win->centered, 1);

  app.ui.present("Nimbo Zovaz — Settings", Block(100, 5000), 520);
  EXPECT_EQ(app.ui.presented, 2);
  // The 5000 units are cut to the room, padding included.
  EXPECT_EQ(win->resizes.back(), (Size{520, 705}));
  // The scroll takes what the padding leaves and scrolls the rest.
  auto body = std::dynamic_pointer_cast<toolkit::Container>(win->Content());
  auto scroll = std::dynamic_pointer_cast<toolkit::Scroll>(body->Objects()[0]);
  ASSERT_NE(scroll, nullptr);
  EXPECT_EQ(scroll->MinSize().Height, 705 - 2 * P());
  // Lays the block out inside the scroll. The range is then what does not fit: the full 5000 less
  // the visible part.
  win->LayoutPass();
  EXPECT_EQ(scroll->ScrollRange(), 5000 - (705 - 2 * P()));
}

TEST_F(WindowHost, APaddedWindowLeavesRoomForItsPadding) {
  // The window's own padding comes off the room at both ends, so page and window padding together
  // still make 705.
  win->padded = true;
  app.ui.present("Nimbo Zovaz — Settings", Block(100, 5000), 520);
  EXPECT_EQ(win->resizes.back(), (Size{520, 705 - 2 * P()}));
}

TEST_F(WindowHost, MeasuresTheFrameOfAShownWindow) {
  // windowFrame measures only a window whose handle is not 0.
  win->handle = 42;
  struct Case {
    std::string name;
    int32_t outerTop, clientY, clientHeight, outerBottom;
    float want;
  } cases[] = {
      // top 40, bottom 10: 400 - 40 = 360 above, 760 - 410 = 350 below.
      {"a trusted frame", 100, 140, 500, 650, 699},
      {"a frame of 400 above is not trusted", 100, 500, 100, 600, 705},
      {"a frame of 200 below is not trusted", 100, 130, 100, 430, 705},
      {"no frame above (no window manager)", 100, 100, 500, 600, 705},
      {"a negative frame below", 100, 130, 500, 625, 705},
  };
  // The refused frames sit just outside the bounds: 500 - 100 = 400 above, 430 - 230 = 200 below,
  // 0 above, and 625 - 630 = -5 below. Each falls back to the metrics' 30 and 7, and so to 705.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    toolkit::WindowGeometry g;
    g.Outer = {0, c.outerTop, 460, c.outerBottom};
    g.ClientX = 0;
    g.ClientY = c.clientY;
    g.ClientWidth = 460;
    g.ClientHeight = c.clientHeight;
    kit.geometry = g;
    EXPECT_EQ(app.ui.screenRoom(*win), c.want);
  }
  // With no geometry the three rectangle hooks answer nothing, although the handle is still set.
  kit.geometry.reset();
  EXPECT_EQ(app.ui.screenRoom(*win), 705) << "a failed query falls back to the metrics";
  kit.monitor.reset();
  EXPECT_EQ(app.ui.screenRoom(*win), 0) << "no monitor: unknown";
  app.ui.present("Nimbo Zovaz — Settings", Block(100, 5000), 520);
  EXPECT_EQ(win->resizes.back(), (Size{520, 5000 + 2 * P()})) << "unknown room: the whole page";
}

TEST_F(WindowHost, FramesFromTheMetricsFollowTheScale) {
  // The metrics double to 6, 8 and 46 pixels, so the edge is 14 and the top 60.
  win->scale = 2;
  EXPECT_EQ(app.ui.windowFrame(0), (std::pair<int32_t, int32_t>{60, 14}));
  // 400 - 60 = 340 above, 760 - 414 = 346 below: 680 pixels, 340 units.
  EXPECT_EQ(app.ui.screenRoom(*win), 339);
}

// Covers both ends of a posted re-fit: it runs for the page still shown, and does nothing for one
// that has been replaced.
TEST_F(WindowHost, RefitsAPageThatGrewButNotOneThatWasReplaced) {
  auto grows = Block(100, 200);
  app.ui.present("Nimbo Zovaz — Settings", grows, 520);
  win->LayoutPass();  // the first pass only notes the height
  EXPECT_EQ(kit.RunPosted(), 0);
  // Changing the minimum size has no effect by itself; the next layout pass measures the page and
  // finds 300 in place of 200.
  grows->minSize = {100, 300};
  win->LayoutPass();
  EXPECT_EQ(kit.RunPosted(), 1);
  EXPECT_EQ(win->resizes.back(), (Size{520, 300 + 2 * P()}));

  // It grows again, but another page comes before the re-fit runs.
  grows->minSize = {100, 400};
  win->LayoutPass();
  app.ui.present("Nimbo Zovaz — Sign In", Block(100, 50), 460);
  // Counted after the second page's own resize, so a further one could come only from the old
  // re-fit.
  size_t before = win->resizes.size();
  // The posted call still runs. It was made for page 1, finds presented at 2 and returns before it
  // resizes anything.
  EXPECT_EQ(kit.RunPosted(), 1);
  EXPECT_EQ(win->resizes.size(), before);
  EXPECT_EQ(win->resizes.back(), (Size{460, 50 + 2 * P()}));
}

TEST_F(WindowHost, PresentsADialogOverAnEmptyPage) {
  auto message = toolkit::NewLabel("Some files have not finished uploading to Nimbo yet.");
  message->wrapping = toolkit::Wrapping::kWord;
  auto d =
      toolkit::NewCustomConfirm("Quit", "Quit Now", "Upload First", message, nullptr, win.get());
  int closed = 0;
  // Set before presentModal, which takes the hook it finds and calls it from its own.
  d->SetOnClosed([&] { closed++; });
  app.ui.presentModal(d, message, 300);
  float h = message->MinSize().Height;
  EXPECT_GT(h, toolkit::LineHeight()) << "the text wraps at the dialog's width";
  EXPECT_EQ(win->Title(), "Nimbo Zovaz");
  // The empty page is 110 + h high and the body adds the padding above and below. Across, 2P of
  // the page and 2P of the body surround the 300.
  EXPECT_EQ(win->resizes.back(), (Size{4 * P() + 300, 2 * P() + 110 + h}));
  EXPECT_EQ(d->GetSize(), (Size{300, 110 + h - P()}));
  EXPECT_EQ(win->CurrentDialog(), d);

  // The close button hides the dialog, then the window.
  win->Close();
  EXPECT_EQ(win->CurrentDialog(), nullptr);
  EXPECT_FALSE(win->Showing());
  EXPECT_EQ(closed, 1) << "the caller's hook still runs";
  // Afterwards it only hides the window.
  win->Show();
  // The hook from presentModal stays on the dialog, so this second closing calls the caller's hook
  // again and the count reaches 2.
  d->Show();
  d->Hide();
  win->Close();
  EXPECT_FALSE(win->Showing());
  EXPECT_EQ(closed, 2);
}

TEST_F(WindowHost, WithoutOpenGLShowsOneBoxAndLogsEachPage) {
  // Set before the first page, since present asks for the verdict each time.
  glOK = false;
  glVersion = "1.1.0";
  std::vector<std::string> boxes;
  // The box is shown from a task, on another thread, so the list of boxes needs a lock.
  std::mutex mu;
  std::condition_variable cv;
  auto savedBox = noGraphicsMessage;
  noGraphicsMessage = [&](const std::string& caption, const std::string& text) {
    std::lock_guard<std::mutex> lock(mu);
    boxes.push_back(caption + "|" + text);
    cv.notify_all();
  };
  app.ui.present("Nimbo Zovaz — Settings", Block(10, 10), 520);
  app.ui.present("Nimbo Zovaz — Sign In", Block(10, 10), 460);
  {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate covers a box that came before the wait began. The time limit keeps a missing
    // box from hanging the test.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return !boxes.empty(); });
  }
  // The replacement refers to locals of this test, so it is taken back before they go.
  noGraphicsMessage = savedBox;
  EXPECT_FALSE(win->Showing());
  // A refused page leaves the window untouched: present returns before the title, the content and
  // the size.
  EXPECT_TRUE(win->resizes.empty());
  EXPECT_TRUE(app.ui.noGraphicsShown);
  std::vector<std::string> records;
  // Drops everything up to the first space, so the comparison starts at the level.
  for (const auto& l : capture.Lines()) records.push_back(l.substr(l.find(' ') + 1));
  EXPECT_THAT(records,
              ElementsAre("level=ERROR msg=\"cannot show a window: OpenGL 2.1 not available\" "
                          "window=\"Nimbo Zovaz — Settings\" gl_version=1.1.0",
                          "level=ERROR msg=\"cannot show a window: OpenGL 2.1 not available\" "
                          "window=\"Nimbo Zovaz — Sign In\" gl_version=1.1.0"));
  // Stops here on a wrong count, before the first element is read. One box for two pages shows
  // that the second was only logged.
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0],
            "Nimbo Zovaz|Nimbo Zovaz cannot open its \"Nimbo Zovaz — Settings\" window on this "
            "computer: the display does not support OpenGL 2.1, which happens in Remote Desktop "
            "sessions and without a graphics driver.\n\nYour Nimbo drive keeps working. To sign in "
            "or change settings, use the command line, for example:\n\n    nimbodrive login\n    "
            "nimbodrive status\n\nor open Nimbo Zovaz at the computer itself.");
}

// Each rule has to find its error through the wrapping, and their order decides when two match.
TEST(Friendly, WordsErrorsByTheFirstRuleThatMatches) {
  // Wrapped twice, so the time-out is found only by searching the whole chain.
  base::Error timeout = base::Wrap(base::Wrap(base::ErrDeadlineExceeded, "list plans"), "plan");
  base::Error pending = base::Wrap(base::MakeError<agent::PendingUploadsError>(3, 1500000), "quit");
  base::Error terms =
      base::Wrap(base::MakeError<apiv2::Problem>(403, "terms_required", "Terms"), "create key");
  struct Case {
    std::string name;
    base::Error err;
    std::string want;
  } cases[] = {
      {"a bad login deep in the chain", base::Wrap(nimbo::ErrBadLogin, "sign in"),
       "That email and password don't match a Nimbo account. Check them and try again. If you "
       "just created your account, open the confirmation email first."},
      {"a bad login that also timed out", base::Join({nimbo::ErrBadLogin, timeout}),
       "That email and password don't match a Nimbo account. Check them and try again. If you "
       "just created your account, open the confirmation email first."},
      {"pending uploads: their own text", pending,
       "3 file(s) (1.5 MB) have not finished uploading to Nimbo"},
      {"terms required", terms,
       "accept Nimbo's Terms of Service and Privacy Policy first: Settings > Review terms"},
      {"another problem", base::MakeError<apiv2::Problem>(409, "conflict", "Taken"), "Taken"},
      {"a time-out wrapped in others", timeout,
       "Nimbo took too long to answer. Check your internet connection and try again."},
      {"a text that only reads like a time-out", base::New("context deadline exceeded"),
       "context deadline exceeded"},
      {"anything else", base::Wrap(base::New("disk full"), "save"), "save: disk full"},
  };
  // The text that only reads like a time-out keeps its own words, because friendly goes by the
  // error's identity and not by its message.
  for (const auto& c : cases) EXPECT_EQ(friendly(c.err), c.want) << c.name;
}

}  // namespace
}  // namespace davevizida::gui
