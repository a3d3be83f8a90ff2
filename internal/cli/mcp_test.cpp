// "davevizida mcp" as an AI assistant's host meets it: the protocol SDK's
// own client starts the command (through its test host) and calls every
// tool, against the local Swift through Debian's rclone.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/autostart/autostart.h"
#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/cli/testing/program.h"
#include "internal/cli/testing/sdk_client.h"
#include "internal/config/settings.h"
#include "internal/ipc/ipc.h"
#include "internal/paths/paths.h"
#include "internal/platform/root.h"
#include "internal/rclone/client.h"
#include "internal/rclone/testing/debian_rclone.h"
#include "internal/testkit/fakerclone/fake_rclone.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/scoped_env.h"
#include "internal/testkit/swift/swift_env.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::cli {
namespace {

namespace fs = std::filesystem;
namespace swift = testkit::swift;
using base::Json;
using testing::SdkClient;

// Reads in binary, so NUL and non-text bytes arrive unchanged. A file that cannot be opened gives
// an empty string, not an error. processesMentioning relies on that when a process exits between
// the listing of /proc and the read of its cmdline.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed when the
// statement ends, and the file is complete before the next line starts a tool call that reads it.
// Opening follows a symbolic link, so a test that wants a plain file must remove a link in that
// place first.
void spit(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The processes whose command line mentions text.
std::vector<int> processesMentioning(const std::string& text) {
  std::vector<int> pids;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    // Process folders in /proc have names made of digits alone. Skipping names such as "self" also
    // keeps std::stoi below from throwing.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = slurp(e.path() / "cmdline");
    // The kernel separates the arguments in cmdline with NUL bytes. With spaces in their place,
    // the text can be found even where it spans two arguments, and a failure message stays
    // readable.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(text) != std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code form turns a folder that does not exist into an empty range instead of an
  // exception, so a cache folder that was not created counts as holding nothing. The sort that
  // follows is needed because directory order is unspecified.
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The structured answer of a successful call (with its text content checked
// to hold the same JSON), or a failure that shows the call.
Json answerOf(const Json& result) {
  EXPECT_FALSE(result.value("isError", false)) << result.dump();
  EXPECT_TRUE(result.contains("structuredContent")) << result.dump();
  // The expectations above do not stop the test, so a result without structured content must leave
  // here before it is indexed. The null Json returned makes the caller's own comparison fail as
  // well.
  if (!result.contains("structuredContent")) return Json();
  EXPECT_EQ(base::ParseJson(result["content"][0]["text"].get<std::string>()).value_or(Json()),
            result["structuredContent"]);
  return result["structuredContent"];
}

// The text of a tool error; "(no tool error)" and the answer otherwise.
std::string toolError(const Json& result) {
  // A result that is not a tool error comes back with a prefix that matches no expected message,
  // so the caller's EXPECT_EQ fails and prints the whole unexpected answer.
  if (!result.value("isError", false)) return "(no tool error) " + result.dump();
  return result["content"][0]["text"];
}

// Gives each test its own home, platform root and temporary folder, with a leased Swift user
// behind them. The usual path is SignIn to save the account, Put to fill the store directly,
// Connect to start the command, then Close and ExpectNothingLeft. SignIn has to precede Connect,
// because the command refuses to start without an account. What the command did in the store is
// checked through direct_, which does not pass through the command.
class MCPCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    DZ_REQUIRE_SWIFT();
    DZ_REQUIRE_DEBIAN_RCLONE();
    DZ_REQUIRE_SDK_CLIENT();
    auto lease = swift::AcquireUser();
    ASSERT_TRUE(lease) << lease.error().Text();
    lease_.emplace(std::move(*lease));
    home_ = tmp_.file("home");
    fs::create_directories(tmp_.file("tmp"));
    fs::create_directories(tmp_.file("user"));
    shim_ = rclone::testing::WriteDebianShim(tmp_.path());
    // These variables reach the command through SdkClient, so a change to env_ has to come before
    // the client is constructed. NIMBOGO_HOME and the platform root are the same places SignIn
    // writes to, and TMPDIR is a folder of its own so that leftovers can be seen there.
    env_ = {{"NIMBOGO_HOME", home_},      {"DAVEVIZIDA_PLATFORM_ROOT", tmp_.file("platform")},
            {"NIMBOGO_RCLONE", shim_},    {"DZ_SWIFT_AUTH_URL", swift::GetEnv()->authURL},
            {"TMPDIR", tmp_.file("tmp")}, {"HOME", tmp_.file("user")}};
    auto direct = swift::Direct::SignIn(user());
    ASSERT_TRUE(direct) << direct.error().Text();
    direct_.emplace(std::move(*direct));
    ASSERT_OK(direct_->CreateContainer(user().email));
    // A random part per test keeps its objects apart from whatever else the user's container
    // holds. The listings below can then be compared entry by entry, as they start at this prefix
    // and not at the root.
    prefix_ = "mcp-" + base::RandomHex(6).value_or("x");
  }

  const swift::User& user() const { return lease_->user(); }
  paths::Dirs dirs() const { return paths::Under(home_); }

  // Saves the account as `davevizida login` would, checked against the store.
  void SignIn() {
    // The agent runs inside the test process here, so the home and platform root that the command
    // gets from env_ must be set in this process too. The scoped objects put them back on return.
    // An ASSERT that fails in this helper ends the helper, not the test that called it.
    testkit::ScopedEnv home("NIMBOGO_HOME", home_);
    platform::ScopedRoot root(tmp_.file("platform"));
    agent::Deps deps;
    deps.AuthURL = swift::GetEnv()->authURL;
    deps.Autostart = std::make_shared<autostart::Noop>();
    auto a = agent::Agent::New(dirs(), {}, deps);
    ASSERT_TRUE(a) << a.error().Text();
    ASSERT_OK((*a)->SaveLogin(base::Context(), user().email, user().password, ""));
  }

  // Writes straight to Swift under the test's prefix, in the container named after the user's
  // email. The body is a std::string with its own length, so it may contain NUL bytes.
  void Put(const std::string& name, const std::string& body,
           const std::string& type = "text/plain") {
    ASSERT_OK(
        direct_->PutObject(user().email, prefix_ + "/" + name, body, {{"Content-Type", type}}));
  }

  // Starts the command with the given extra arguments and records the process id the client
  // reports. A failed connection is recorded as a test failure, but the client is still returned
  // and pid_ becomes 0, so a test that uses pid_ must check it first.
  std::unique_ptr<SdkClient> Connect(std::vector<std::string> args = {}) {
    auto c = std::make_unique<SdkClient>(env_);
    Json connected = c->Connect(args);
    EXPECT_TRUE(connected.value("ok", false)) << connected.dump();
    pid_ = connected.value("pid", 0);
    return c;
  }

  // Nothing of the server is left: no rclone of this home, no temporary
  // folder, no private cache folder.
  void ExpectNothingLeft() {
    // Processes may need a moment to go after the connection closes, so this polls up to 500 times
    // with 10 ms between, about 5 seconds. Call it after Close or after the process has ended,
    // since a live server mentions the home and would use up the whole wait.
    for (int i = 0; i < 500 && !processesMentioning(home_).empty(); ++i) ::usleep(10000);
    EXPECT_THAT(processesMentioning(home_), ::testing::IsEmpty());
    EXPECT_THAT(namesIn(tmp_.file("tmp")), ::testing::IsEmpty());
    for (const std::string& name : namesIn(dirs().Cache))
      EXPECT_FALSE(name.starts_with("mcp-")) << name;
  }

  // The path of a test object as the tools see it: P() is the prefix itself and P("Docs") is the
  // prefix, a slash and "Docs".
  std::string P(const std::string& rest = "") const {
    return rest.empty() ? prefix_ : prefix_ + "/" + rest;
  }

  // Members are destroyed in reverse order: the direct Swift session goes before the lease on its
  // user, and the temporary folder goes last.
  testkit::TempDir tmp_;
  std::optional<swift::UserLease> lease_;
  std::optional<swift::Direct> direct_;
  std::string home_, shim_, prefix_;
  std::map<std::string, std::string> env_;
  int pid_ = 0;
};

TEST_F(MCPCommand, ConnectsAndOffersSixToolsOrEightWithWriting) {
  SignIn();
  auto reader = Connect();
  Json info = reader->Do({{"op", "list"}});
  std::vector<std::string> names;
  for (const Json& t : info["tools"]) names.push_back(t["name"]);
  // ElementsAre fixes the order as well as the names, and the absence of the two write tools.
  EXPECT_THAT(names, ::testing::ElementsAre("nimbo_status", "nimbo_storage", "nimbo_list",
                                            "nimbo_search", "nimbo_read_text", "nimbo_download"));
  Json closed = reader->Close();
  EXPECT_EQ(closed["exitCode"], 0) << closed.dump();
  // The command has read the saved password to sign in, so its log output must be shown not to
  // repeat it.
  EXPECT_EQ(closed["stderr"].get<std::string>().find(user().password), std::string::npos);
  EXPECT_THAT(closed["stderr"].get<std::string>(),
              ::testing::HasSubstr("Nimbo Zovaz MCP server for " + user().email +
                                   " (write tools: false)\n"));
  ExpectNothingLeft();

  // Built by hand instead of through Connect(), because the answer to the handshake, with its
  // protocol version, server info and instructions, is what the next lines compare.
  auto writer = std::make_unique<SdkClient>(env_);
  Json connected = writer->Connect({"--allow-write"});
  ASSERT_TRUE(connected.value("ok", false)) << connected.dump();
  EXPECT_EQ(connected["protocolVersion"], "2025-11-25");
  EXPECT_EQ(connected["server"],
            Json::parse(R"({"name":"nimbo","title":"Nimbo Cloud Storage","version":"3.2.3"})"));
  EXPECT_EQ(connected["capabilities"], Json::parse(R"({"tools":{"listChanged":false}})"));
  EXPECT_EQ(connected["instructions"],
            "Tools for the user's Nimbo cloud storage (https://nimbo.cloud). Paths are relative "
            "to the root of the user's Nimbo storage and use forward slashes, e.g. "
            "\"Photos/2024/beach.jpg\". Use nimbo_list or nimbo_search to find files before "
            "reading them.");
  Json tools = writer->List()["tools"];
  // The loop and the schema checks below index up to tools[7], so a wrong count has to stop the
  // test here.
  ASSERT_EQ(tools.size(), 8u) << tools.dump();
  // The rows follow the order in which the server lists its tools. The write tools come last, so
  // the indexes of the first six are the same with and without --allow-write. Titles and
  // descriptions are compared word for word, so a change of wording in the server needs the same
  // change here.
  struct Row {
    std::string name, title, description, annotations;
  } rows[] = {
      {"nimbo_status", "Nimbo drive status",
       "Show whether Nimbo Zovaz is mounted, where, and whether any files are still uploading.",
       R"({"readOnlyHint":true,"openWorldHint":false})"},
      {"nimbo_storage", "Nimbo storage usage",
       "Report how much Nimbo storage is used and available.",
       R"({"readOnlyHint":true,"openWorldHint":false})"},
      {"nimbo_list", "List Nimbo folder",
       "List files and folders in a Nimbo folder (root if path is empty). Returns at most 1000 "
       "entries.",
       R"({"readOnlyHint":true,"openWorldHint":false})"},
      {"nimbo_search", "Search Nimbo",
       "Find files whose name contains the query (case-insensitive), searching a folder and "
       "everything below it. Returns at most 200 matches.",
       R"({"readOnlyHint":true,"openWorldHint":false})"},
      {"nimbo_read_text", "Read a text file",
       "Read the beginning of a UTF-8 text file stored in Nimbo (default 64 KB, max 1024 KB).",
       R"({"readOnlyHint":true,"openWorldHint":false})"},
      {"nimbo_download", "Download from Nimbo",
       "Copy a file from Nimbo to a folder on this computer. Refuses to overwrite an existing "
       "local file unless overwrite is true.",
       R"({"destructiveHint":false,"openWorldHint":false})"},
      {"nimbo_upload", "Upload to Nimbo",
       "Copy a file from this computer into Nimbo. Refuses to replace an existing Nimbo file "
       "unless overwrite is true.",
       R"({"destructiveHint":false,"idempotentHint":true,"openWorldHint":false})"},
      {"nimbo_mkdir", "Create Nimbo folder", "Create a folder in Nimbo.",
       R"({"destructiveHint":false,"idempotentHint":true,"openWorldHint":false})"},
  };
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(tools[i]["name"], rows[i].name);
    EXPECT_EQ(tools[i]["title"], rows[i].title) << rows[i].name;
    EXPECT_EQ(tools[i]["description"], rows[i].description) << rows[i].name;
    EXPECT_EQ(tools[i]["annotations"], Json::parse(rows[i].annotations)) << rows[i].name;
  }
  // Index 5 is nimbo_download. "overwrite" is absent from "required", so leaving it out is
  // allowed, while additionalProperties false goes with the "unknown argument" refusal tested
  // further down.
  EXPECT_EQ(tools[5]["inputSchema"], Json::parse(R"({"type":"object","properties":{
      "path":{"type":"string","description":"file path inside Nimbo"},
      "local_dir":{"type":"string","description":"absolute path of an existing local folder to save into"},
      "overwrite":{"type":"boolean","description":"replace a local file with the same name"}},
    "required":["path","local_dir"],"additionalProperties":false})"));
  EXPECT_EQ(tools[0]["inputSchema"],
            Json::parse(R"({"type":"object","properties":{},"additionalProperties":false})"));
  // Index 2 is nimbo_list. An entry must have just "path" and "is_folder"; the other keys are left
  // out when there is nothing to say, which expectEntries checks on real answers.
  EXPECT_EQ(tools[2]["outputSchema"], Json::parse(R"({"type":"object","properties":{
      "path":{"type":"string"},
      "entries":{"type":"array","items":{"type":"object","properties":{
          "path":{"type":"string"},"is_folder":{"type":"boolean"},
          "size_bytes":{"type":"integer"},"modified":{"type":"string"},
          "mime_type":{"type":"string"}},
        "required":["path","is_folder"],"additionalProperties":false}},
      "truncated":{"type":"boolean"},"note":{"type":"string"}},
    "required":["path","entries"],"additionalProperties":false})"));
  EXPECT_EQ(writer->Close()["exitCode"], 0);
  ExpectNothingLeft();
}

