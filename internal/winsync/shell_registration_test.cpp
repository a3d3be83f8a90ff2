/*
 * Checks how a sync root gets into Explorer and out of it again, against a simulated registry,
 * platform and storage provider manager. Each test derives its registration from Options through
 * currentShellIDs, runs a register or unregister call, then compares dumps of the user and machine
 * trees with expected rows and looks for lines in the captured log. The base fixture sets up the
 * platform root that the registry calls work on. WinrtRouteTest adds a simulator with a fake
 * manager and runtime, so that the preferred route can succeed or fail at a chosen step.
 * UserRegistrationsTest writes machine records by hand to test how they are listed and removed.
 */
#include "internal/winsync/shell_registration.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "internal/logging/logger.h"
#include "internal/platform/cloud_sim.h"
#include "internal/platform/root.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/temp_dir.h"
#include "internal/winsync/registrations.h"
#include "internal/winsync/testing/fake_shell_runtime.h"
#include "internal/winsync/testing/fake_sync_root_manager.h"

namespace davevizida::winsync {
namespace {

namespace pf = platform;
namespace reg = platform::registry;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The last part is the uid of the process running the test, because currentShellIDs reports that
// SID here. A literal SID would match for one user only.
const std::string kSid = "S-1-5-21-0-0-0-" + std::to_string(::getuid());
const std::string kRoot = "C:\\Users\\ana\\Nimbo";
const std::string kIcon = "C:\\Program Files\\Nimbo Zovaz\\davevizida.exe,0";
// This prefix and kNameSpace end in a backslash because the CLSID is appended as a key name.
// kPanel has none, since there the CLSID is the name of a value inside the key.
constexpr std::string_view kCLSIDKey = "Software\\Classes\\CLSID\\";
constexpr std::string_view kNameSpace =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace\\";
constexpr std::string_view kPanel =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\HideDesktopIcons\\NewStartPanel";

// The ProviderID has outer spaces, braces and mixed case on purpose. Each test that registers with
// these options thereby also checks that such a spelling is accepted, and the ProviderId set
// through the Windows Runtime must still come out in upper case.
Options testOptions(std::string account = "ana@example.com", std::string icon = kIcon) {
  Options o;
  o.ProviderName = "Nimbo Zovaz";
  o.ProviderVersion = "3.2.3";
  o.ProviderID = " {6e1f3b2a-9C4D-4B7E-8A21-5D0C7F3E9B14} ";
  o.DisplayName = "Nimbo";
  o.IconPath = std::move(icon);
  o.AccountID = std::move(account);
  return o;
}

// Every value below a key, one "key|name|type|data" per value, keys in
// order, for comparing whole trees.
void dumpTree(const reg::Hive& hive, const std::string& path, std::vector<std::string>& out) {
  auto key = reg::Key::Open(hive, path);
  // A missing key adds no rows, and neither does a key without values or subkeys. An IsEmpty check
  // on a dump therefore means that no value is left, not that the key itself is gone.
  if (!key) return;
  for (const std::string& name : key->ValueNames().value_or(std::vector<std::string>{})) {
    auto type = key->GetType(name);
    std::string data;
    std::string kind;
    switch (*type) {
      case reg::ValueType::kString:
        kind = "sz";
        data = key->GetString(name).value_or("?");
        break;
      case reg::ValueType::kExpandString:
        kind = "expand_sz";
        data = key->GetString(name).value_or("?");
        break;
      case reg::ValueType::kDWord:
        kind = "dword";
        // Numbers are printed in hexadecimal with a prefix, so a stored 66 appears as 0x42 and a
        // zero as 0x0. Expected rows have to be spelled the same way.
        data = fmt::format("{:#x}", key->GetInteger(name).value_or(0));
        break;
      default:
        kind = "other";
    }
    // A key's default value has an empty name, which leaves two bars side by side, as in
    // "...||sz|Nimbo".
    out.push_back(path + "|" + name + "|" + kind + "|" + data);
  }
  // Subkeys follow the key's own values and are walked depth first in the order SubKeyNames gives.
  // The tests compare whole sequences, so a change in that order shows up as a failure.
  for (const std::string& sub : key->SubKeyNames().value_or(std::vector<std::string>{}))
    dumpTree(hive, path + "\\" + sub, out);
}
// Starts the recursion with an empty list. The path is copied into each row unchanged, so rows
// begin with exactly the spelling the caller passed.
std::vector<std::string> dump(const reg::Hive& hive, const std::string& path) {
  std::vector<std::string> out;
  dumpTree(hive, path, out);
  return out;
}

class ShellRegistrationTest : public ::testing::Test {
 protected:
  // emplace destroys an earlier ScopedRoot before it builds the next one, which lets a test call
  // SetUp again in mid-run. The directory stays the same, since tmp_ lives as long as the fixture.
  void SetUp() override { scoped_.emplace(tmp_.file("platform"), "ana"); }

