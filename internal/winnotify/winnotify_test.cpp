/*
 * Checks the toast XML, the identity key and the shortcut property on two platforms. The Linux one
 * works with real files and a real notification server; the simulated one, joined with the fake
 * runtime, shows the exact calls and lets a chosen step fail. Both fixtures keep their state under
 * a temporary directory. The failure tables arm one failure per row, then compare the whole error
 * text and, with the fake, check that no reference is left.
 */
#include "internal/winnotify/winnotify.h"

#include <sys/stat.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/files.h"
#include "internal/platform/cloud_sim.h"
#include "internal/platform/registry.h"
#include "internal/platform/root.h"
#include "internal/testkit/desktop/desktop.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/scoped_env.h"
#include "internal/testkit/temp_dir.h"
#include "internal/winnotify/testing/fake_toast_runtime.h"
#include "internal/winrt/winrt.h"

namespace davevizida::winnotify {
namespace {

namespace pf = platform;
namespace reg = platform::registry;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The members depend on their order: the root lies inside tmp_, so it is built after the directory
// and taken down before it.
class WinnotifyTest : public ::testing::Test {
 protected:
  testkit::TempDir tmp_;
  pf::ScopedRoot root_{tmp_.file("platform"), "ana"};
  std::unique_ptr<pf::Platform> linux_ = pf::NewNoCloudPlatform();