TEST_F(MCPCommand, ReadsTheStoreThroughRclone) {
  SignIn();
  Put("Docs/notes.txt", "hello notes\n");
  Put("Docs/Reports/q1.txt", "q1");
  // The length is given because the third byte is NUL; built from the literal alone, the string
  // would end after two bytes. The same holds for nul.txt below.
  Put("Photos/beach.jpg", std::string("\xff\xd8\x00\x10", 4), "image/jpeg");
  Put("readme.md", "# Readme");
  Put("empty.txt", "");
  Put("utf8.txt", "h\xc3\xa9llo");
  Put("nul.txt", std::string("a\0b", 3));
  auto c = Connect();

  struct Entry {
    std::string path;
    bool folder;
    int64_t size;
  };
  // Compares a list with the wanted entries, order included. The ASSERT on the size leaves the
  // lambda before the loop can index past the end of a shorter list.
  auto expectEntries = [&](const Json& list, const std::vector<Entry>& want) {
    ASSERT_EQ(list.size(), want.size()) << list.dump();
    // Times are expected in UTC with whole seconds and a final Z, with no fraction or offset,
    // however the store gave them.
    std::regex utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
    for (size_t i = 0; i < want.size(); ++i) {
      const Json& e = list[i];
      EXPECT_EQ(e["path"], want[i].path) << e.dump();
      EXPECT_EQ(e["is_folder"], want[i].folder) << e.dump();
      EXPECT_EQ(e.value("size_bytes", int64_t{0}), want[i].size) << e.dump();
      // The key appears only for a file larger than zero bytes. empty.txt therefore has no
      // "size_bytes" in a listing, and the default of 0 in the line above makes it compare equal
      // to its wanted size. nimbo_read_text differs: it reports "size_bytes":0 for the same file.
      EXPECT_EQ(e.contains("size_bytes"), !want[i].folder && want[i].size > 0) << e.dump();
      if (want[i].folder) {
        EXPECT_FALSE(e.contains("modified")) << e.dump();
      } else {
        EXPECT_TRUE(std::regex_match(e.value("modified", std::string()), utc)) << e.dump();
      }
    }
  };

  Json top = answerOf(c->Call("nimbo_list", {{"path", "  \\" + P() + "\\ "}}));
  EXPECT_EQ(top["path"], P());
  EXPECT_FALSE(top.contains("truncated"));
  EXPECT_FALSE(top.contains("note"));
  // Folders come before files, and each group is sorted by name. The two optional keys checked
  // above are absent, not false or empty, when nothing was cut off or added.
  expectEntries(top["entries"], {{P("Docs"), true, 0},
                                 {P("Photos"), true, 0},
                                 {P("empty.txt"), false, 0},
                                 {P("nul.txt"), false, 3},
                                 {P("readme.md"), false, 8},
                                 {P("utf8.txt"), false, 6}});
  // Entry 4 is readme.md, after two folders, empty.txt and nul.txt. Put stored it with its default
  // type, and that stored type is what comes back.
  EXPECT_EQ(top["entries"][4]["mime_type"], "text/plain");

  Json all = answerOf(c->Call("nimbo_list", {{"path", P()}, {"recursive", true}}));
  // Folders from all depths still come first. Sorting ignores case: "Docs/notes.txt" precedes
  // "Docs/Reports/q1.txt", and "Photos/beach.jpg" falls between "nul.txt" and "readme.md". Plain
  // byte order would put the capital letters first in both places.
  expectEntries(all["entries"], {{P("Docs"), true, 0},
                                 {P("Docs/Reports"), true, 0},
                                 {P("Photos"), true, 0},
                                 {P("Docs/notes.txt"), false, 12},
                                 {P("Docs/Reports/q1.txt"), false, 2},
                                 {P("empty.txt"), false, 0},
                                 {P("nul.txt"), false, 3},
                                 {P("Photos/beach.jpg"), false, 4},
                                 {P("readme.md"), false, 8},
                                 {P("utf8.txt"), false, 6}});

  // Names only: "docs" finds the folder, not what is inside it.
  Json docs = answerOf(c->Call("nimbo_search", {{"query", " DOCS "}, {"path", P()}}));
  expectEntries(docs["matches"], {{P("Docs"), true, 0}});
  // The query matches in the middle of the ending and in the other case: "Q1.T" is found in
  // "q1.txt", two folders below the start.
  Json txt = answerOf(c->Call("nimbo_search", {{"query", "Q1.T"}, {"path", P()}}));
  expectEntries(txt["matches"], {{P("Docs/Reports/q1.txt"), false, 2}});
  Json none = answerOf(c->Call("nimbo_search", {{"query", "nothing-like-it"}, {"path", P()}}));
  // No match is a success with an empty array. The key stays, so a caller can go through "matches"
  // without testing for it.
  EXPECT_EQ(none, Json::parse(R"({"matches":[]})"));

  // Pairs of arguments and complete answers. In the raw strings \n stays a backslash and an n,
  // which Json::parse turns into the newline. A limit of 5 returns the first 5 of 12 bytes with
  // "truncated" set, while "size_bytes" still gives the full size. The limits -3 and 5000000 lie
  // outside the documented range, yet are accepted and give the whole small file.
  struct Read {
    Json arguments;
    std::string answer;
  } reads[] = {
      {{{"path", P("Docs/notes.txt")}},
       R"({"path":")" + P("Docs/notes.txt") + R"(","size_bytes":12,"text":"hello notes\n"})"},
      {{{"path", P("Docs/notes.txt")}, {"max_bytes", 5}},
       R"({"path":")" + P("Docs/notes.txt") +
           R"(","size_bytes":12,"text":"hello","truncated":true})"},
      {{{"path", P("Docs/notes.txt")}, {"max_bytes", -3}},
       R"({"path":")" + P("Docs/notes.txt") + R"(","size_bytes":12,"text":"hello notes\n"})"},
      {{{"path", P("Docs/notes.txt")}, {"max_bytes", 5000000}},
       R"({"path":")" + P("Docs/notes.txt") + R"(","size_bytes":12,"text":"hello notes\n"})"},
      // The cut falls inside "é": the half character is dropped.
      {{{"path", P("utf8.txt")}, {"max_bytes", 2}},
       R"({"path":")" + P("utf8.txt") + R"(","size_bytes":6,"text":"h","truncated":true})"},
      {{{"path", P("empty.txt")}},
       R"({"path":")" + P("empty.txt") + R"(","size_bytes":0,"text":""})"},
  };
  for (const Read& r : reads)
    EXPECT_EQ(answerOf(c->Call("nimbo_read_text", r.arguments)), Json::parse(r.answer))
        << r.arguments.dump();

  Json storage = answerOf(c->Call("nimbo_storage", Json::object()));
  // The files above add up to 12 + 2 + 4 + 8 + 0 + 6 + 3 = 35 bytes. The check is a lower bound
  // because the figure covers the account, which may hold more than this test's prefix.
  EXPECT_GE(storage["used_bytes"].get<int64_t>(), 35);
  // No total is reported for this account, so both the total and the free space are left out
  // instead of shown as zero, and the summary ends after the used amount.
  EXPECT_FALSE(storage.contains("total_bytes"));
  EXPECT_FALSE(storage.contains("free_bytes"));
  EXPECT_THAT(storage["summary"].get<std::string>(), ::testing::EndsWith(" used"));

  // No daemon runs in this home, so the tool answers from that fact alone: a normal answer with
  // zero counters and a note, not a tool error.
  EXPECT_EQ(answerOf(c->Call("nimbo_status", Json::object())),
            Json::parse(R"({"app_running":false,"files_uploading":0,"pending_bytes":0,
                "note":"Nimbo Zovaz app is not running; the drive is not mounted."})"));
  EXPECT_EQ(c->Close()["exitCode"], 0);
  ExpectNothingLeft();
}

