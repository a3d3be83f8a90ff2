#include "internal/clipboard/clipboard.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/clipboard/writer.h"
#include "internal/platform/clipboard.h"
#include "internal/platform/root.h"
#include "internal/testkit/desktop/desktop.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/scoped_env.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::clipboard {
namespace {

namespace pf = platform;
using ::testing::Each;
using ::testing::ElementsAre;

// Low byte first, the order utf16Text writes. U+1F600 is the units D83D DE00 and so the bytes 3D
// D8 00 DE. No zero unit is added, so expectations append two zero bytes themselves.
std::string Units(std::u16string_view s) {
  std::string out;
  for (char16_t u : s) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

// No desktop clipboard: the stand-in alone.
base::Result<std::unique_ptr<pf::ChildProcess>> NoDesktop(std::string_view, bool) {
  // A null child is a success with nothing to expire: writeFormats then starts no expiry thread,
  // and the recording clock sees only the sleeps between open tries.
  return std::unique_ptr<pf::ChildProcess>();
}

class ClipboardTest : public ::testing::Test {
 protected:
  std::vector<pf::ClipboardItem> Items() {
    // A failed read is reported without ending the test, and the empty list lets the caller's
    // matcher still run.
    auto items = pf::ClipboardItems();
    EXPECT_OK(items);
    return items ? *items : std::vector<pf::ClipboardItem>{};
  }

  // The order matters: root_ needs the path from tmp_, and writer_ keeps references to clipboard_
  // and clock_. Members go in reverse, so the writer joins its threads while both still exist.
  testkit::TempDir tmp_;
  pf::ScopedRoot root_{tmp_.file("platform"), "ana"};
  testkit::FakeClock clock_{testkit::FakeClock::Mode::kRecord};
  pf::StandInClipboard clipboard_;
  writer writer_{clipboard_, clock_, NoDesktop};
};

// The empty text still stores one item of two zero bytes. The emoji needs a surrogate pair:
// 0x1F600 less 0x10000 is 0xF600, whose upper bits 0x3D give D83D and lower ten bits 0x200 give
// DE00. Two bad bytes give two U+FFFD, not one for the run.
TEST_F(ClipboardTest, TextGoesOnAsUTF16WithOneZeroUnit) {
  struct Case {
    std::string text;
    std::u16string want;
  } cases[] = {
      {"https://nimbo.cloud/s/Ab3", u"https://nimbo.cloud/s/Ab3"},
      {"", u""},
      {"\xF0\x9F\x98\x80 ok", u"\U0001F600 ok"},
      {"bad \xff\xfe byte", u"bad \uFFFD\uFFFD byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_OK(writer_.writeFormats(c.text, false));
    EXPECT_THAT(Items(), ElementsAre(pf::ClipboardItem{13, Units(c.want) + std::string(2, '\0')}));
  }
  // A block the clipboard accepted is no longer the writer's to free, so successful writes must
  // also leave the count at zero.
  EXPECT_EQ(clipboard_.Outstanding(), 0u);
}

TEST_F(ClipboardTest, ASensitiveWriteMarksTheTextFirst) {
  for (int round = 0; round < 2; ++round) {
    ASSERT_OK(writer_.writeFormats("s3cr3t", true));
    // The same names keep their numbers.
    EXPECT_THAT(Items(),
                ElementsAre(pf::ClipboardItem{0xC000, std::string(1, '\0')},
                            pf::ClipboardItem{0xC001, std::string(4, '\0')},
                            pf::ClipboardItem{0xC002, std::string(4, '\0')},
                            pf::ClipboardItem{13, Units(u"s3cr3t") + std::string(2, '\0')}));
  }
  ASSERT_OK(writer_.writeFormats("plain", false));
  // The markers of the secret are gone because place empties the clipboard before each write; left
  // over, they would mark plain text as sensitive.
  EXPECT_THAT(Items(), ElementsAre(pf::ClipboardItem{13, Units(u"plain") + std::string(2, '\0')}));
  EXPECT_EQ(ErrSensitiveUnsupported.Text(), "this clipboard cannot mark text as sensitive");
}

TEST_F(ClipboardTest, AClipboardHeldElsewhereIsTriedTwentyTimesAndLeftAlone) {
  ASSERT_OK(writer_.writeFormats("before", false));
  // Another program's open clipboard: a lock of its own on the same file.
  pf::StandInClipboard other;
  // Stays open across the next write, so each of the writer's tries fails until CloseClipboard
  // below.
  ASSERT_OK(other.OpenClipboard(0));
  EXPECT_EQ(writer_.writeFormats("after", false).Text(),
            "the clipboard is in use by another program; try again");
  // The writer sleeps after the last failed try as well, so 20 tries give 20 sleeps, 500 ms in
  // all. The first write opened at once and added none.
  EXPECT_THAT(clock_.Sleeps(),
              ::testing::AllOf(::testing::SizeIs(kOpenTries), Each(std::chrono::milliseconds(25))));
  // The old text survives because place gives up before it reaches EmptyClipboard.
  EXPECT_THAT(Items(), ElementsAre(pf::ClipboardItem{13, Units(u"before") + std::string(2, '\0')}));
  ASSERT_OK(other.CloseClipboard());
  EXPECT_OK(writer_.writeFormats("after", false));
}

TEST_F(ClipboardTest, EachFailingStepIsNamedAndGivesItsMemoryBack) {
  struct Case {
    std::string function;
    bool sensitive;
    std::string want;
  } cases[] = {
      {"EmptyClipboard", false, "empty clipboard: Access is denied."},
      {"RegisterClipboardFormatW", true,
       "register clipboard format ExcludeClipboardContentFromMonitorProcessing: Access is "
       "denied."},
      {"GlobalAlloc", false, "allocate clipboard memory: Access is denied."},
      {"GlobalLock", true, "lock clipboard memory: Access is denied."},
      {"SetClipboardData", false, "set clipboard data: Access is denied."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    // The failure hits one call only. With sensitive set, GlobalLock fails on the first marker,
    // before the text is converted at all.
    clipboard_.FailNext(c.function, pf::win32::kAccessDenied);
    EXPECT_EQ(writer_.writeFormats("text", c.sensitive).Text(), c.want);
    EXPECT_EQ(clipboard_.Outstanding(), 0u);
    EXPECT_OK(writer_.writeFormats("next", false)) << "the clipboard was closed again";
  }
}

TEST_F(ClipboardTest, TheDesktopGetsTheTextAndAFailedHandOverIsAnError) {
  std::vector<std::pair<std::string, bool>> handed;
  writer w(clipboard_, clock_,
           [&](std::string_view text,
               bool foreground) -> base::Result<std::unique_ptr<pf::ChildProcess>> {
             // The view points into a buffer that writeFormats destroys on return, so the text has
             // to be copied to be compared later.
             handed.emplace_back(std::string(text), foreground);
             if (text == "refused") return base::Fail(base::New("exit status 1"));
             return std::unique_ptr<pf::ChildProcess>();
           });
  ASSERT_OK(w.writeFormats("link \xff", false));
  ASSERT_OK(w.writeFormats("secret", true));
  EXPECT_THAT(handed, ElementsAre(std::pair<std::string, bool>{"link \uFFFD", false},
                                  std::pair<std::string, bool>{"secret", true}));
  EXPECT_EQ(w.writeFormats("refused", false).Text(),
            "copy to the desktop clipboard: exit status 1");

  // Without a display there is no desktop clipboard; without the tool the
  // hand-over fails.
  testkit::ScopedEnv noWayland("WAYLAND_DISPLAY", std::nullopt);
  {
    testkit::ScopedEnv noX("DISPLAY", std::nullopt);
    auto none = pf::HandToDesktop("x", false);
    ASSERT_OK(none);
    EXPECT_EQ(none->get(), nullptr);
  }
  testkit::ScopedEnv x("DISPLAY", ":99");
  // The temporary directory becomes the whole search path, so an installed xclip is not found.
  testkit::ScopedEnv path("PATH", tmp_.path());
  writer real(clipboard_, clock_);
  EXPECT_EQ(real.writeFormats("x", false).Text(),
            "copy to the desktop clipboard: exec: \"xclip\": executable file not found in $PATH");
}

TEST_F(ClipboardTest, OnWaylandWlCopyGetsTheTextOnItsInput) {
  // A recording stand-in of wl-copy, first on PATH.
  std::string bin = tmp_.file("bin");
  ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
  std::string log = tmp_.file("wl-copy.log");
  {
    std::ofstream script(bin + "/wl-copy");
    // Each run appends its arguments, its input and a closing bar. The bar is written only after
    // cat has seen the end of the input, so it proves the whole text arrived.
    script << "#!/bin/sh\nprintf 'args:%s\\n' \"$*\" >> " << log << "\ncat >> " << log
           << "\nprintf '|\\n' >> " << log << "\n";
  }
  ASSERT_EQ(::chmod((bin + "/wl-copy").c_str(), 0700), 0);
  // The rest of PATH is kept because the script itself needs cat.
  testkit::ScopedEnv path("PATH", bin + ":" + std::getenv("PATH"));
  testkit::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
  testkit::ScopedEnv x("DISPLAY", ":0");
  auto logged = [&] {
    std::ifstream in(log);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // The shell characters come back unchanged as input, never as arguments or a command. Only the
  // secret runs with --foreground, which keeps the tool a child that the writer can end.
  const std::string want =
      "args:\nhttps://nimbo.cloud/s/x; rm -rf ~|\nargs:--foreground\ns3cr3t|\n";
  testkit::FakeClock clock;  // the secret's time does not run out here
  // Declared after the clock so that it goes first: its destructor cancels the sleeping expiry,
  // which ends the tool and is joined while the clock still exists.
  writer w(clipboard_, clock);
  ASSERT_OK(w.writeFormats("https://nimbo.cloud/s/x; rm -rf ~", false));
  ASSERT_OK(w.writeFormats("s3cr3t", true));
  // The secret's tool runs on by itself; it has read its input once it
  // wrote the end mark.
  for (int i = 0; i < 400 && logged() != want; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(logged(), want);
}

class DesktopClipboardTest : public ClipboardTest {
 protected:
  void SetUp() override {
    DZ_REQUIRE_DESKTOP_TOOLS("Xvfb", "xclip");
    auto desk = testkit::desktop::Desktop::Start({});
    ASSERT_TRUE(desk) << desk.error().Text();
    desk_ = std::move(*desk);
    // Built on the running desktop, so it comes last here and is let go first, in TearDown.
    use_.emplace(*desk_);
  }
  void TearDown() override { use_.reset(); }
  std::string Desktop() {
    auto run = desk_->Run("xclip", {"-o", "-selection", "clipboard"});
    // A failed xclip run counts as an empty clipboard, which is what it reports when nobody owns
    // the selection.
    return run.Err ? "<empty>" : run.Stdout;
  }
  // The desktop's clipboard changes once the tool serves it, a moment
  // after the write returns.
  bool Shows(const std::string& want) {
    // Up to 400 tries 25 ms apart, so about ten seconds before the text counts as missing.
    for (int i = 0; i < 400; ++i) {
      if (Desktop() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  std::unique_ptr<testkit::desktop::Desktop> desk_;
  std::optional<testkit::desktop::Desktop::Use> use_;
};

TEST_F(DesktopClipboardTest, WritesReachTheXClipboardAndASecretLeavesAfter45Seconds) {
  testkit::FakeClock clock;  // sleeps wait for Advance
  writer w(clipboard_, clock);
  ASSERT_OK(w.writeFormats("https://nimbo.cloud/s/Ab3", false));
  EXPECT_TRUE(Shows("https://nimbo.cloud/s/Ab3")) << Desktop();

  ASSERT_OK(w.writeFormats("s3cr3t", true));
  EXPECT_TRUE(Shows("s3cr3t")) << Desktop();
  // The expiry runs on its own thread. Advancing before it sleeps would start its 45 seconds from
  // the later time, and the steps of 44 and 1 would no longer reach its end.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::seconds(44));
  EXPECT_EQ(Desktop(), "s3cr3t") << "still there before its time";
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(Shows("<empty>")) << Desktop();

  // A secret that another copy replaced is not taken away with it.
  ASSERT_OK(w.writeFormats("s3cr3t", true));
  EXPECT_TRUE(Shows("s3cr3t"));
  ASSERT_OK(w.writeFormats("a link", false));
  EXPECT_TRUE(Shows("a link"));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::seconds(45));
  // Nothing changes when all is well, so there is no state to poll for; the real pause gives the
  // woken expiry time to do harm if it could.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Desktop(), "a link");
}

}  // namespace
}  // namespace davevizida::clipboard
