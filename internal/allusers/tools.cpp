// The system's tools (reg.exe, schtasks.exe), the clean-up task's
// definition, the signed-in users, and one user's registry clean-up.
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "internal/allusers/internal.h"
#include "internal/autostart/autostart.h"
#include "internal/base/text.h"
#include "internal/config/files.h"
#include "internal/explorermenu/explorermenu.h"
#include "internal/platform/machine.h"
#include "internal/platform/process_lifetime.h"
#include "internal/platform/registry.h"
#include "internal/platform/root.h"
#include "internal/platform/sessions.h"
#include "internal/winnotify/winnotify.h"
#include "internal/winsync/registrations.h"

namespace davevizida::allusers {

namespace fs = std::filesystem;
namespace reg = platform::registry;

namespace {

// Runs a tool of the system folder with the arguments and gives its
// standard output and error together.
base::WithError<std::string> runTool(std::string_view name, const std::vector<std::string>& args) {
  base::Result<std::string> system = platform::machine::SystemFolder();
  // If the system folder cannot be looked up, the usual location is used instead of giving up.
  std::string folder = system ? *system : "C:\\Windows\\System32";
  platform::ChildSpec spec;
  spec.Path = (fs::path(folder) / name).string();
  spec.Args = args;
  // The child gets just these two variables. The platform root is passed on so that the tool works
  // on the same root as this process.
  spec.Env = {"PATH=/usr/bin:/bin", "DAVEVIZIDA_PLATFORM_ROOT=" + platform::Root()};
  spec.CaptureStdout = true;
  spec.MergeStderr = true;
  auto child = platform::StartChild(spec);
  if (!child) return {"", child.error()};
  std::string output;
  char buf[4096];
  for (;;) {
    // The output is read to its end before Wait is called. A tool that fills the pipe would
    // otherwise block on its write while we block on its exit. A read broken off by a signal is
    // repeated.
    ssize_t n = ::read((*child)->StdoutFd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  return {output, (*child)->Wait()};
}

// Works one character at a time, so the ampersand of an inserted entity is not escaped again:
// "a&b" with its quotes becomes &quot;a&amp;b&quot;. An apostrophe is left as it is, which is
// valid in the element text where taskXML puts the result.
std::string escapeXML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

base::Error schtasks(const std::vector<std::string>& args) {
  auto [output, err] = runTool("schtasks.exe", args);
  if (!err) return {};
  // The tool's own output is added because the exit status alone seldom tells the cause. The empty
  // test guards front(), which must not be called on an empty list.
  return base::Wrapf(err, "schtasks {}: {}: {}", args.empty() ? "" : args.front(), err,
                     base::TrimSpace(output));
}

base::Error regExe(const std::vector<std::string>& args) {
  auto [output, err] = runTool("reg.exe", args);
  if (!err) return {};
  return base::Wrapf(err, "{}: {}", err, base::TrimSpace(output));
}

// The text declares itself UTF-16, so it has to go through taskBytes before it is written to a
// file. IgnoreNew keeps a second sign-in from starting another sweep while one is running.
std::string taskXML(std::string_view command, std::string_view arguments,
                    base::Duration logonDelay) {
  // The delay is written in whole seconds, with ties going to the even number: 1500 ms gives PT2S
  // and so does 2500 ms. A negative delay becomes PT0S.
  int64_t delay = std::chrono::round<std::chrono::seconds>(logonDelay).count();
  if (delay < 0) delay = 0;
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
      "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
      "  <RegistrationInfo>\n"
      "    <Author>Nimbo Zovaz</Author>\n"
      "    <Description>Finishes uninstalling Nimbo Zovaz for users who were signed out when it "
      "was uninstalled. It removes itself when done.</Description>\n"
      "  </RegistrationInfo>\n"
      "  <Triggers>\n"
      "    <LogonTrigger>\n"
      "      <Enabled>true</Enabled>\n"
      "      <Delay>PT{}S</Delay>\n"
      "    </LogonTrigger>\n"
      "  </Triggers>\n"
      "  <Principals>\n"
      "    <Principal id=\"Author\">\n"
      "      <UserId>S-1-5-18</UserId>\n"
      "      <RunLevel>HighestAvailable</RunLevel>\n"
      "    </Principal>\n"
      "  </Principals>\n"
      "  <Settings>\n"
      "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
      "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
      "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
      "    <AllowHardTerminate>true</AllowHardTerminate>\n"
      "    <StartWhenAvailable>true</StartWhenAvailable>\n"
      "    <AllowStartOnDemand>true</AllowStartOnDemand>\n"
      "    <Enabled>true</Enabled>\n"
      "    <Hidden>false</Hidden>\n"
      "    <ExecutionTimeLimit>PT1H</ExecutionTimeLimit>\n"
      "    <Priority>7</Priority>\n"
      "  </Settings>\n"
      "  <Actions Context=\"Author\">\n"
      "    <Exec>\n"
      "      <Command>{}</Command>\n"
      "      <Arguments>{}</Arguments>\n"
      "    </Exec>\n"
      "  </Actions>\n"
      "</Task>\n",
      delay, escapeXML(command), escapeXML(arguments));
}

std::string taskBytes(std::string_view xml) {
  std::string out = "\xFF\xFE";
  // The decoder below reads continuation bytes without checking for the end of the text, so it
  // relies on receiving well-formed UTF-8.
  std::string text = base::ToValidUTF8(xml);
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    char32_t r = c;
    size_t n = 1;
    if (c >= 0x80) {
      // The lead byte gives the length of the sequence, and the shifted mask keeps its payload
      // bits: 0x1F for two bytes, 0x0F for three, 0x07 for four. For C3 A9 the lead gives 3, and
      // (3 << 6) | 0x29 is 0xE9, written as E9 00.
      n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      r = c & (0x3F >> (n - 1));
      for (size_t k = 1; k < n; ++k)
        r = (r << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += n;
    // The low byte goes first, as the byte-order mark at the start of the output announces.
    auto unit = [&out](char16_t u) {
      out += static_cast<char>(u & 0xFF);
      out += static_cast<char>(u >> 8);
    };
    // Code points above 0xFFFF do not fit one unit and become a surrogate pair. For 0x1F600 the
    // remainder is 0xF600, whose upper bits give 0xD83D and whose lower ten bits give 0xDE00.
    if (r >= 0x10000) {
      r -= 0x10000;
      unit(static_cast<char16_t>(0xD800 + (r >> 10)));
      unit(static_cast<char16_t>(0xDC00 + (r & 0x3FF)));
    } else {
      unit(static_cast<char16_t>(r));
    }
  }
  return out;
}

// The definition reaches schtasks through a temporary file in dir, which is deleted whether or not
// the registration worked. The folder must therefore exist and be writable.
base::Error registerTask(std::string_view dir, std::string_view command,
                         std::string_view arguments) {
  const std::string file = (fs::path(dir) / "task.xml").string();
  if (base::Error err = config::WriteFileAtomic(
          file, taskBytes(taskXML(command, arguments, std::chrono::seconds(30))), 0600))
    return err;
  // With /F an existing task of this name is replaced, so registering twice is not an error.
  base::Error err = schtasks({"/Create", "/TN", std::string(kTaskName), "/XML", file, "/F"});
  // A failed deletion is reported only when the registration itself succeeded, so the more
  // important error is not hidden. A file that is already gone is no failure.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT && !err)
    err = base::PathErrorFromErrno("remove", file, errno);
  return err;
}

// Session 0 is left out because Windows keeps it for services and nobody signs in there. A failed
// listing gives an empty list, which callers cannot tell from a machine with no sessions.
std::vector<uint32_t> sessions() {
  std::vector<uint32_t> out;
  base::Result<std::vector<platform::sessions::Session>> list = platform::sessions::List();
  if (!list) return out;
  for (const auto& s : *list)
    if (s.ID != 0) out.push_back(s.ID);
  return out;
}

// The set holds each user once, however many sessions they have. Callers must put a SID in upper
// case before looking it up.
std::set<std::string> signedIn() {
  std::set<std::string> out;
  base::Result<std::vector<platform::sessions::Session>> list = platform::sessions::List();
  if (!list) return out;
  for (uint32_t id : sessions()) {
    for (const auto& s : *list) {
      // The session's user, looked up as an account of this computer.
      if (s.ID != id || s.SID.empty()) continue;
      out.insert(base::ToUpper(s.SID));
    }
  }
  return out;
}

// Works on the user's main hive and on their separate classes hive, each named by its root under
// HKEY_USERS. Only a main hive that cannot be loaded ends the work at once. Later errors are
// collected, so the remaining entries are still cleaned and the loaded hives still unloaded.
base::Error cleanRegistry(const Pending& record, const std::vector<std::string>& clsids) {
  const reg::Hive users = reg::Hive::Users();
  std::string userRoot = record.SID;
  std::string classesRoot = record.SID + "_Classes";
  std::vector<std::string> loaded;  // in load order
  if (!reg::Key::Open(users, record.SID)) {
    // Signed out: their hives are loaded under names of our own.
    const std::string name = "DavevIzidaUninstall_" + record.SID;
    if (base::Error err =
            regExe({"load", "HKU\\" + name, (fs::path(record.Profile) / "NTUSER.DAT").string()}))
      return base::Wrapf(err, "load the registry of {}: {}", record.User, err);
    // A hive is noted only after it was loaded here, so the loop at the end unloads just these and
    // leaves the hives of a signed-in user alone.
    loaded.push_back(name);
    userRoot = name;
    // An empty root means there is no classes hive to work on. It stays empty when UsrClass.dat is
    // missing or does not load, and the steps for class entries are then skipped.
    classesRoot.clear();
    const std::string classes = (fs::path(platform::sessions::LocalAppData(record.Profile)) /
                                 "Microsoft" / "Windows" / "UsrClass.dat")
                                    .string();
    std::error_code ec;
    if (fs::exists(classes, ec) && !regExe({"load", "HKU\\" + name + "_Classes", classes})) {
      loaded.push_back(name + "_Classes");
      classesRoot = name + "_Classes";
    }
  }
  std::vector<base::Error> failures;
  {
    // Every key is closed before its hive is unloaded: the handles here
    // name paths only.
    auto run = reg::Key::Open(users, userRoot + "\\" + std::string(autostart::kRunKey));
    if (run) {
      base::Error err = run->DeleteValue(autostart::kValueName);
      // A value that was never set is already the wanted result, so its absence does not count as
      // a failure.
      if (err && !base::Is(err, reg::ErrNotExist)) failures.push_back(err);
    }
  }
  if (!classesRoot.empty()) {
    // Windows keeps a user's Software\Classes in the separate classes hive, so this prefix of 17
    // characters is cut off and the rest is put under classesRoot: Software\Classes\X becomes
    // classesRoot\X. The cut does not compare the text, so each key must begin with the prefix.
    constexpr std::string_view kClassesPrefix = "Software\\Classes\\";
    for (std::string_view verb : explorermenu::VerbKeys) {
      failures.push_back(winsync::DeleteTree(
          users, classesRoot + "\\" + std::string(verb.substr(kClassesPrefix.size()))));
    }
    failures.push_back(winsync::DeleteTree(
        users,
        classesRoot + "\\" + std::string(winnotify::kIdentityKey.substr(kClassesPrefix.size()))));
    failures.push_back(winsync::RemoveUserShell(userRoot, classesRoot, clsids));
  }
  // The classes hive first.
  for (auto it = loaded.rbegin(); it != loaded.rend(); ++it) {
    // A failed unload is recorded and the loop goes on, so trouble with the classes hive does not
    // keep the main hive from being unloaded.
    if (base::Error err = regExe({"unload", "HKU\\" + *it}))
      failures.push_back(base::Wrapf(err, "unload {}: {}", *it, err));
  }
  // The list also holds the empty results of deletions that succeeded, so its length says nothing
  // about how many steps failed.
  return base::Join(std::move(failures));
}

}  // namespace davevizida::allusers