TEST_F(MCPCommand, RefusesWhatItCannotDoAndKeepsServing) {
  SignIn();
  Put("Docs/notes.txt", "hello notes\n");
  Put("nul.txt", std::string("a\0b", 3));
  // The bytes ff and fe cannot occur in UTF-8, so this file is refused for its encoding, while
  // nul.txt, which is valid UTF-8, is refused for its NUL byte.
  Put("bad.txt", "ok\xff\xfe more");
  fs::create_directories(tmp_.file("dl"));
  spit(tmp_.file("a-file"), "x");
  auto c = Connect();
  // Every case runs on one connection, so a refusal that broke the server would show in the cases
  // after it. The same path can give different texts: "a/../b" is an invalid path to nimbo_list,
  // but to nimbo_read_text it counts as no file path. Argument types are not converted: the string
  // "5" is no integer and the number 1 is no boolean.
  struct Case {
    std::string tool;
    Json arguments;
    std::string error;
  } cases[] = {
      {"nimbo_list", {{"path", "a/../b"}}, "invalid path \"a/../b\""},
      {"nimbo_search", {{"query", "x"}, {"path", ".."}}, "invalid path \"..\""},
      {"nimbo_search", {{"query", " \t "}}, "query must not be empty"},
      {"nimbo_read_text", {{"path", ""}}, "a file path is required"},
      {"nimbo_read_text", {{"path", "a/../b"}}, "a file path is required"},
      {"nimbo_read_text", {{"path", P("Docs")}}, P("Docs") + " is not a file in Nimbo"},
      {"nimbo_read_text",
       {{"path", P("missing.txt")}},
       P("missing.txt") + " is not a file in Nimbo"},
      {"nimbo_read_text",
       {{"path", P("nul.txt")}},
       P("nul.txt") + " is not a text file (use nimbo_download instead)"},
      {"nimbo_read_text",
       {{"path", P("bad.txt")}},
       P("bad.txt") + " is not a text file (use nimbo_download instead)"},
      {"nimbo_read_text",
       {{"path", P("nul.txt")}, {"max_bytes", "5"}},
       "invalid arguments: \"max_bytes\" must be an integer"},
      {"nimbo_list", {{"recursive", 1}}, "invalid arguments: \"recursive\" must be true or false"},
      {"nimbo_list", {{"path", ""}, {"depth", 2}}, "invalid arguments: unknown argument \"depth\""},
      {"nimbo_download",
       {{"path", P("Docs/notes.txt")}, {"local_dir", "dl"}},
       "local_dir must be an absolute path"},
      {"nimbo_download",
       {{"path", P("Docs/notes.txt")}, {"local_dir", tmp_.file("nowhere")}},
       "local folder " + tmp_.file("nowhere") + " does not exist"},
      {"nimbo_download",
       {{"path", P("Docs/notes.txt")}, {"local_dir", tmp_.file("a-file")}},
       "local folder " + tmp_.file("a-file") + " does not exist"},
      {"nimbo_download", {{"path", ""}, {"local_dir", tmp_.file("dl")}}, "a file path is required"},
      {"nimbo_download",
       {{"path", P("Docs")}, {"local_dir", tmp_.file("dl")}},
       P("Docs") + " is not a file in Nimbo"},
      {"nimbo_download",
       {{"path", P("Docs/notes.txt")}},
       "invalid arguments: missing argument \"local_dir\""},
  };
  for (const Case& k : cases)
    EXPECT_EQ(toolError(c->Call(k.tool, k.arguments)), k.error) << k.tool << " " << k.arguments;

  // Without --allow-write the write tools do not exist at all.
  Json upload = c->Call("nimbo_upload", {{"local_path", "/etc/hostname"}, {"path", P("x")}});
  EXPECT_FALSE(upload.value("ok", true)) << upload.dump();
  // The code is JSON-RPC's "invalid params". A tool that is not offered is refused by the protocol
  // and not with an isError result, which is why toolError is not used here.
  EXPECT_EQ(upload["code"], -32602);
  // And the connection is still there.
  EXPECT_EQ(answerOf(c->Call("nimbo_list", {{"path", P()}}))["path"], P());
  EXPECT_EQ(c->Close()["exitCode"], 0);
}

