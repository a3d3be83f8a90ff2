/*
 * Checks the texts built for the verb and what Register and Unregister leave in a temporary
 * registry that belongs to the user "ana". Values turns a key into a list of strings, so a whole
 * key is compared at once and an absent one reads as "missing". The texts are spelled out in full
 * because the shell, not this program, interprets them.
 */
#include "internal/explorermenu/explorermenu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/registry.h"
#include "internal/platform/root.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::explorermenu {
namespace {

namespace reg = platform::registry;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// root_ is built from tmp_, so tmp_ has to be declared first; it is also destroyed last, after the
// root that lies inside it.
class ExplorerMenuTest : public ::testing::Test {
 protected:
  testkit::TempDir tmp_;
  platform::ScopedRoot root_{tmp_.file("platform"), "ana"};

  // Each value of a key as "name=type:data", or "missing" for no key.
  static std::vector<std::string> Values(std::string_view path) {
    auto key = reg::Key::Open(reg::Hive::CurrentUser(), path);
    if (!key) return {"missing"};
    std::vector<std::string> out;
    std::vector<std::string> names = key->ValueNames().value_or(std::vector<std::string>{});
    for (const std::string& name : names) {
      auto type = key->GetType(name);
      // A key's default value has an empty name, so it appears as "=sz:..." in the list.
      out.push_back(name + "=" + (*type == reg::ValueType::kString ? "sz:" : "other:") +
                    key->GetString(name).value_or("?"));
    }
    return out;
  }
};

TEST_F(ExplorerMenuTest, AppliesToMakesOneTermPerDistinctUsableFolder) {
  // In the case with four entries, the empty one, the blank one and the one with a quote drop out,
  // and "/" becomes "\", which already ends in a backslash and gets no second one. The two
  // spellings of the Nimbo folder yield one term, in the first one's case.
  struct Case {
    std::vector<std::string> folders;
    std::string want;
  } cases[] = {
      {{"Z:"}, R"(System.ItemPathDisplay:~<"Z:\")"},
      {{"C:/Users/ana/Nimbo/ "}, R"(System.ItemPathDisplay:~<"C:\Users\ana\Nimbo\")"},
      {{"C:\\Users\\ana\\Nimbo", "c:/users/ANA/nimbo/"},
       R"(System.ItemPathDisplay:~<"C:\Users\ana\Nimbo\")"},
      {{"Z:\\", "C:\\Nimbo"},
       R"(System.ItemPathDisplay:~<"Z:\" OR System.ItemPathDisplay:~<"C:\Nimbo\")"},
      {{"", "  ", "C:\\a\"b", "/"}, R"(System.ItemPathDisplay:~<"\")"},
      {{}, ""},
      {{"", " ", "C:\\\"quoted\""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.folders));
    EXPECT_EQ(AppliesTo(c.folders), c.want);
  }
}

TEST_F(ExplorerMenuTest, RegisterWritesBothVerbKeysAndUnregisterRemovesThem) {
  const std::string exe = "C:\\Program Files\\Nimbo Zovaz\\davevizida.exe";
  ASSERT_OK(Register(exe, {"Z:", "C:\\Users\\ana\\Nimbo"}));
  const std::string condition =
      R"(System.ItemPathDisplay:~<"Z:\" OR System.ItemPathDisplay:~<"C:\Users\ana\Nimbo\")";
  for (std::string_view k : VerbKeys) {
    SCOPED_TRACE(k);
    // ElementsAre also checks the order, here the order in which Register writes the values.
    EXPECT_THAT(Values(k),
                ElementsAre("MUIVerb=sz:Copy Nimbo link",
                            "Icon=sz:\"C:\\Program Files\\Nimbo Zovaz\\davevizida.exe\",0",
                            "AppliesTo=sz:" + condition));
    EXPECT_THAT(Values(std::string(k) + "\\command"),
                ElementsAre("=sz:\"C:\\Program Files\\Nimbo Zovaz\\davevizida.exe\" share --copy "
                            "--notify \"%1\""));
  }
  // A later call lists only its own folders.
  ASSERT_OK(Register(exe, {"Y:"}));
  // VerbKeys[1] is the key for folders. The second call replaces the condition as a whole; terms
  // of the first call would otherwise keep the verb on folders no longer in use.
  EXPECT_EQ(*reg::Key::Open(reg::Hive::CurrentUser(), VerbKeys[1])->GetString("AppliesTo"),
            R"(System.ItemPathDisplay:~<"Y:\")");

  ASSERT_OK(Unregister());
  for (std::string_view k : VerbKeys) EXPECT_THAT(Values(k), ElementsAre("missing"));
  // The shared parent key must survive, because other programs keep their verbs there; just the
  // verb's own subkey is gone.
  auto shell = reg::Key::Open(reg::Hive::CurrentUser(), "Software\\Classes\\*\\shell");
  ASSERT_TRUE(shell);
  EXPECT_THAT(shell->SubKeyNames().value_or(std::vector<std::string>{"?"}), IsEmpty());
  EXPECT_OK(Unregister()) << "nothing left to remove is no error";
}

TEST_F(ExplorerMenuTest, RegisterWithoutFoldersOrProgramRemovesTheVerb) {
  for (auto [exe, folders] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"C:\\d.exe", {}}, {"C:\\d.exe", {"", "C:\\\"q\""}}, {"", {"Z:"}}}) {
    // Registers the verb first, so that the next call has something to remove and "missing" can't
    // come from an empty registry.
    ASSERT_OK(Register("C:\\d.exe", {"Z:"}));
    ASSERT_OK(Register(exe, folders));
    for (std::string_view k : VerbKeys) EXPECT_THAT(Values(k), ElementsAre("missing"));
  }
}

TEST_F(ExplorerMenuTest, AProgramPathWithAQuoteWritesNothing) {
  base::Error err = Register("C:\\odd\" --evil \".exe", {"Z:"});
  // The path appears escaped in the message: its backslash is doubled and each inner quote gets a
  // backslash. Nothing was registered before, so missing keys mean that the check came before the
  // first write.
  EXPECT_EQ(err.Text(), R"(the program's path "C:\\odd\" --evil \".exe" holds a double quote)");
  for (std::string_view k : VerbKeys) EXPECT_THAT(Values(k), ElementsAre("missing"));
}

TEST_F(ExplorerMenuTest, UnregisterTriesEveryKeyAndNamesEachFailure) {
  ASSERT_OK(Register("C:\\d.exe", {"Z:"}));
  // A subkey the verb never writes keeps its key from being deleted alone.
  for (std::string_view k : VerbKeys)
    ASSERT_TRUE(reg::Key::Create(reg::Hive::CurrentUser(), std::string(k) + "\\extra"));
  // Each verb key still holds "extra" and can't be deleted, which gives one failure per key,
  // joined by a line break. The command subkeys are deleted all the same, so the first failure
  // didn't end the loop.
  base::Error err = Unregister();
  EXPECT_EQ(err.Text(),
            "delete registry key Software\\Classes\\*\\shell\\DavevIzida.CopyLink: permission "
            "denied\ndelete registry key Software\\Classes\\Directory\\shell\\DavevIzida.CopyLink: "
            "permission denied");
  for (std::string_view k : VerbKeys)
    EXPECT_THAT(Values(std::string(k) + "\\command"), ElementsAre("missing"));
}

}  // namespace
}  // namespace davevizida::explorermenu
