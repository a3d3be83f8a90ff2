/*
 * Checks loading and saving through real files in a temporary folder. Put plants raw text, Load or
 * Save runs on the same path_, and the test then compares the record, the error text or the bytes
 * in the file. Exact texts pin the key order and the omission of empty values. A true err means
 * failure, so EXPECT_FALSE on it expects success.
 */
#include "internal/config/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/base/text.h"
#include "internal/config/files.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::config {
namespace {

namespace fs = std::filesystem;

class SettingsTest : public ::testing::Test {
 protected:
  // The unnamed stream is closed when the statement ends, so the text is in the file before the
  // next Load. Binary mode keeps line ends as given.
  void Put(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string Read(const std::string& p) { return *ReadFile(p); }

  testkit::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  std::string path_ = tmp_.file("settings.json");
};

TEST_F(SettingsTest, MissingFileGivesDefaults) {
  auto [s, err] = Load(path_);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(s, Defaults());
  // Spelled out because the comparison above would still hold if Defaults() itself changed.
  EXPECT_TRUE(s.AutoMount && s.AutoStart && s.AutoUpdate && s.BadgeNotifications);
  EXPECT_EQ(s.UpdateChannel, "stable");
  EXPECT_EQ(s.CacheMaxSize, "10G");
  EXPECT_EQ(s.Transfers, 8);
  EXPECT_EQ(s.Email, "");
}

TEST_F(SettingsTest, SavingTheDefaultsWritesTheAlwaysPresentKeysInOrder) {
  // Seven of the twelve keys appear; the five text fields that are empty by default are left out.
  ASSERT_FALSE(Save(path_, Defaults()));
  EXPECT_EQ(Read(path_),
            "{\n"
            "  \"auto_mount\": true,\n"
            "  \"auto_start\": true,\n"
            "  \"auto_update\": true,\n"
            "  \"update_channel\": \"stable\",\n"
            "  \"cache_max_size\": \"10G\",\n"
            "  \"transfers\": 8,\n"
            "  \"badge_notifications\": true\n"
            "}\n");
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SettingsTest, EveryFieldRoundTripsInFileOrder) {
  // Apart from AutoStart, each field differs from its default, so a key that Load failed to read
  // would show in the final comparison.
  Settings s;
  s.Email = "ana@example.com";
  s.Mode = "native";
  s.MountPoint = "N:";
  s.AutoMount = false;
  s.AutoStart = true;
  s.AutoUpdate = false;
  s.UpdateChannel = "beta";
  s.CacheMaxSize = "25G";
  s.Transfers = 4;
  s.CredentialStore = "file";
  s.APIURL = "https://api.example.test/v2";
  s.BadgeNotifications = false;
  ASSERT_FALSE(Save(path_, s));
  EXPECT_EQ(Read(path_),
            "{\n"
            "  \"email\": \"ana@example.com\",\n"
            "  \"mode\": \"native\",\n"
            "  \"mount_point\": \"N:\",\n"
            "  \"auto_mount\": false,\n"
            "  \"auto_start\": true,\n"
            "  \"auto_update\": false,\n"
            "  \"update_channel\": \"beta\",\n"
            "  \"cache_max_size\": \"25G\",\n"
            "  \"transfers\": 4,\n"
            "  \"credential_store\": \"file\",\n"
            "  \"api_url\": \"https://api.example.test/v2\",\n"
            "  \"badge_notifications\": false\n"
            "}\n");
  auto [back, err] = Load(path_);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(back, s);
}

TEST_F(SettingsTest, LoadFillsAndRepairsValues) {
  struct Case {
    const char* name;
    const char* file;
    Settings want;
  };
  auto with = [](auto edit) {
    Settings s = Defaults();
    edit(s);
    return s;
  };
  // Three ways lead to a default: the key is missing, its value is null, or Load replaces an empty
  // text or a number below 1. A false is none of these, so it stays false.
  const Case cases[] = {
      {"only email", R"({"email":"a@b.c"})", with([](Settings& s) { s.Email = "a@b.c"; })},
      {"false kept", R"({"auto_mount":false})", with([](Settings& s) { s.AutoMount = false; })},
      {"zero transfers", R"({"transfers":0})", Defaults()},
      {"negative transfers", R"({"transfers":-3})", Defaults()},
      {"empty channel", R"({"update_channel":""})", Defaults()},
      {"empty cache size", R"({"cache_max_size":""})", Defaults()},
      {"null keeps default", R"({"auto_start":null,"update_channel":null})", Defaults()},
      {"null document", "null", Defaults()},
      {"unknown keys ignored", R"({"colour":"blue","transfers":3})",
       with([](Settings& s) { s.Transfers = 3; })},
      {"keys in any case", R"({"EMAIL":"x@y.z","Auto_Update":false,"Mode":"native"})",
       with([](Settings& s) {
         s.Email = "x@y.z";
         s.AutoUpdate = false;
         s.Mode = "native";
       })},
      {"later key wins", R"({"email":"first@x","Email":"second@x"})",
       with([](Settings& s) { s.Email = "second@x"; })},
      {"values taken as written", R"({"mode":"weird","credential_store":"vault"})",
       with([](Settings& s) {
         // Load doesn't check these texts against a list, so unknown words come through.
         s.Mode = "weird";
         s.CredentialStore = "vault";
       })},
  };
  for (const Case& c : cases) {
    Put(c.file);
    auto [s, err] = Load(path_);
    EXPECT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(s, c.want) << c.name;
  }
}

TEST_F(SettingsTest, SavedZeroTransfersIsLeftOutAndLoadsAsEight) {
  Settings s = Defaults();
  s.Transfers = 0;
  ASSERT_FALSE(Save(path_, s));
  // Zero counts as empty and is omitted. The 8 below thus comes from the default for a missing key
  // and not from the repair of values below 1.
  EXPECT_EQ(Read(path_).find("transfers"), std::string::npos);
  EXPECT_EQ(Load(path_).value.Transfers, 8);
}

TEST_F(SettingsTest, UnparseableFileGivesFullDefaultsAndTheError) {
  const char* files[] = {
      R"({"email":"kept@not","transfers":"eight"})",  // wrong type
      R"({"email": )",                                // cut short
      "",                                             // empty
      R"(["email"])",                                 // not an object
      R"({"transfers":1.5})",                         // not an integer
  };
  // Each is a decoding error, the empty file included, whereas a missing file is none. In the
  // first case the email is good, yet the full comparison shows that it is not taken over.
  for (const char* file : files) {
    Put(file);
    auto [s, err] = Load(path_);
    ASSERT_TRUE(err) << file;
    EXPECT_TRUE(base::HasPrefix(err.Text(), "parse settings " + path_ + ": ")) << err.Text();
    EXPECT_EQ(s, Defaults()) << file;
    EXPECT_EQ(Read(path_), file) << "a bad file stays as it is";
  }
}

TEST_F(SettingsTest, ReadFailureIsReported) {
  // A folder can be opened for reading, but read on it fails, so the error isn't ErrNotExist and
  // Load must report it.
  fs::create_directories(path_);  // a folder where the file should be
  auto [s, err] = Load(path_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::HasPrefix(err.Text(), "read settings: ")) << err.Text();
  EXPECT_EQ(s, Defaults());
}

TEST_F(SettingsTest, SaveKeepsAnUnparseableFileBeforeReplacingIt) {
  // Well-formed JSON with a wrong type, so Save must judge by decoding into the record and not by
  // syntax alone.
  const std::string broken = R"({"email":"ana@example.com","transfers":"eight"})";
  Put(broken);
  ASSERT_TRUE(Load(path_).err);
  ASSERT_FALSE(Save(path_, Defaults()));
  EXPECT_EQ(Read(path_ + ".broken"), broken);
  EXPECT_FALSE(Load(path_).err);

  // A second broken file does not overwrite the first kept copy.
  Put("{oops");
  // The link to ".broken" fails with EEXIST, so KeepBroken goes on to ".broken-2".
  ASSERT_FALSE(Save(path_, Defaults()));
  EXPECT_EQ(Read(path_ + ".broken"), broken);
  EXPECT_EQ(Read(path_ + ".broken-2"), "{oops");

  // A good file is simply replaced.
  ASSERT_FALSE(Save(path_, Defaults()));
  // The file left by the second save parses, so no further link is made.
  EXPECT_FALSE(fs::exists(path_ + ".broken-3"));
}

}  // namespace
}  // namespace davevizida::config