TEST_F(MCPCommand, DownloadsWithoutEverWritingThroughALink) {
  SignIn();
  Put("Docs/notes.txt", "hello notes\n");
  std::string dl = tmp_.file("dl");
  fs::create_directories(dl);
  // A folder reached through a link is a folder.
  fs::create_directory_symlink(dl, tmp_.file("dl-link"));
  auto c = Connect();
  // Fetches the same stored file each time, so the outcome depends on what already stands at
  // notes.txt in the folder, and on overwrite.
  auto get = [&](const std::string& dir, bool overwrite) {
    return c->Call("nimbo_download",
                   {{"path", P("Docs/notes.txt")}, {"local_dir", dir}, {"overwrite", overwrite}});
  };
  // The answer names the path through the link as it was given, not the folder it leads to. The
  // next line finds the file in the real folder.
  EXPECT_EQ(answerOf(get(tmp_.file("dl-link"), false)),
            Json({{"from", P("Docs/notes.txt")},
                  {"to", tmp_.file("dl-link") + "/notes.txt"},
                  {"size_bytes", 12},
                  {"message", "Downloaded 12 B"}}));
  EXPECT_EQ(slurp(dl + "/notes.txt"), "hello notes\n");
  // The file left by the download above is the obstacle here, so these calls depend on their
  // order.
  EXPECT_EQ(toolError(get(dl, false)),
            dl + "/notes.txt already exists; set overwrite to replace it");
  // Different content makes the replacement visible; without it the comparison below would pass
  // even if overwrite did nothing.
  spit(dl + "/notes.txt", "old");
  EXPECT_EQ(answerOf(get(dl, true))["to"], dl + "/notes.txt");
  EXPECT_EQ(slurp(dl + "/notes.txt"), "hello notes\n");

  // A link in the target's place is never written through, overwrite or
  // not, and also when it points nowhere yet.
  std::string elsewhere = tmp_.file("precious"), away = tmp_.file("away");
  fs::create_directories(away);
  spit(elsewhere, "keep me");
  for (const std::string& pointsTo : {elsewhere, tmp_.file("not-yet")}) {
    // fs::remove deletes a link itself and not what it points to. The first round removes the
    // downloaded file and the second removes the link of the first round, which leaves "precious"
    // in place for the check after the loop.
    fs::remove(dl + "/notes.txt");
    fs::create_symlink(pointsTo, dl + "/notes.txt");
    for (bool overwrite : {false, true})
      EXPECT_EQ(toolError(get(dl, overwrite)), dl + "/notes.txt is a symbolic link; not replaced")
          << pointsTo << " " << overwrite;
  }
  EXPECT_EQ(slurp(elsewhere), "keep me");
  // Writing through the dangling link would have created this file, so its absence shows that
  // neither call with that link wrote through it.
  EXPECT_FALSE(fs::exists(tmp_.file("not-yet")));
  EXPECT_EQ(c->Close()["exitCode"], 0);
}