  // The registry route's user rows for a CLSID, as the table orders them.
  static std::vector<std::string> userRows(const std::string& clsid, bool icon) {
    std::string c = std::string(kCLSIDKey) + clsid;
    // Nine rows are there with or without an icon. The order counts, because callers compare with
    // ElementsAreArray.
    std::vector<std::string> rows = {
        c + "||sz|Nimbo",
        c + "|System.IsPinnedToNameSpaceTree|dword|0x1",
        c + "|SortOrderIndex|dword|0x42",
        c + "\\InProcServer32||expand_sz|%SystemRoot%\\system32\\shell32.dll",
        c + "\\Instance|CLSID|sz|{0E5AAE11-A475-4c5b-AB00-C66DE400274E}",
        c + "\\Instance\\InitPropertyBag|Attributes|dword|0x11",
        c + "\\Instance\\InitPropertyBag|TargetFolderPath|expand_sz|" + kRoot,
        c + "\\ShellFolder|FolderValueFlags|dword|0x28",
        c + "\\ShellFolder|Attributes|dword|0xf080004d",
    };
    // The icon's row goes last, after ShellFolder, so leaving it out shifts none of the others.
    if (icon) rows.push_back(c + "\\DefaultIcon||expand_sz|" + kIcon);
    return rows;
  }
  // Collects the three places that make up a user's entry: the class key, the NameSpace key and
  // the desktop panel value. A full entry with an icon gives 10 + 1 + 1 = 12 rows, the size
  // several tests expect, and an empty result means all three are clear.
  std::vector<std::string> userTree(const std::string& clsid) {
    std::vector<std::string> rows = dump(reg::Hive::CurrentUser(), std::string(kCLSIDKey) + clsid);
    for (const std::string& r : dump(reg::Hive::CurrentUser(), std::string(kNameSpace) + clsid))
      rows.push_back(r);
    auto panel = reg::Key::Open(reg::Hive::CurrentUser(), kPanel);
    if (panel) {
      // The panel key is shared with other entries, so only the value named after this CLSID is
      // looked up. It is printed in decimal, giving "panel|1".
      if (auto v = panel->GetInteger(clsid)) rows.push_back(fmt::format("panel|{}", *v));
    }
    return rows;
  }
  static std::string machineKey(const std::string& id) {
    return std::string(kSyncRootManagerKey) + "\\" + id;
  }

