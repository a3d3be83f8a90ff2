// The stand-in of the system's schtasks.exe for the clean-up task: "/Create
// /TN <name> /XML <file> [/F]" stores the task's definition, "/Run /TN
// <name>" starts its command at once (detached, as the scheduler does),
// "/Delete /TN <name> /F" removes a task or an empty task folder. Tasks live
// where the scheduler keeps them, in the system folder's "Tasks". It answers
// in schtasks.exe's words and exit codes (0 done, 1 failed).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/text.h"
#include "internal/config/files.h"
#include "internal/platform/machine.h"
#include "internal/platform/process_lifetime.h"
#include "internal/platform/root.h"
#include "internal/platform/win_types.h"

namespace fs = std::filesystem;
namespace base = davevizida::base;
namespace config = davevizida::config;
namespace platform = davevizida::platform;

namespace {

int Fail(std::string_view message) {
  std::printf("ERROR: %.*s\n", static_cast<int>(message.size()), message.data());
  return 1;
}

// The task's file for a name like "\Nimbo Zovaz\Finish uninstall"; empty
// for a name that would leave the task folder.
std::string TaskFile(std::string_view name) {
  base::Result<std::string> system = platform::machine::SystemFolder();
  if (!system) return "";
  fs::path p = fs::path(*system) / "Tasks";
  bool any = false;
  for (const std::string& part : base::Split(name, "\\")) {
    if (part.empty()) continue;
    if (part == "." || part == ".." || part.find('/') != std::string::npos) return "";
    p /= part;
    any = true;
  }
  return any ? p.string() : "";
}

// The text of the first <tag>...</tag> in the document, unescaped.
std::string Element(const std::string& doc, const std::string& tag) {
  size_t open = doc.find("<" + tag + ">");
  if (open == std::string::npos) return "";
  open += tag.size() + 2;
  size_t close = doc.find("</" + tag + ">", open);
  if (close == std::string::npos) return "";
  std::string raw = doc.substr(open, close - open), out;
  for (size_t i = 0; i < raw.size();) {
    bool matched = false;
    for (auto [entity, c] :
         {std::pair{"&amp;", '&'}, std::pair{"&lt;", '<'}, std::pair{"&gt;", '>'},
          std::pair{"&quot;", '"'}, std::pair{"&apos;", '\''}}) {
      std::string_view e = entity;
      if (raw.compare(i, e.size(), e) == 0) {
        out += c;
        i += e.size();
        matched = true;
        break;
      }
    }
    if (!matched) out += raw[i++];
  }
  return out;
}

base::Result<std::string> Decode(const std::string& bytes) {
  if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0xFF ||
      static_cast<unsigned char>(bytes[1]) != 0xFE || bytes.size() % 2 != 0)
    return base::Fail(base::New("The task XML is malformed."));
  std::u16string units;
  for (size_t i = 2; i + 1 < bytes.size(); i += 2)
    units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                   (static_cast<unsigned char>(bytes[i + 1]) << 8));
  return platform::UTF16ToString(units);
}

// Starts the task's command detached from this process, its output on the
// null device; the run is recorded beside the tasks.
int RunTask(const std::string& file, std::string_view name) {
  base::Result<std::string> bytes = config::ReadFile(file);
  if (!bytes) return Fail("The system cannot find the file specified.");
  base::Result<std::string> doc = Decode(*bytes);
  if (!doc) return Fail(doc.error().Text());
  std::string command = Element(*doc, "Command");
  std::vector<std::string> args = platform::SplitCommandLine(Element(*doc, "Arguments"));
  if (command.empty()) return Fail("The task XML is malformed.");
  std::string record = fs::path(file).parent_path().string() + "/.runs";
  if (FILE* f = std::fopen(record.c_str(), "a")) {
    std::fprintf(f, "%s\n", std::string(name).c_str());
    std::fclose(f);
  }
  std::vector<char*> argv{command.data()};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return Fail("The task could not be started.");
  if (pid == 0) {
    setsid();
    if (fork() != 0) _exit(0);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    execv(command.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::printf("SUCCESS: Attempted to run the scheduled task \"%s\".\n",
              fs::path(file).filename().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string op, name, xml;
  bool force = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = base::ToUpper(args[i]);
    if (a == "/CREATE" || a == "/RUN" || a == "/DELETE") {
      op = a;
    } else if (a == "/TN" && i + 1 < args.size()) {
      name = args[++i];
    } else if (a == "/XML" && i + 1 < args.size()) {
      xml = args[++i];
    } else if (a == "/F") {
      force = true;
    } else {
      return Fail("Invalid argument/option - '" + args[i] + "'.");
    }
  }
  std::string file = TaskFile(name);
  if (op.empty() || file.empty()) return Fail("Invalid syntax.");
  std::string leaf = fs::path(file).filename().string();
  if (op == "/CREATE") {
    base::Result<std::string> bytes = config::ReadFile(xml);
    if (!bytes) return Fail("The system cannot find the file specified.");
    if (!Decode(*bytes)) return Fail("The task XML is malformed.");
    struct stat st {};
    if (!force && ::lstat(file.c_str(), &st) == 0)
      return Fail("Cannot create a file when that file already exists.");
    if (base::Error err = config::WriteFileAtomic(file, *bytes, 0600)) return Fail(err.Text());
    std::printf("SUCCESS: The scheduled task \"%s\" has successfully been created.\n",
                leaf.c_str());
    return 0;
  }
  if (op == "/RUN") return RunTask(file, name);
  // /DELETE: a task, or a task folder that holds no task any more.
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return Fail("The system cannot find the file specified.");
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(file, ec))
      if (e.path().filename() != ".runs") return Fail("The directory is not empty.");
    fs::remove(fs::path(file) / ".runs", ec);
    if (::rmdir(file.c_str()) != 0) return Fail("Access is denied.");
  } else if (::unlink(file.c_str()) != 0) {
    return Fail("Access is denied.");
  }
  std::printf("SUCCESS: The scheduled task \"%s\" was successfully deleted.\n", leaf.c_str());
  return 0;
}