TEST_F(MCPCommand, UploadsAndMakesFoldersWithWriting) {
  SignIn();
  std::string local = tmp_.file("up.txt");
  spit(local, "uploaded!");
  // The folder and the FIFO made next exist but are not regular files. Opening a FIFO to read
  // blocks until a writer appears, so it must be refused before it is opened that way.
  fs::create_directories(tmp_.file("folder"));
  ::mkfifo(tmp_.file("fifo").c_str(), 0600);
  auto c = Connect({"--allow-write"});
  Json done = answerOf(c->Call("nimbo_upload", {{"local_path", local}, {"path", P("new/up.txt")}}));
  EXPECT_EQ(done, Json({{"from", local},
                        {"to", P("new/up.txt")},
                        {"size_bytes", 9},
                        {"message", "Uploaded 9 B"}}));
  // Reads the object back from Swift directly, so the check does not rest on the server's own
  // word. The upload also shows that the folder "new" need not exist beforehand.
  auto stored = direct_->Do("GET", user().email, P("new/up.txt"));
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->body, "uploaded!");
  // The first two cases need the upload above to have happened. "new" is then a folder, and it is
  // refused with the same text as an existing file. The destination " / " has nothing left once
  // spaces and slashes are taken off, so it counts as missing.
  struct Case {
    Json arguments;
    std::string error;
  } cases[] = {
      {{{"local_path", local}, {"path", P("new/up.txt")}},
       P("new/up.txt") + " already exists in Nimbo; set overwrite to replace it"},
      {{{"local_path", local}, {"path", P("new")}},
       P("new") + " already exists in Nimbo; set overwrite to replace it"},
      {{{"local_path", local}, {"path", " / "}}, "a destination path is required"},
      {{{"local_path", local}, {"path", "x/../y"}}, "invalid path \"x/../y\""},
      {{{"local_path", "up.txt"}, {"path", P("y")}}, "local_path must be an absolute path"},
      {{{"local_path", tmp_.file("folder")}, {"path", P("y")}},
       tmp_.file("folder") + " is not a local file"},
      {{{"local_path", tmp_.file("fifo")}, {"path", P("y")}},
       tmp_.file("fifo") + " is not a local file"},
      {{{"local_path", tmp_.file("missing")}, {"path", P("y")}},
       tmp_.file("missing") + " is not a local file"},
  };
  for (const Case& k : cases)
    EXPECT_EQ(toolError(c->Call("nimbo_upload", k.arguments)), k.error) << k.arguments;
  spit(local, "second version");
  // The new text is longer, 14 bytes against 9, so the reported size and the stored body both show
  // that the object was replaced.
  EXPECT_EQ(answerOf(c->Call("nimbo_upload", {{"local_path", local},
                                              {"path", P("new/up.txt")},
                                              {"overwrite", true}}))["size_bytes"],
            14);
  EXPECT_EQ(direct_->Do("GET", user().email, P("new/up.txt"))->body, "second version");

  // A slash at the end is accepted and dropped from the path in the answer.
  EXPECT_EQ(answerOf(c->Call("nimbo_mkdir", {{"path", P("made") + "/"}})),
            Json({{"path", P("made")}}));
  EXPECT_EQ(toolError(c->Call("nimbo_mkdir", {{"path", ""}})), "a folder path is required");
  EXPECT_EQ(toolError(c->Call("nimbo_mkdir", {{"path", "a/../b"}})), "a folder path is required");
  EXPECT_EQ(c->Close()["exitCode"], 0);
  ExpectNothingLeft();
}