  // Members are destroyed in reverse order, so scoped_ goes before the directory it points into.
  // Keep tmp_ declared first.
  testkit::TempDir tmp_;
  std::optional<pf::ScopedRoot> scoped_;
  logging::Capture logs_;
};

TEST_F(ShellRegistrationTest, IdentifiersAreStableNameBasedUUIDs) {
  auto linux = pf::NewNoCloudPlatform();
  auto ids = currentShellIDs(*linux, testOptions());
  ASSERT_OK(ids);
  EXPECT_EQ(ids->sid, kSid);
  EXPECT_EQ(ids->id, "Nimbo Zovaz!" + kSid + "!ana@example.com");
  auto again = currentShellIDs(*linux, testOptions());
  EXPECT_EQ(again->clsid, ids->clsid);
  auto other = currentShellIDs(*linux, testOptions("bo@example.com"));
  EXPECT_NE(other->clsid, ids->clsid);
  for (const std::string& c : {ids->clsid, other->clsid}) {
    // 32 digits, 4 hyphens and 2 braces make 38 characters. With the brace at index 0, the third
    // group starts at 15 with the version digit and the fourth at 20 with the variant digit, which
    // is 8, 9, A or B. In {14552D2B-FFD3-5C71-9852-8C40F139A86A} these are 5 and 9.
    ASSERT_EQ(c.size(), 38u) << c;
    EXPECT_EQ(c[15], '5') << c;
    EXPECT_THAT(std::string("89AB"), HasSubstr(std::string(1, c[20]))) << c;
    EXPECT_EQ(c, base::ToUpper(c));
  }
  // RFC 9562's version 5 of a fixed name, as any implementation gives it.
  auto ns = parseGUID("6E1F3B2A-9C4D-4B7E-8A21-5D0C7F3E9B14");
  ASSERT_OK(ns);
  // The name spells out a fixed SID instead of using kSid, whose end varies with the user running
  // the test and would change the hash.
  EXPECT_EQ(formatGUID(navPaneCLSID("Nimbo Zovaz!S-1-5-21-0-0-0-0!ana@example.com", *ns)),
            "{14552D2B-FFD3-5C71-9852-8C40F139A86A}");
  EXPECT_EQ(formatGUID(*ns), "{6E1F3B2A-9C4D-4B7E-8A21-5D0C7F3E9B14}");

  Options bad = testOptions();
  // The last group has 11 digits instead of 12. The error must quote the text as it was given.
  bad.ProviderID = "6E1F3B2A-9C4D-4B7E-8A21-5D0C7F3E9B1";
  EXPECT_EQ(currentShellIDs(*linux, bad).error().Text(),
            "ProviderID: invalid GUID \"6E1F3B2A-9C4D-4B7E-8A21-5D0C7F3E9B1\"");
  // The identifiers are worked out before either route starts, so a bad ProviderID is one of the
  // few errors that registration returns instead of falling back. The dump below confirms that the
  // user's Software tree was left untouched.
  EXPECT_EQ(registerShell(*linux, kRoot, logs_.logger(), bad).error().Text(),
            "ProviderID: invalid GUID \"6E1F3B2A-9C4D-4B7E-8A21-5D0C7F3E9B1\"");
  EXPECT_EQ(unregisterShell(*linux, logs_.logger(), bad).Text(),
            "ProviderID: invalid GUID \"6E1F3B2A-9C4D-4B7E-8A21-5D0C7F3E9B1\"");
  EXPECT_THAT(dump(reg::Hive::CurrentUser(), "Software"), IsEmpty()) << "nothing was written";
}

TEST_F(ShellRegistrationTest, WithoutAStorageProviderManagerTheRegistryRouteIsTakenAndUndone) {
  auto linux = pf::NewNoCloudPlatform();
  // Both passes use the same account and so the same CLSID. The second pass expects no icon row,
  // so a DefaultIcon left over from the first would break the exact comparison.
  for (bool icon : {true, false}) {
    SCOPED_TRACE(icon);
    Options opt = testOptions("ana@example.com", icon ? kIcon : "");
    auto ids = currentShellIDs(*linux, opt);
    ASSERT_OK(ids);
    auto route = registerShell(*linux, kRoot, logs_.logger(), opt);
    ASSERT_OK(route);
    EXPECT_EQ(*route, "registry");

    std::vector<std::string> want = userRows(ids->clsid, icon);
    // These two rows follow the class rows because userTree reads the class key, then NameSpace,
    // then the panel.
    want.push_back(std::string(kNameSpace) + ids->clsid + "||sz|Nimbo");
    want.push_back("panel|1");
    EXPECT_THAT(userTree(ids->clsid), ElementsAreArray(want));
    std::string k = machineKey(ids->id);
    std::vector<std::string> machine = {k + "|DisplayNameResource|expand_sz|Nimbo",
                                        k + "|NamespaceCLSID|sz|" + ids->clsid};
    // The icon is the last value of the record's own key, and the UserSyncRoots row comes after it
    // because dumpTree lists values before subkeys.
    if (icon) machine.push_back(k + "|IconResource|expand_sz|" + kIcon);
    machine.push_back(k + "\\UserSyncRoots|" + kSid + "|sz|" + kRoot);
    EXPECT_THAT(dump(reg::Hive::LocalMachine(), k), ElementsAreArray(machine));
    EXPECT_TRUE(
        logs_.Has("StorageProviderSyncRootManager.Register failed; using the registry route"));
    EXPECT_TRUE(logs_.Has("Explorer integration registered"));

    // The second round finds nothing left to remove and must succeed all the same, since missing
    // pieces are no error.
    for (int round = 0; round < 2; ++round) {
      ASSERT_OK(unregisterShell(*linux, logs_.logger(), opt)) << "round " << round;
      EXPECT_THAT(userTree(ids->clsid), IsEmpty());
      EXPECT_THAT(dump(reg::Hive::LocalMachine(), k), IsEmpty());
    }
    EXPECT_FALSE(logs_.Has("StorageProviderSyncRootManager.Unregister failed"))
        << "a missing runtime is no failure to report";
  }
}

TEST_F(ShellRegistrationTest, TheMachineRecordMayBeRefusedWithoutFailingTheRegistration) {
  auto linux = pf::NewNoCloudPlatform();
  // The long account has 238 + 12 = 250 characters. With the 12 of "Nimbo Zovaz!" in front the key
  // name already reaches 262, before the SID is counted, so creating the machine record fails even
  // though writing is allowed.
  struct Case {
    std::string name;
    std::string account;
    bool denied;
    std::string warning;
  } cases[] = {
      {"no rights", "ana@example.com", true,
       "cannot write the SyncRootManager registration (needs the installer); the Explorer entry "
       "still works"},
      // The record's key name would pass the registry's 255 characters.
      {"a long account", std::string(238, 'a') + "@example.com", false,
       "SyncRootManager registration failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case, so a warning logged by the previous case cannot satisfy this
    // one.
    logging::Capture logs;
    Options opt = testOptions(c.account);
    auto ids = currentShellIDs(*linux, opt);
    ASSERT_OK(ids);
    ASSERT_OK(reg::SetMachineWritesDenied(c.denied));
    auto route = registerShell(*linux, kRoot, logs.logger(), opt);
    ASSERT_OK(route);
    EXPECT_EQ(*route, "registry");
    EXPECT_TRUE(logs.Has(c.warning)) << testing::PrintToString(logs.Lines());
    EXPECT_THAT(userTree(ids->clsid), testing::SizeIs(12)) << "the user's part is all there";
    // The machine part must leave nothing behind when it fails, not even a partly written record.
    EXPECT_THAT(dump(reg::Hive::LocalMachine(), std::string(kSyncRootManagerKey)), IsEmpty());
    // Runs while the denial is still in force in the first case, so removal has to cope with it as
    // well. The switch is turned back only afterwards, before the next case registers.
    ASSERT_OK(unregisterShell(*linux, logs.logger(), opt));
    ASSERT_OK(reg::SetMachineWritesDenied(false));
    EXPECT_THAT(userTree(ids->clsid), IsEmpty());
  }

  // A record the installer wrote stays when the user may not remove it.
  Options opt = testOptions();
  auto ids = currentShellIDs(*linux, opt);
  ASSERT_OK(registerShell(*linux, kRoot, logs_.logger(), opt));
  // Writing is denied only after registration has succeeded, so a complete machine record exists
  // that the user then cannot delete. Unregistering still returns success and only logs a warning.
  ASSERT_OK(reg::SetMachineWritesDenied(true));
  EXPECT_OK(unregisterShell(*linux, logs_.logger(), opt));
  ASSERT_OK(reg::SetMachineWritesDenied(false));
  EXPECT_TRUE(logs_.Has("cannot remove the SyncRootManager registration (needs the uninstaller)"));
  // The four values are DisplayNameResource, NamespaceCLSID, IconResource and the root under
  // UserSyncRoots. The user's part is removed regardless.
  EXPECT_THAT(dump(reg::Hive::LocalMachine(), machineKey(ids->id)), testing::SizeIs(4));
  EXPECT_THAT(userTree(ids->clsid), IsEmpty());
}

class WinrtRouteTest : public ShellRegistrationTest {
 protected:
  // The order matters: the platform root comes first, then the simulator, then the manager built
  // on it, and last the runtime, which takes both.
  void SetUp() override {
    ShellRegistrationTest::SetUp();
    sim_.emplace(pf::SimOptions{.stateDir = tmp_.file("cf"), .clock = &clock_, .userSid = kSid});
    manager_.emplace(*sim_);
    runtime_.emplace(*sim_, *manager_);
  }
  int notifications() {
    int n = 0;
    // Compares the whole recorded call, arguments included, and adds 1 for each match. A
    // notification with other arguments is not counted.
    for (const std::string& c : sim_->CfCalls()) n += c == "SHChangeNotify 0x08000000 0";
    return n;
  }

 public:
  // These members are public because the failure table's lambdas reach them through a
  // WinrtRouteTest reference, which protected access would not allow. clock_ must stay ahead of
  // sim_: the simulator is given its address, and reverse destruction keeps the clock alive
  // longer.
  testkit::FakeClock clock_{testkit::FakeClock::Mode::kRecord};
  std::optional<pf::SimPlatform> sim_;
  std::optional<fakeSyncRootManager> manager_;
  std::optional<fakeShellRuntime> runtime_;
};

TEST_F(WinrtRouteTest, TheDescriptionCarriesEveryPropertyInOrderAndReplacesAnOldRegistryEntry) {
  Options opt = testOptions();
  auto ids = currentShellIDs(*sim_, opt);
  ASSERT_OK(ids);
  // An earlier start that took the registry route.
  ASSERT_OK(
      registerShellRegistry(*sim_, kRoot, ids->sid, ids->id, ids->clsid, logs_.logger(), opt));
  ASSERT_THAT(userTree(ids->clsid), testing::SizeIs(12));

  auto route = registerShell(*sim_, kRoot, logs_.logger(), opt);
  ASSERT_OK(route);
  EXPECT_EQ(*route, "StorageProviderSyncRootManager");
  using Set = fakeShellRuntime::Set;
  // The outer ElementsAre demands exactly one registration, the inner one every setter call in
  // this order. ProviderId sits on the second interface at slot 7, the same number as kInfoId, so
  // the fake records it as -7 to keep the two apart.
  EXPECT_THAT(runtime_->Registered(),
              ElementsAre(ElementsAre(
                  Set{kInfoId, "s:" + ids->id}, Set{kInfoDisplayName, "s:Nimbo"},
                  Set{kInfoIcon, "s:" + kIcon}, Set{kInfoVersion, "s:3.2.3"},
                  Set{kInfoHydrationPolicy, "w:0x1"}, Set{kInfoHydrationModifier, "w:0x0"},
                  Set{kInfoPopulationPolicy, "w:0x2"}, Set{kInfoInSyncPolicy, "w:0x80000100"},
                  Set{kInfoHardlinkPolicy, "w:0x0"}, Set{kInfoShowSiblingsAsGroup, "w:0x0"},
                  Set{kInfoAllowPinning, "w:0x1"},
                  Set{-kInfo2ProviderId, "guid:{6E1F3B2A-9C4D-4B7E-8A21-5D0C7F3E9B14}"},
                  Set{kInfoContext, "buffer:davevizida:ana@example.com"},
                  Set{kInfoPath, "folder:" + kRoot})));
  EXPECT_THAT(userTree(ids->clsid), IsEmpty()) << "the registry route's entry went";
  // The simulator's call list spans the whole test, including the registerShellRegistry call
  // above, hence a lower bound and not an exact count.
  EXPECT_GE(notifications(), 1);
  // Windows' own record is what the clean-up of other users reads.
  auto regs = UserRegistrations("Nimbo Zovaz", kSid);
  ASSERT_OK(regs);
  // The CLSID comes from the manager's own record and differs from ids->clsid: its version digit
  // is 4, while navPaneCLSID yields 5.
  EXPECT_THAT(*regs, ElementsAre(UserRegistration{ids->id, kRoot,
                                                  "{5A1B0C2D-0000-4000-8000-000000000001}"}));

  ASSERT_OK(unregisterShell(*sim_, logs_.logger(), opt));
  EXPECT_THAT(manager_->Unregistered(), ElementsAre(ids->id));
  EXPECT_THAT(dump(reg::Hive::LocalMachine(), std::string(kSyncRootManagerKey)), IsEmpty());
}

TEST_F(WinrtRouteTest, OptionalPropertiesAreLeftOutAndTheIconFallsBackToTheProgram) {
  Options opt = testOptions("ana@example.com", "");
  runtime_->DropProviderIdInterface();
  // Calls the Windows Runtime step directly, without registerShell around it. An error would
  // surface here instead of being hidden by the fallback, and the context can be passed empty.
  ASSERT_OK(winrtRegister(*sim_, kRoot, "id", "", opt));
  std::vector<fakeShellRuntime::Set> sets = runtime_->Registered().at(0);
  for (const auto& s : sets) {
    EXPECT_NE(s.slot, -kInfo2ProviderId) << "no ProviderId without its interface";
    EXPECT_NE(s.slot, kInfoContext) << "no empty context";
  }
  EXPECT_EQ(runtime_->BuffersMade(), 0);
  ASSERT_GE(sets.size(), 3u);
  // Index 2 is the icon, after Id and DisplayName. With no IconPath the running program's own path
  // is used, followed by ",0".
  EXPECT_THAT(sets[2].value, testing::EndsWith("winsync_test,0"));
}

TEST_F(WinrtRouteTest, EveryWinRTFailureFallsBackToTheRegistryRoute) {
  // Three cases fail while looking up the folder and share this start, which names the path so
  // that the log tells which folder was meant.
  const std::string folderStep = "StorageFolder.GetFolderFromPathAsync(" + kRoot + "): ";
  struct Case {
    std::string name;
    std::function<void(WinrtRouteTest&)> arrange;
    std::string want;  // the start of the warning's error
  } cases[] = {
      {"no manager",
       [](WinrtRouteTest& t) {
         // The manager's activation factory is the first one requested, so failing the next
         // request stops registration before any description is built.
         t.sim_->FailNext("RoGetActivationFactory", pf::REGDB_E_CLASSNOTREG);
       },
       "windows runtime unavailable: activation factory "
       "Windows.Storage.Provider.StorageProviderSyncRootManager: Class not registered"},
      {"not supported", [](WinrtRouteTest& t) { t.manager_->SetSupported(false); },
       "windows runtime unavailable: StorageProviderSyncRootManager not supported"},
      {"no description class",
       [](WinrtRouteTest& t) { t.sim_->FailNext("RoActivateInstance", pf::REGDB_E_CLASSNOTREG); },
       "windows runtime unavailable: activate "
       "Windows.Storage.Provider.StorageProviderSyncRootInfo"},
      {"Id", [](WinrtRouteTest& t) { t.runtime_->FailSlot(kInfoId, pf::E_INVALIDARG); },
       "sync root info Id: "},
      {"AllowPinning",
       [](WinrtRouteTest& t) { t.runtime_->FailSlot(kInfoAllowPinning, pf::E_FAIL); },
       "sync root info AllowPinning: Unspecified error (HRESULT 0x80004005)"},
      {"ProviderId", [](WinrtRouteTest& t) { t.runtime_->FailSlot(-kInfo2ProviderId, pf::E_FAIL); },
       "sync root info ProviderId: "},
      {"buffer", [](WinrtRouteTest& t) { t.runtime_->FailBuffer(pf::E_FAIL); },
       "sync root info Context: "},
      {"Context", [](WinrtRouteTest& t) { t.runtime_->FailSlot(kInfoContext, pf::E_FAIL); },
       "sync root info Context: "},
      {"folder call",
       [](WinrtRouteTest& t) { t.runtime_->SetFolderLookup(fakeShellRuntime::Folder::kCallFails); },
       folderStep + "The system cannot find the path specified. (HRESULT 0x80070003)"},
      {"folder operation",
       [](WinrtRouteTest& t) {
         // Here the lookup call returns an operation and that operation fails. The error must read
         // the same as when the call itself fails.
         t.runtime_->SetFolderLookup(fakeShellRuntime::Folder::kOperationFails);
       },
       folderStep + "The system cannot find the path specified. (HRESULT 0x80070003)"},
      {"folder never found",
       [](WinrtRouteTest& t) {
         // An operation that never finishes must end in a timeout error, so that registration goes
         // on to the registry route instead of hanging.
         t.runtime_->SetFolderLookup(fakeShellRuntime::Folder::kNeverCompletes);
       },
       folderStep + "winrt: operation timed out after 30s"},
      {"Path", [](WinrtRouteTest& t) { t.runtime_->FailSlot(kInfoPath, pf::E_FAIL); },
       "sync root info Path: "},
      {"Register", [](WinrtRouteTest& t) { t.runtime_->FailRegister(pf::E_FAIL); },
       "StorageProviderSyncRootManager.Register: Unspecified error (HRESULT 0x80004005)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds the simulator, manager and runtime, so a failure arranged for one case does not
    // carry over to the next. This has to happen before arrange, which sets its failure on the new
    // objects.
    TearDown();
    SetUp();
    logging::Capture logs;
    c.arrange(*this);
    Options opt = testOptions();
    auto ids = currentShellIDs(*sim_, opt);
    ASSERT_OK(ids);
    auto route = registerShell(*sim_, kRoot, logs.logger(), opt);
    ASSERT_OK(route);
    EXPECT_EQ(*route, "registry");
    std::vector<std::string> lines = logs.Lines();
    // The next checks read lines[0], so an empty log has to stop the test here. The fallback
    // warning must be the first line, ahead of anything the registry route logs.
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines[0], HasSubstr("StorageProviderSyncRootManager.Register failed; using the "
                                    "registry route"));
    // The log quotes the error, doubling its backslashes.
    std::string quoted;
    for (char ch : c.want) quoted += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
    EXPECT_THAT(lines[0], HasSubstr(quoted));
    EXPECT_THAT(userTree(ids->clsid), testing::SizeIs(12));
    // Even when only the final Register call fails, after the whole description was filled in, the
    // runtime must hold no registration. The registry entry is then the only one.
    EXPECT_THAT(runtime_->Registered(), IsEmpty());
  }
}

TEST_F(WinrtRouteTest, UnregistrationReportsOnlyRealWinRTFailures) {
  // warned concerns the log alone: unregisterShell returns success in each case. Codes that say
  // there was nothing to unregister stay silent, among them 0x80070002, which wraps Win32 error 2,
  // file not found.
  struct Case {
    pf::HRESULT hr;
    bool warned;
  } cases[] = {
      {0x80070490, false},  // element not found
      {0x80070195, false},  // not a cloud sync root
      {0x80070186, false},  // not under a cloud sync root
      {0x80070002, false}, {pf::E_FAIL, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hr);
    logging::Capture logs;
    manager_->FailUnregister(c.hr);
    EXPECT_OK(unregisterShell(*sim_, logs.logger(), testOptions()));
    EXPECT_EQ(logs.Has("StorageProviderSyncRootManager.Unregister failed"), c.warned);
  }
}

// Other users' registrations ------------------------------------------------

class UserRegistrationsTest : public ShellRegistrationTest {
 protected:
  // Writes a machine record as an installer or Windows would leave it. An absent clsid or root
  // leaves out that value or the whole UserSyncRoots subkey, which gives an incomplete record. The
  // root is stored under the SID as value name.
  void record(const std::string& name, std::optional<std::string> clsid,
              std::optional<std::string> root, const std::string& sid = kSid) {
    auto k = reg::Key::Create(reg::Hive::LocalMachine(), machineKey(name));
    // A failed ASSERT leaves only this helper, not the test that called it, which then goes on
    // without the record.
    ASSERT_OK(k);
    if (clsid) {
      ASSERT_OK(k->SetString("NamespaceCLSID", *clsid));
    }
    if (root) {
      auto r = reg::Key::Create(reg::Hive::LocalMachine(), machineKey(name) + "\\UserSyncRoots");
      ASSERT_OK(r->SetString(sid, *root));
    }
  }
};

TEST_F(UserRegistrationsTest, ListsTheUsersRecordsOfTheProviderOnly) {
  auto none = UserRegistrations("Nimbo Zovaz", kSid);
  ASSERT_OK(none);
  EXPECT_THAT(*none, IsEmpty()) << "no SyncRootManager key at all";

  record("Nimbo Zovaz!" + kSid + "!ana@example.com", "{A}", "C:\\a");
  // The whole name is in upper case, so the match on provider and SID has to ignore case, while
  // the listing returns the name as stored.
  record(base::ToUpper("nimbo zovaz!" + kSid + "!bo@example.com"), "{B}", "C:\\b");
  // This SID is kSid with a 0 added, so a plain prefix test would accept it. The match has to
  // include the "!" that closes the SID.
  record("Nimbo Zovaz!" + kSid + "0!ana@example.com", "{C}", "C:\\c", kSid + "0");
  record("Other!" + kSid + "!ana@example.com", "{D}", "C:\\d");
  // A record with neither CLSID nor root is still listed, with empty strings, so that
  // RemoveUserRegistrations can delete it too.
  record("Nimbo Zovaz!" + kSid + "!unreadable", std::nullopt, std::nullopt);

  auto regs = UserRegistrations("Nimbo Zovaz", kSid);
  ASSERT_OK(regs);
  EXPECT_THAT(
      *regs,
      ElementsAre(UserRegistration{"Nimbo Zovaz!" + kSid + "!ana@example.com", "C:\\a", "{A}"},
                  UserRegistration{base::ToUpper("nimbo zovaz!" + kSid + "!bo@example.com"),
                                   "C:\\b", "{B}"},
                  UserRegistration{"Nimbo Zovaz!" + kSid + "!unreadable", "", ""}));

  ASSERT_OK(RemoveUserRegistrations("Nimbo Zovaz", kSid));
  EXPECT_THAT(*UserRegistrations("Nimbo Zovaz", kSid), IsEmpty());
  // Reads the key names directly instead of through UserRegistrations, which would not show the
  // records of the other SID and the other provider.
  auto left = reg::Key::Open(reg::Hive::LocalMachine(), kSyncRootManagerKey)->SubKeyNames();
  EXPECT_THAT(*left, ElementsAre("Nimbo Zovaz!" + kSid + "0!ana@example.com",
                                 "Other!" + kSid + "!ana@example.com"));
  EXPECT_OK(RemoveUserRegistrations("Nimbo Zovaz", kSid)) << "a second run does nothing";
}

TEST_F(UserRegistrationsTest, RemoveUserShellTakesOnlyRealCLSIDsFromTheUsersHives) {
  auto linux = pf::NewNoCloudPlatform();
  Options ana = testOptions(), bo = testOptions("bo@example.com");
  auto a = currentShellIDs(*linux, ana);
  auto b = currentShellIDs(*linux, bo);
  ASSERT_OK(registerShell(*linux, kRoot, logs_.logger(), ana));
  // The two accounts hash to different CLSIDs, so two complete entries stand side by side in one
  // user's tree.
  ASSERT_OK(registerShell(*linux, kRoot, logs_.logger(), bo));
  // Another program's entry beside ours, which no value may take along.
  ASSERT_OK(reg::Key::Create(reg::Hive::CurrentUser(), "Software\\Classes\\CLSID\\{OTHER}")
                ->SetString("", "theirs"));

  // Each string would become part of a key path. An empty one would name the CLSID key itself and
  // take every class below it, so whatever does not parse as a GUID has to be skipped without an
  // error. The last one is a real CLSID in lower case and must still remove its entry.
  ASSERT_OK(RemoveUserShell(kSid, kSid + "_Classes",
                            {"", "\\", "..\\..", "{OTHER}", "not a guid", base::ToLower(a->clsid)}));
  EXPECT_THAT(userTree(a->clsid), IsEmpty());
  EXPECT_THAT(userTree(b->clsid), testing::SizeIs(12)) << "only the CLSIDs given";
  EXPECT_TRUE(reg::Key::Open(reg::Hive::CurrentUser(), "Software\\Classes\\CLSID\\{OTHER}"));

  // The first entry is already gone by now, so this also shows that a CLSID with nothing behind it
  // does not stop the removal of the others.
  ASSERT_OK(RemoveUserShell(kSid, kSid + "_Classes", {b->clsid, a->clsid}));
  EXPECT_THAT(userTree(b->clsid), IsEmpty());
  EXPECT_OK(RemoveUserShell(kSid, kSid + "_Classes", {}));
  EXPECT_TRUE(reg::Key::Open(reg::Hive::CurrentUser(), "Software\\Classes\\CLSID\\{OTHER}"));
}

}  // namespace
}  // namespace davevizida::winsync