  // Renders the values as "<name>=<kind>:<text>", for example "DisplayName=sz:Renamed". A key that
  // does not exist gives the single entry "missing", while one without values gives an empty list.
  static std::vector<std::string> IdentityValues() {
    auto key = reg::Key::Open(reg::Hive::CurrentUser(), kIdentityKey);
    if (!key) return {"missing"};
    std::vector<std::string> out;
    std::vector<std::string> names = key->ValueNames().value_or(std::vector<std::string>{});
    for (const std::string& name : names) {
      auto type = key->GetType(name);
      // The type is part of the text, so a path stored as a plain string would not pass for an
      // expandable one.
      std::string kind = *type == reg::ValueType::kString         ? "sz"
                         : *type == reg::ValueType::kExpandString ? "expand_sz"
                                                                  : "other";
      out.push_back(name + "=" + kind + ":" + key->GetString(name).value_or("?"));
    }
    return out;
  }
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = tmp_.file(name);
    // Binary mode keeps the line ends as given. The temporary stream closes at the end of the
    // statement, so the file is complete when the path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
};

TEST(ToastXML, EscapesCharacterDataAndReplacesWhatXMLCannotHold) {
  // The text with a NUL is built with its length of 5, or it would end after "nul". The literal
  // ending in \xfe is split before "b", which would otherwise be read as another hex digit.
  struct Case {
    std::string title, body, wantTitle, wantBody;
  } cases[] = {
      {"Tom & Jerry", "line one\nline two", "Tom &amp; Jerry", "line one&#xA;line two"},
      {"", "", "", ""},
      {"<b>\"q\" 'a'</b>", "tab\there\r\n", "&lt;b&gt;&#34;q&#34; &#39;a&#39;&lt;/b&gt;",
       "tab&#x9;here&#xD;&#xA;"},
      {std::string("nul\0x", 5), "\x01\x1f", "nul\uFFFDx", "\uFFFD\uFFFD"},
      // Each invalid byte is one replacement; a whole character beyond the
      // BMP is kept; U+FFFE is no XML character.
      {"a\xff\xfe"
       "b",
       "\xF0\x9F\x98\x80 \xEF\xBF\xBE", "a\uFFFD\uFFFDb", "\U0001F600 \uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // Compares the whole document, so the fixed markup is pinned together with the escaping.
    EXPECT_EQ(ToastXML(c.title, c.body),
              "<toast><visual><binding template=\"ToastGeneric\"><text>" + c.wantTitle +
                  "</text><text>" + c.wantBody + "</text></binding></visual></toast>");
  }
}

TEST(ToastXML, AnUrgentToastNamesItsScenario) {
  EXPECT_EQ(ToastXML("t", "b", true),
            "<toast scenario=\"urgent\"><visual><binding template=\"ToastGeneric\"><text>t</text>"
            "<text>b</text></binding></visual></toast>");
}

TEST_F(WinnotifyTest, SetupWritesTheIdentityKeyAndRemoveDeletesIt) {
  ASSERT_OK(winnotify::Setup(*linux_, "Nimbo Zovaz", "C:\\cache\\davevizida-notify.png"));
  EXPECT_THAT(IdentityValues(), ElementsAre("DisplayName=sz:Nimbo Zovaz",
                                            "IconUri=expand_sz:C:\\cache\\davevizida-notify.png"));
  // An empty icon path leaves the earlier icon in place.
  ASSERT_OK(winnotify::Setup(*linux_, "Renamed", ""));
  // The name is replaced although the key already existed.
  EXPECT_THAT(IdentityValues(), ElementsAre("DisplayName=sz:Renamed",
                                            "IconUri=expand_sz:C:\\cache\\davevizida-notify.png"));
  ASSERT_OK(Remove());
  EXPECT_THAT(IdentityValues(), ElementsAre("missing"));
  EXPECT_OK(Remove()) << "a missing key is no error";
  // With only the name left, this shows that Remove took the earlier IconUri away with the key.
  ASSERT_OK(winnotify::Setup(*linux_, "Nimbo Zovaz", ""));
  EXPECT_THAT(IdentityValues(), ElementsAre("DisplayName=sz:Nimbo Zovaz"));
}

TEST_F(WinnotifyTest, SetupGivesTheProcessItsIdentityAndJoinsFailures) {
  // No fake is attached here: Setup uses none of the toast or shell link classes.
  pf::SimPlatform sim({.stateDir = tmp_.file("cf")});
  ASSERT_OK(winnotify::Setup(sim, "Nimbo Zovaz", ""));
  EXPECT_THAT(sim.CfCalls(),
              ElementsAre("SetCurrentProcessExplicitAppUserModelID com.nimbo.zovaz"));

  // The failure strikes one call only, so the registry part of the same Setup still runs.
  sim.FailNext("SetCurrentProcessExplicitAppUserModelID", pf::E_FAIL);
  base::Error err = winnotify::Setup(sim, "Nimbo Zovaz", "icon.png");
  // The joined error consists of this one text, since both values were written without error.
  EXPECT_EQ(err.Text(),
            "SetCurrentProcessExplicitAppUserModelID: Unspecified error (HRESULT 0x80004005)");
  EXPECT_THAT(IdentityValues(),
              ElementsAre("DisplayName=sz:Nimbo Zovaz", "IconUri=expand_sz:icon.png"))
      << "the key is written although the process identity failed";

  // Without the function (an older Windows) the step is skipped silently.
  sim.MakeUnresolvable("shell32.dll", "SetCurrentProcessExplicitAppUserModelID");
  // The step is left out, so neither an error nor a partial failure is reported.
  EXPECT_OK(winnotify::Setup(sim, "Nimbo Zovaz", ""));
}

// Sends notifications to a running dunst and reads back what it received, so the whole way from
// toast XML to the server's texts is covered.
TEST_F(WinnotifyTest, ShowReachesTheNotificationServerUnderTheIdentity) {
  DZ_REQUIRE_DESKTOP_TOOLS("Xvfb", "dbus-daemon", "dunst", "dunstctl");
  auto desk = testkit::desktop::Desktop::Start({.bus = true, .notifications = true});
  ASSERT_TRUE(desk) << desk.error().Text();
  testkit::desktop::Desktop::Use use(**desk);

  // The AppName expected below is the display name registered here, not the AppID.
  ASSERT_OK(winnotify::Setup(*linux_, "Nimbo Zovaz", ""));
  ASSERT_OK(Show(*linux_, "Link copied", "Tom & Jerry <b>\nsecond line"));
  // The length of 9 carries the text past its NUL up to the invalid byte; both come back as
  // U+FFFD.
  ASSERT_OK(Show(*linux_, std::string("nul\0and \xff", 9), ""));
  ASSERT_OK(Show(*linux_, "Couldn't copy", "no such item", true));
  auto shown = (*desk)->Notifications();
  ASSERT_TRUE(shown) << shown.error().Text();
  ASSERT_EQ(shown->size(), 3u);
  // The server may list a critical notification ahead of the others.
  auto urgent = std::find_if(shown->begin(), shown->end(),
                             [](const auto& n) { return n.Summary == "Couldn't copy"; });
  ASSERT_NE(urgent, shown->end());
  EXPECT_EQ(urgent->Urgency, "CRITICAL") << "an urgent toast is a critical notification";
  // Taken out once checked, so that the two others can be addressed by index in the order they
  // were shown.
  shown->erase(urgent);
  EXPECT_EQ((*shown)[0].Urgency, "NORMAL");
  EXPECT_EQ((*shown)[0].AppName, "Nimbo Zovaz");
  EXPECT_EQ((*shown)[0].Summary, "Link copied");
  // A notification body may hold markup, so the ampersand and brackets arrive escaped; a summary
  // is plain text.
  EXPECT_EQ((*shown)[0].Body, "Tom &amp; Jerry &lt;b&gt;\nsecond line");
  EXPECT_EQ((*shown)[1].Summary, "nul\uFFFDand \uFFFD");
  EXPECT_EQ((*shown)[1].Body, "");
}

TEST_F(WinnotifyTest, ShowFailsWithoutANotificationServer) {
  testkit::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  // An empty runtime directory hides the default session bus socket too, so no bus is found by
  // either way.
  testkit::ScopedEnv runtime("XDG_RUNTIME_DIR", tmp_.path());
  base::Error err = Show(*linux_, "t", "b");
  EXPECT_EQ(err.Text(), "show toast: The service has not been started. (HRESULT 0x80070426)");

  // Where the Windows Runtime is missing nothing runs.
  pf::SimPlatform sim({.stateDir = tmp_.file("cf")});
  sim.MakeUnresolvable("combase.dll", "");
  EXPECT_THAT(Show(sim, "t", "b"), testkit::ErrorIs(winrt::ErrRuntimeUnavailable));
  // No classes are registered with this simulator, so Show gets as far as activating the XML
  // document and fails there.
  pf::SimPlatform bare({.stateDir = tmp_.file("cf2")});
  EXPECT_THAT(Show(bare, "t", "b").Text(),
              StartsWith("activate Windows.Data.Xml.Dom.XmlDocument: Class not registered"));
}

TEST_F(WinnotifyTest, ShortcutsCarryTheIdentityInTheirDesktopEntry) {
  // The comment, the CRLF line ends, the blank line and the second group must all survive the
  // rewrite.
  const std::string original =
      "# made by the installer\r\n"
      "[Desktop Entry]\r\n"
      "Type=Application\r\n"
      "Name=Nimbo Zovaz\r\n"
      "Exec=davevizida %u\r\n"
      "\r\n"
      "[Desktop Action Quit]\r\n"
      "Name=Quit\r\n";
  std::string path = Write("nimbo.desktop", original);
  ::chmod(path.c_str(), 0640);
  // The fallback "?" keeps an error apart from the empty text that means no property.
  EXPECT_EQ(ShortcutAppID(*linux_, path).value_or("?"), "") << "no property yet";

  ASSERT_OK(SetShortcutAppID(*linux_, path, AppID));
  EXPECT_EQ(ShortcutAppID(*linux_, path).value_or("?"), AppID);
  // The new line joins the end of the [Desktop Entry] group, ahead of the blank line, and takes
  // over the CRLF line end. Placed at the end of the file it would belong to the Quit action.
  EXPECT_EQ(*config::ReadFile(path),
            "# made by the installer\r\n"
            "[Desktop Entry]\r\n"
            "Type=Application\r\n"
            "Name=Nimbo Zovaz\r\n"
            "Exec=davevizida %u\r\n"
            "X-AppUserModelID=com.nimbo.zovaz\r\n"
            "\r\n"
            "[Desktop Action Quit]\r\n"
            "Name=Quit\r\n");
  // 0640 is not what a newly created file usually gets, so a rewrite that lost the mode would
  // show.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the file keeps its mode";

  // A second identity replaces the line in place.
  ASSERT_OK(SetShortcutAppID(*linux_, path, "other.id"));
  EXPECT_EQ(ShortcutAppID(*linux_, path).value_or("?"), "other.id");
  // The blank line directly after the new identity shows that the first one is gone and not merely
  // followed by a second.
  EXPECT_THAT(*config::ReadFile(path),
              HasSubstr("Exec=davevizida %u\r\nX-AppUserModelID=other.id\r\n\r\n"));
}

TEST_F(WinnotifyTest, MissingOrUnreadableShortcutsFailToOpen) {
  // The two files that exist lack a [Desktop Entry] group: one has no group at all, the other only
  // an action.
  struct Case {
    std::string name, text;  // an empty name: no file
    std::string want;
  } cases[] = {
      {"", "", "The system cannot find the file specified. (HRESULT 0x80070002)"},
      {"plain.desktop", "Name=x\n", "Unspecified error (HRESULT 0x80004005)"},
      {"other.desktop", "[Desktop Action A]\nName=x\n", "Unspecified error (HRESULT 0x80004005)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string path = c.name.empty() ? tmp_.file("missing.desktop") : Write(c.name, c.text);
    // Reading and writing fail alike, because both open the shortcut through LoadLink.
    EXPECT_EQ(ShortcutAppID(*linux_, path).error().Text(), "open " + path + ": " + c.want);
    EXPECT_EQ(SetShortcutAppID(*linux_, path, AppID).Text(), "open " + path + ": " + c.want);
    if (!c.name.empty()) {
      EXPECT_EQ(*config::ReadFile(path), c.text) << "left as it was";
    }
  }
}

// Runs the same functions on the simulator, with the fake providing the toast and shell link
// classes.
class SimToastTest : public WinnotifyTest {
 protected:
  // Declared before fake_, which registers its classes with it and is destroyed first.
  pf::SimPlatform sim_{{.stateDir = tmp_.file("cf")}};
  fakeToastRuntime fake_{sim_};
};

TEST_F(SimToastTest, ShowRunsEveryStepAndReleasesWhatItMadeOnEveryWayOut) {
  ASSERT_OK(Show(sim_, "Tom & Jerry", "b"));
  // The word "document" proves that the queried interface reached the factory, and "toast" that
  // the notifier got the toast just made; a mix-up would read "?".
  EXPECT_THAT(fake_.Calls(),
              ElementsAre("LoadXml " + ToastXML("Tom & Jerry", "b"), "QueryDocument",
                          "CreateToastNotification document",
                          "CreateToastNotifierWithId com.nimbo.zovaz", "Show toast"));
  // On the full path Show holds six references: the document under two interfaces, the toast
  // factory, the toast, the manager and the notifier.
  EXPECT_EQ(fake_.Outstanding(), 0);

  // The rows follow the order of the steps in Show, so each one leaves a longer list of objects to
  // release than a failure at the start would.
  struct Case {
    std::string method;  // of the fake, or a combase function
    bool combase;
    std::string want;
  } cases[] = {
      {"RoActivateInstance", true,
       "activate Windows.Data.Xml.Dom.XmlDocument: Unspecified error (HRESULT 0x80004005)"},
      {"LoadXml", false, "toast XML: Unspecified error (HRESULT 0x80004005)"},
      {"QueryDocument", false, "Unspecified error (HRESULT 0x80004005)"},
      {"RoGetActivationFactory", true,
       "activation factory Windows.UI.Notifications.ToastNotification: Unspecified error (HRESULT "
       "0x80004005)"},
      {"CreateToastNotification", false, "create toast: Unspecified error (HRESULT 0x80004005)"},
      {"CreateToastNotifierWithId", false,
       "toast notifier: Unspecified error (HRESULT 0x80004005)"},
      {"Show", false, "show toast: Unspecified error (HRESULT 0x80004005)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // Functions of combase are failed in the simulator, methods of the objects in the fake.
    // RoGetActivationFactory is called twice by Show; the failure strikes the first call, for the
    // toast factory.
    if (c.combase) {
      sim_.FailNext(c.method, pf::E_FAIL);
    } else {
      fake_.Fail(c.method, pf::E_FAIL);
    }
    // A failure is used up by the call it strikes, so no row affects the next.
    EXPECT_EQ(Show(sim_, "t", "b").Text(), c.want);
    EXPECT_EQ(fake_.Outstanding(), 0);
  }
}

TEST_F(SimToastTest, ShortcutCallsNameTheirStepAndGiveBackTheText) {
  const std::string path = "C:\\Users\\ana\\Nimbo Zovaz.lnk";
  ASSERT_OK(SetShortcutAppID(sim_, path, AppID));
  // Here 2 is kStgmReadWrite, 31 the type of a wide text, and "null 1" a save to the file that was
  // loaded.
  EXPECT_THAT(fake_.Calls(),
              ElementsAre("Load " + path + " 2", "QueryPropertyStore",
                          "SetValue pid 5 vt 31 com.nimbo.zovaz", "Commit", "Save null 1"));
  EXPECT_EQ(fake_.Outstanding(), 0);

  // Still empty after the write above, because the fake only records SetValue; SetStoredID
  // supplies what is read next.
  EXPECT_EQ(ShortcutAppID(sim_, path).value_or("?"), "") << "no property";
  fake_.SetStoredID("com.nimbo.zovaz");
  EXPECT_EQ(ShortcutAppID(sim_, path).value_or("?"), "com.nimbo.zovaz");
  // Exactly one free for two reads: the first found no property and so had nothing to give back.
  EXPECT_THAT(sim_.CfCalls(), ElementsAre("CoTaskMemFree")) << "the text's memory went back";
  EXPECT_EQ(fake_.Outstanding(), 0);

  struct Case {
    std::string method;
    // Load occurs with both values, since both functions open the link; the other steps belong to
    // one function or are tried through one.
    bool set;  // SetShortcutAppID, else ShortcutAppID
    std::string want;
  } cases[] = {
      {"CoCreateInstance", true, "create ShellLink: Unspecified error (HRESULT 0x80004005)"},
      {"Load", true, "open " + path + ": Unspecified error (HRESULT 0x80004005)"},
      {"Load", false, "open " + path + ": Unspecified error (HRESULT 0x80004005)"},
      {"QueryPropertyStore", true, "Unspecified error (HRESULT 0x80004005)"},
      {"SetValue", true, "set AppUserModelID: Unspecified error (HRESULT 0x80004005)"},
      {"Commit", true, "commit AppUserModelID: Unspecified error (HRESULT 0x80004005)"},
      {"Save", true, "save " + path + ": Unspecified error (HRESULT 0x80004005)"},
      {"GetValue", false, "Unspecified error (HRESULT 0x80004005)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // The only combase function in this table, so its name decides where the failure is set.
    if (c.method == "CoCreateInstance") {
      sim_.FailNext(c.method, pf::E_FAIL);
    } else {
      fake_.Fail(c.method, pf::E_FAIL);
    }
    base::Error err =
        c.set ? SetShortcutAppID(sim_, path, AppID) : ShortcutAppID(sim_, path).error();
    EXPECT_EQ(err.Text(), c.want);
    // Also holds when Load or the property store query fails, where only the link itself has to go
    // back.
    EXPECT_EQ(fake_.Outstanding(), 0);
  }
}

}  // namespace
}  // namespace davevizida::winnotify