TEST_F(MCPCommand, ATerminationSignalStopsItAndLeavesNothingBehind) {
  SignIn();
  auto c = Connect();
  // kill with pid 0 would signal the test's own process group, and 0 is what Connect leaves after
  // a failed start.
  ASSERT_GT(pid_, 0);
  // Shows that the search by home path does find the running processes. Without it,
  // ExpectNothingLeft could succeed because it was looking for the wrong thing.
  ASSERT_THAT(processesMentioning(home_), ::testing::Not(::testing::IsEmpty()));
  ::kill(pid_, SIGTERM);
  // Waits for the process to end by itself; Close would end the session from the client's side,
  // which is the other way out and gives exit code 0. A signal gives 1 and the canceled message.
  Json ended = c->Do({{"op", "wait"}});
  EXPECT_EQ(ended["exitCode"], 1) << ended.dump();
  EXPECT_THAT(ended["stderr"].get<std::string>(),
              ::testing::EndsWith("davevizida: context canceled\n"));
  ExpectNothingLeft();
}

// The command on the fake rclone, for what the real one will not do on
// demand.
class MCPOnFakeRclone : public MCPCommand {
 protected:
  void SetUp() override {
    MCPCommand::SetUp();
    // A skip or a failed ASSERT in the base SetUp returns from that function alone, so it has to
    // be asked about here before the setup goes on.
    if (IsSkipped() || HasFatalFailure()) return;
    // Replaces the Debian shim for the command. The account is still checked against the real
    // Swift by SignIn, so these tests need it too.
    env_["NIMBOGO_RCLONE"] = testkit::FakeRclonePath();
    for (const std::string& e : fake_.Env()) {
      // Splits at the first equals sign, so a value may itself contain one. A name that is already
      // in env_ is overwritten.
      size_t eq = e.find('=');
      env_[e.substr(0, eq)] = e.substr(eq + 1);
    }
  }
  testkit::FakeRclone fake_;
};

TEST_F(MCPOnFakeRclone, AMissingFolderAndAnAnswerTooLargeAreSaidPlainly) {
  SignIn();
  auto c = Connect();
  // A script governs the calls that follow it on the open connection, so one session can go
  // through several failures. A 404 becomes a message naming the folder that was asked for.
  fake_.SetScript(
      {{"routes",
        {{"operations/list", {{"status", 404}, {"body", {{"error", "directory not found"}}}}}}}});
  EXPECT_EQ(toolError(c->Call("nimbo_list", {{"path", "Gone/Away"}})),
            "folder \"Gone/Away\" not found in Nimbo");
  EXPECT_EQ(toolError(c->Call("nimbo_search", {{"query", "x"}, {"path", "Gone"}})),
            "folder \"Gone\" not found in Nimbo");
  // Any failure other than a missing folder or an oversized answer is not interpreted: the 500
  // here comes out as the operation's name followed by rclone's own text.
  fake_.SetScript(
      {{"routes", {{"operations/list", {{"status", 500}, {"body", {{"error", "boom"}}}}}}}});
  EXPECT_EQ(toolError(c->Call("nimbo_list", {{"path", "Docs"}})), "rclone operations/list: boom");

  // A recursive listing of a large account does not fit the remote
  // control's 16 MiB answer.
  std::string big = R"({"list":[)";
  // Adds entries until the text is just past the limit. The last entry, without a comma, then
  // closes it as valid JSON, so its size is the only thing wrong with it.
  while (big.size() <= rclone::kMaxReplyBytes)
    big += R"({"Path":"Photos/a-rather-long-file-name.jpg","Name":"a.jpg","Size":1},)";
  big += R"({"Path":"z","Name":"z"}]})";
  fake_.SetScript({{"routes", {{"operations/list", {{"status", 200}, {"text", big}}}}}});
  // No path was given, so the message names the root as "". The second call below names its
  // folder.
  EXPECT_EQ(toolError(c->Call("nimbo_search", {{"query", "jpg"}})),
            "the folder \"\" is too large to list in one answer; give a smaller path");
  EXPECT_EQ(toolError(c->Call("nimbo_list", {{"path", "Photos"}, {"recursive", true}})),
            "the folder \"Photos\" is too large to list in one answer; give a smaller path");
  EXPECT_EQ(c->Close()["exitCode"], 0);
  ExpectNothingLeft();
}

TEST_F(MCPOnFakeRclone, ACancelledCallEndsAndTheConnectionGoesOn) {
  SignIn();
  auto c = Connect();
  // nimbo_read_text asks for the file's details with operations/stat before reading it, so a hang
  // there holds the call open until it is cancelled. nimbo_status does not need this route.
  fake_.SetScript({{"routes", {{"operations/stat", {{"hang", true}}}}}});
  Json gaveUp = c->Do({{"op", "call"},
                       {"name", "nimbo_read_text"},
                       {"arguments", {{"path", "slow.txt"}}},
                       {"cancelAfterMs", 300}});
  // The default of true makes an answer without "ok" fail the check instead of passing for a
  // cancelled call.
  EXPECT_FALSE(gaveUp.value("ok", true)) << gaveUp.dump();
  // Calls run at once: a slow one does not hold up the others.
  Json both = c->Do({{"op", "calls"},
                     {"calls",
                      {{{"name", "nimbo_read_text"},
                        {"arguments", {{"path", "slow.txt"}}},
                        {"cancelAfterMs", 1500}},
                       {{"name", "nimbo_status"}, {"arguments", Json::object()}}}}});
  ASSERT_EQ(both["results"].size(), 2u) << both.dump();
  EXPECT_FALSE(both["results"][0].value("ok", true));
  // Results keep the order of the calls. Each one wraps the tool's result in "result", so it is
  // unwrapped before answerOf sees it.
  EXPECT_EQ(answerOf(both["results"][1]["result"])["app_running"], false);
  // The client's exit ends the hung calls too.
  EXPECT_EQ(c->Close()["exitCode"], 0);
  ExpectNothingLeft();
}

// A running daemon (on its own fake rclone) beside the command: the status
// it answers, and the drive's folder, whose files the store's listing may
// not show yet.
TEST_F(MCPOnFakeRclone, ConfirmsFilesTheDriveShowsAndTellsTheStatus) {
  SignIn();
  std::string drive = tmp_.file("drive");
  {
    // Saves the mount point in the home that the daemon will read. The block ends the in-process
    // agent and restores the environment before the daemon is started.
    testkit::ScopedEnv home("NIMBOGO_HOME", home_);
    platform::ScopedRoot root(tmp_.file("platform"));
    agent::Deps deps;
    deps.AuthURL = swift::GetEnv()->authURL;
    deps.Autostart = std::make_shared<autostart::Noop>();
    auto a = agent::Agent::New(dirs(), {}, deps);
    ASSERT_TRUE(a) << a.error().Text();
    ASSERT_OK((*a)->UpdateSettings([&](config::Settings& s) { s.MountPoint = drive; }));
  }
  // The daemon gets a fake of its own, so that fake_.Requests below holds the command's requests
  // alone, and a script set on fake_ does not change what the daemon sees.
  testkit::FakeRclone daemonRclone;
  std::map<std::string, std::string> daemonEnv = env_;
  for (const std::string& e : daemonRclone.Env()) {
    size_t eq = e.find('=');
    daemonEnv[e.substr(0, eq)] = e.substr(eq + 1);
  }
  pid_t daemon = ::fork();
  if (daemon == 0) {
    std::vector<std::string> entries;
    for (const auto& [k, v] : daemonEnv) entries.push_back(k + "=" + v);
    // execve replaces the whole environment, so PATH has to be carried over by hand; everything
    // else the daemon gets comes from daemonEnv.
    if (const char* path = std::getenv("PATH")) entries.push_back(std::string("PATH=") + path);
    std::vector<char*> envp;
    // The pointers lead into the strings of entries, so this starts after the last push_back
    // there. A later one could move the strings and leave envp pointing at freed memory.
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string host = testing::HostPath(), arg = "daemon";
    // Standard input, output and error all go to /dev/null, so the daemon does not hold the test's
    // own streams open or write into its output. If execve fails, _exit leaves the child at once
    // without running the test program's destructors or exit handlers.
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    char* argv[] = {host.data(), arg.data(), nullptr};
    ::execve(host.c_str(), argv, envp.data());
    ::_exit(127);
  }
  // Ends and reaps the daemon however the test leaves, a failed ASSERT included. It is declared
  // after daemonRclone and so is destroyed first: the daemon is gone before its fake is.
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      int status;
      ::waitpid(pid, &status, 0);
    }
  } stopDaemon{daemon};
  std::optional<agent::Status> up;
  std::string last = "no answer";
  // Up to 300 tries with 50 ms between them, about 15 seconds besides the calls themselves. The
  // socket may not exist yet, so a failed dial just means another try. The last state seen is kept
  // for the message if the drive does not come up.
  for (int i = 0; i < 300 && !up; ++i) {
    if (auto client = ipc::Dial(dirs().ControlSocket().value_or(""))) {
      if (auto st = (*client)->Status(base::Context())) {
        if (st->State.Up()) up = *st;
        last = st->State.String() + ": " + st->Message;
      }
    }
    if (!up) ::usleep(50000);
  }
  ASSERT_TRUE(up) << "the daemon did not mount: " << last;

  // The listing knows one file, while the lookup gives the same 7-byte item for whatever is asked.
  // An answer with the right path and size 7 therefore took its name from the drive and its
  // details from the lookup.
  fake_.SetScript({{"routes",
                    {{"operations/list",
                      {{"body",
                        {{"list",
                          {{{"Path", "Docs/listed.txt"},
                            {"Name", "listed.txt"},
                            {"Size", 3},
                            {"MimeType", "text/plain"},
                            {"ModTime", "2024-05-01T12:34:56.5+02:00"},
                            {"IsDir", false}}}}}}}},
                     {"operations/stat",
                      {{"body",
                        {{"item",
                          {{"Path", "whatever"},
                           {"Name", "whatever"},
                           {"Size", 7},
                           {"MimeType", "text/plain"},
                           {"ModTime", "2024-05-02T00:00:00Z"},
                           {"IsDir", false}}}}}}}}}});
  fs::create_directories(drive + "/Docs/sub");
  // The files hold one byte, unlike the 3 and 7 bytes the fake reports, so a size taken from the
  // drive's folder would show. The subfolder and the link are there to be passed over.
  for (const char* name : {"listed.txt", "late.txt", "later.txt"})
    spit(drive + "/Docs/" + name, "x");
  fs::create_symlink(drive + "/Docs/late.txt", drive + "/Docs/link.txt");
  auto c = Connect();
  EXPECT_EQ(answerOf(c->Call("nimbo_status", Json::object())),
            Json({{"app_running", true},
                  {"state", "mounted"},
                  {"account", user().email},
                  {"mount_point", up->MountPoint},
                  {"files_uploading", 0},
                  {"pending_bytes", 0}}));
  Json listed = answerOf(c->Call("nimbo_list", {{"path", "Docs"}}));
  // The files found by lookup are sorted in with the listed one, and the note counts them. The
  // listed time 12:34:56.5+02:00 comes out as 10:34:56Z: two hours taken off for the offset, and
  // the half second dropped.
  EXPECT_EQ(listed, Json::parse(R"({"path":"Docs","entries":[
      {"path":"Docs/late.txt","is_folder":false,"size_bytes":7,"modified":"2024-05-02T00:00:00Z","mime_type":"text/plain"},
      {"path":"Docs/later.txt","is_folder":false,"size_bytes":7,"modified":"2024-05-02T00:00:00Z","mime_type":"text/plain"},
      {"path":"Docs/listed.txt","is_folder":false,"size_bytes":3,"modified":"2024-05-01T10:34:56Z","mime_type":"text/plain"}],
    "note":"2 recently stored file(s) not yet in Nimbo's folder listing were found by looking them up directly."})"));
  // Only the files the listing lacked were looked up: no folder, no link.
  std::vector<std::string> looked;
  for (const Json& r : fake_.Requests("operations/stat")) {
    // A recorded body may be JSON text or already parsed, so both forms are accepted.
    Json body = r["body"].is_string() ? Json::parse(r["body"].get<std::string>()) : r["body"];
    looked.push_back(body["remote"]);
  }
  // The order of the lookups is not part of what is promised, so it is taken out before comparing.
  std::sort(looked.begin(), looked.end());
  EXPECT_THAT(looked, ::testing::ElementsAre("Docs/late.txt", "Docs/later.txt"));
  // A recursive listing takes the store's word.
  Json all = answerOf(c->Call("nimbo_list", {{"path", "Docs"}, {"recursive", true}}));
  // The single entry is listed.txt. late.txt and later.txt are still on the drive but are not
  // added, so there is no note either.
  EXPECT_EQ(all["entries"].size(), 1u);
  EXPECT_FALSE(all.contains("note"));
  EXPECT_EQ(c->Close()["exitCode"], 0);
}

TEST(MCPCommandStart, WithoutAnAccountItFailsBeforeStartingRclone) {
  testkit::TempDir tmp;
  std::string marker = tmp.file("rclone-ran");
  std::string fake = tmp.file("rclone");
  spit(fake, "#!/bin/sh\ntouch " + marker + "\necho 'rclone v1.67.0'\n");
  ::chmod(fake.c_str(), 0755);
  testing::Launch launch;
  launch.args = {"mcp", "--allow-write"};
  launch.env = {{"NIMBOGO_HOME", tmp.file("home")},
                {"DAVEVIZIDA_PLATFORM_ROOT", tmp.file("platform")},
                {"NIMBOGO_RCLONE", fake},
                {"TMPDIR", tmp.path()}};
  testing::Outcome got = testing::RunProgram(launch);
  EXPECT_EQ(got.code, 1);
  // Standard output belongs to the protocol, so the reason for the failure must go to standard
  // error alone.
  EXPECT_EQ(got.out, "");
  EXPECT_THAT(got.err, ::testing::EndsWith("davevizida: not signed in; open Nimbo Zovaz and sign "
                                           "in (or run `davevizida login`) first\n"));
  EXPECT_FALSE(fs::exists(marker));
  // TMPDIR is this same folder, so a working folder left behind by the failed start would appear
  // here.
  for (const std::string& name : namesIn(tmp.path()))
    EXPECT_FALSE(name.starts_with("davevizida-mcp-")) << name;
}

TEST(MCPCommandStart, ABadOptionIsAUsageError) {
  testkit::TempDir tmp;
  testing::Launch launch;
  launch.args = {"mcp", "--allow-writes"};
  launch.env = {{"NIMBOGO_HOME", tmp.file("home")}};
  testing::Outcome got = testing::RunProgram(launch);
  // A usage error exits with 2, unlike the 1 of a command that was understood but failed. The near
  // miss "--allow-writes" is not taken for --allow-write, and the message shows it with one dash
  // although two were typed.
  EXPECT_EQ(got.code, 2);
  EXPECT_EQ(got.err,
            "flag provided but not defined: -allow-writes\nUsage of mcp:\n  -allow-write\n    \t"
            "also offer tools that upload files and create folders\n");
}

}  // namespace
}  // namespace davevizida::cli
