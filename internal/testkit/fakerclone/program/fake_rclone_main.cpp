// A fake rclone for tests, built as an executable named "rclone".
//
//   rclone version   prints FAKERCLONE_VERSION_OUTPUT (default "rclone v1.67.0"),
//                    or, by FAKERCLONE_VERSION_MODE, hangs ("hang"), fails with
//                    exit code 2 ("fail") or prints without end ("flood").
//   rclone rcd ...   accepts exactly the daemon flags the program passes
//                    (anything else exits 1), listens on --rc-addr, answers 401
//                    without the basic authentication of RCLONE_RC_USER and
//                    RCLONE_RC_PASS, and serves the remote-control calls.
//
// The answers come from a JSON script named by FAKERCLONE_SCRIPT, read again
// for every request so that a test can change them on the way:
//
//   {"startup": "exit" | "noanswer",  "exitCode": 3,  "ignoreQuit": true,
//    "startupLog": ["line", ...],
//    "routes": {"vfs/queue": {"status": 500, "body": {...} | "text": "...",
//                             "delayMs": 100, "hang": true, "drop": true}}}
//
// A method without a route gets a plausible default: "mount/mount" creates
// the mount point and lists it until it is unmounted, "vfs/" calls without a
// mount refuse with "no VFS active", "core/quit" exits. Two extra methods
// act on request: "fake/log" appends {"lines": [...]} to the --log-file and
// "fake/meta" writes {"path": "nimbo/a.txt", "record": {...}} below the
// cache's "vfsMeta".
//
// Every run appends JSON lines to FAKERCLONE_RECORD: {"kind": "version"} or
// {"kind": "start", "argv", "env", "pid"}, {"kind": "listening"} once the
// remote control is reachable, and one {"kind": "request", "path",
// "auth", "contentType", "body", "conn"} per request, "conn" numbering the
// connections in the order they were accepted.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

// The environment as a list of "NAME=value" strings ended by a null pointer; Rcd copies it into
// its "start" record.
extern char** environ;

namespace {

using Json = nlohmann::ordered_json;

// An unset variable and an empty one both give "", which the callers take as "not configured".
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The indent of -1 keeps the text on one line, which the record needs, as it holds one entry per
// line. The replace handler turns invalid UTF-8 into a replacement character instead of throwing,
// because request bodies and arguments can hold arbitrary bytes.
std::string Dump(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Connection threads record at the same time; the lock lets one append finish before the next
// begins.
std::mutex recordMu;

void Record(Json entry) {
  std::string path = Env("FAKERCLONE_RECORD");
  if (path.empty()) return;
  std::string line = Dump(entry) + "\n";
  std::lock_guard lock(recordMu);
  // O_APPEND adds to what earlier runs left, so several processes can share one record. If the
  // file cannot be opened, the entry is dropped and the fake carries on.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line.data(), line.size());
  (void)ignored;
  close(fd);
}

Json ReadScript() {
  std::string path = Env("FAKERCLONE_SCRIPT");
  if (path.empty()) return Json::object();
  std::ifstream in(path);
  if (!in) return Json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  // With exceptions off, broken JSON gives a discarded value, which is not an object. A missing,
  // broken or non-object script therefore counts as {} and leads to the default answers.
  Json j = Json::parse(ss.str(), nullptr, false);
  return j.is_object() ? j : Json::object();
}

[[noreturn]] void Forever() {
  // pause returns after a handled signal, hence the loop.
  for (;;) pause();
}

int Version() {
  // Recorded before the mode is looked at, so a run that hangs or fails still leaves its trace.
  Record({{"kind", "version"}, {"pid", getpid()}});
  std::string mode = Env("FAKERCLONE_VERSION_MODE");
  if (mode == "hang") Forever();
  if (mode == "fail") {
    std::fputs("fake rclone: version failed\n", stderr);
    return 2;
  }
  if (mode == "flood") {
    std::string chunk(4096, 'x');
    // Ends when the reader closes its end or the process is killed.
    for (;;)
      if (write(1, chunk.data(), chunk.size()) < 0) return 1;
  }
  // Read with getenv rather than Env, because here a variable set to "" differs from an unset one:
  // it prints an empty line instead of the default version.
  const char* out = std::getenv("FAKERCLONE_VERSION_OUTPUT");
  std::string text = out ? out : "rclone v1.67.0\n- os/version: fake\n- go/version: go1.22";
  std::printf("%s\n", text.c_str());
  return 0;
}

// The daemon's state ----------------------------------------------------------

struct Flags {
  std::string rcAddr, config, cacheDir, logLevel, logFile, logMaxSize, logMaxBackups, userAgent;
  std::vector<std::string> excludes;
  bool jsonLogFalse = false;
};

// Guards mounts. The flags need no lock: Rcd fills them before it starts the first connection
// thread, and afterwards they are only read.
std::mutex stateMu;
std::vector<std::pair<std::string, std::string>> mounts;  // fs, mount point
Flags flags;
std::atomic<int> connections{0};

// Without a --log-file the lines are dropped. Default calls this with stateMu held, so the lines
// of two "fake/log" requests do not mix.
void AppendLog(const std::vector<std::string>& lines) {
  if (flags.logFile.empty()) return;
  std::ofstream out(flags.logFile, std::ios::app);
  for (const std::string& l : lines) out << l << "\n";
}

struct Answer {
  int status = 200;
  std::string body = "{}";
  // Makes Serve end the process, but after the answer has been sent, so that the caller of
  // "core/quit" still gets its reply.
  bool exitAfter = false;
};

Answer JsonAnswer(int status, const Json& body) {
  return {status, Dump(body) + "\n", false};
}

// The error body repeats the request's input and path and carries the status a second time, beside
// the one in the HTTP status line.
Answer Refuse(int status, const std::string& path, const std::string& error, const Json& input) {
  return JsonAnswer(status,
                    {{"error", error}, {"input", input}, {"path", path}, {"status", status}});
}

// Answers a method from the built-in behaviour, for requests without a route and for routes that
// script no body. The lock is held throughout, so a listing cannot see a mount change halfway. A
// path that no branch answers, including an unknown "vfs/" one, reaches the 404 at the end.
Answer Default(const std::string& path, const Json& in, const Json& script) {
  std::lock_guard lock(stateMu);
  if (path == "core/version")
    return JsonAnswer(200, {{"version", script.value("version", "v1.67.0")}});
  if (path == "core/quit") {
    Answer a = JsonAnswer(200, Json::object());
    // With "ignoreQuit" the call still answers 200 but the process stays, like a daemon that must
    // be killed.
    a.exitAfter = !script.value("ignoreQuit", false);
    return a;
  }
  if (path == "core/stats") return JsonAnswer(200, {{"transferring", Json::array()}});
  if (path == "mount/mount") {
    std::string fs = in.value("fs", ""), mp = in.value("mountPoint", "");
    if (fs.empty() || mp.empty()) return Refuse(400, path, "missing fs or mountPoint", in);
    std::error_code ec;
    // A failure to create the folder lands in ec and is ignored; the mount is listed all the same.
    std::filesystem::create_directories(mp, ec);
    // Duplicates are not checked: mounting at one point twice lists it twice, and an unmount takes
    // away one entry.
    mounts.emplace_back(fs, mp);
    return JsonAnswer(200, Json::object());
  }
  if (path == "mount/unmount") {
    std::string mp = in.value("mountPoint", "");
    for (auto it = mounts.begin(); it != mounts.end(); ++it) {
      if (it->second == mp) {
        // erase invalidates the iterator, so the loop must be left at once.
        mounts.erase(it);
        return JsonAnswer(200, Json::object());
      }
    }
    return Refuse(500, path, "mount not found", in);
  }
  if (path == "mount/unmountall") {
    mounts.clear();
    return JsonAnswer(200, Json::object());
  }
  if (path == "mount/listmounts") {
    Json list = Json::array();
    for (const auto& [fs, mp] : mounts) list.push_back({{"Fs", fs}, {"MountPoint", mp}});
    return JsonAnswer(200, {{"mountPoints", list}});
  }
  if (path.starts_with("vfs/")) {
    // A request that names its "fs" passes even with nothing mounted.
    if (mounts.empty() && !in.contains("fs"))
      return Refuse(500, path, "no VFS active and \"fs\" parameter not supplied", in);
    if (path == "vfs/queue") return JsonAnswer(200, {{"queue", Json::array()}});
    if (path == "vfs/queue-set-expiry") return JsonAnswer(200, Json::object());
    if (path == "vfs/stats")
      return JsonAnswer(200, {{"diskCache",
                               {{"bytesUsed", 0},
                                {"erroredFiles", 0},
                                {"files", 0},
                                {"outOfSpace", false},
                                {"uploadsInProgress", 0},
                                {"uploadsQueued", 0},
                                {"path", flags.cacheDir + "/vfs"}}}});
    if (path == "vfs/refresh") {
      // The refreshed folder becomes the key of the result: {"dir": "nimbo"} answers {"result":
      // {"nimbo": "OK"}}. A missing or non-string "dir" gives the empty key.
      std::string dir = in.contains("dir") && in["dir"].is_string() ? in["dir"].get<std::string>()
                                                                    : std::string();
      return JsonAnswer(200, {{"result", {{dir, "OK"}}}});
    }
  }
  if (path == "operations/about")
    return JsonAnswer(200, {{"free", 1000}, {"total", 3000}, {"used", 2000}});
  if (path == "operations/list") return JsonAnswer(200, {{"list", Json::array()}});
  if (path == "operations/stat") return JsonAnswer(200, {{"item", nullptr}});
  if (path == "operations/copyfile" || path == "operations/mkdir" ||
      path == "operations/deletefile")
    return JsonAnswer(200, Json::object());
  if (path == "fake/log") {
    std::vector<std::string> lines;
    if (in.contains("lines") && in["lines"].is_array())
      for (const Json& l : in["lines"])
        if (l.is_string()) lines.push_back(l.get<std::string>());
    AppendLog(lines);
    return JsonAnswer(200, Json::object());
  }
  if (path == "fake/meta") {
    std::string rel = in.value("path", "");
    std::filesystem::path file = std::filesystem::path(flags.cacheDir) / "vfsMeta" / rel;
    std::error_code ec;
    // Creates the folders between the cache and the file, so "nimbo/a.txt" works before anything
    // else has made "vfsMeta/nimbo". An existing record is overwritten.
    std::filesystem::create_directories(file.parent_path(), ec);
    std::ofstream out(file);
    out << Dump(in.value("record", Json::object()));
    return JsonAnswer(200, Json::object());
  }
  return Refuse(404, path, "couldn't find method \"" + path + "\"", in);
}

// HTTP ----------------------------------------------------------------------

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // send may take just part of the data, so the loop goes on from the offset. MSG_NOSIGNAL turns
    // a closed peer into an error return; the default SIGPIPE would end the whole fake, with its
    // other connections.
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Changes ASCII letters alone, independent of the locale, which is enough for header names.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Builds the header value a client must send: "Basic " and the Base64 form of "user:password".
// User "u" with password "p" gives the bytes of "u:p" and so "Basic dTpw". With both variables
// unset, the text is ":" and the result "Basic Og==".
std::string ExpectedAuth() {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string in = Env("RCLONE_RC_USER") + ":" + Env("RCLONE_RC_PASS");
  std::string out;
  size_t i = 0;
  // Three bytes make 24 bits, written as four symbols of 6 bits from the top down.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(table[(v >> k) & 63]);
  }
  // One byte left over gives two symbols and "==", two bytes give three symbols and "=".
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(table[(v >> 18) & 63]);
    out.push_back(table[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? table[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return "Basic " + out;
}

// Runs on a thread of its own for one connection and answers its requests one after another. It
// owns fd. The buffer outlives a single request, because a read can bring in the beginning of the
// next one.
void Serve(int fd, int conn, bool noAnswer) {
  std::string buf;
  char chunk[65536];
  for (;;) {
    size_t end;
    // The head may arrive in pieces, so reading goes on until its closing blank line is there. A
    // result of 0 means the client closed the connection, the usual end of one that was kept open.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        close(fd);
        return;
      }
      buf.append(chunk, static_cast<size_t>(n));
    }
    std::string head = buf.substr(0, end);
    // The 4 is the length of the blank line's "\r\n\r\n"; what stays in the buffer is the body, or
    // as much of it as has arrived.
    buf.erase(0, end + 4);
    std::istringstream lines(head);
    std::string requestLine;
    std::getline(lines, requestLine);
    std::istringstream rl(requestLine);
    std::string method, target;
    rl >> method >> target;
    std::map<std::string, std::string> header;
    for (std::string line; std::getline(lines, line);) {
      // getline splits at "\n" and leaves the "\r" of each header line behind.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // HTTP header names ignore case, so they are stored in lower case and looked up that way
      // below. A repeated header keeps its last value.
      header[Lower(line.substr(0, colon))] = value;
    }
    // A request without a Content-Length has an empty body.
    size_t length = header.count("content-length") ? std::stoul(header["content-length"]) : 0;
    while (buf.size() < length) {
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        close(fd);
        return;
      }
      buf.append(chunk, static_cast<size_t>(n));
    }
    std::string body = buf.substr(0, length);
    // Takes away this body alone; further bytes belong to the next request.
    buf.erase(0, length);
    // Drops the leading slash, so "/vfs/queue" becomes "vfs/queue", the form that scripts and
    // records use. A bare "/" gives "".
    std::string path = target.size() > 1 ? target.substr(1) : "";

    // Recorded before the authentication check and the script, so a test also sees requests that
    // are refused, held or dropped.
    Record({{"kind", "request"},
            {"method", method},
            {"path", path},
            {"auth", header.count("authorization") ? header["authorization"] : ""},
            {"contentType", header.count("content-type") ? header["content-type"] : ""},
            {"body", body},
            {"conn", conn}});
    // Blocks this connection's thread alone. The accept loop goes on, so later connections are
    // taken, recorded and left waiting too.
    if (noAnswer) Forever();

    Answer answer;
    // A missing header reads as "", which cannot match, because the expected value begins with
    // "Basic ".
    if (header["authorization"] != ExpectedAuth()) {
      answer = {401, "Unauthorized\n", false};
    } else {
      Json script = ReadScript();
      Json in = Json::parse(body, nullptr, false);
      if (!in.is_object()) in = Json::object();
      // Points into script, so that copy must live as long as route is used.
      const Json* route = nullptr;
      if (script.contains("routes") && script["routes"].is_object() &&
          script["routes"].contains(path))
        route = &script["routes"][path];
      if (route != nullptr && route->is_object()) {
        // The delay comes first and can be combined with what follows: a route may wait and then
        // hang, drop the connection or answer.
        int delay = route->value("delayMs", 0);
        if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        if (route->value("hang", false)) Forever();
        if (route->value("drop", false)) {
          close(fd);
          return;
        }
        // The scripted status counts together with "text" or "body". Without either, Default
        // replaces the whole answer, status included, so a route of just {"delayMs": 100} is the
        // normal answer, late.
        answer.status = route->value("status", 200);
        if (route->contains("text"))
          answer.body = (*route)["text"].get<std::string>();
        else if (route->contains("body"))
          answer.body = Dump((*route)["body"]) + "\n";
        else
          answer = Default(path, in, script);
        // A scripted reply to "core/quit" must end the process as the default one does, unless the
        // script says otherwise.
        if (path == "core/quit" && !script.value("ignoreQuit", false)) answer.exitAfter = true;
      } else {
        answer = Default(path, in, script);
      }
    }
    // Content-Length tells the client where the body ends, since the connection stays open for
    // more requests.
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + Reason(answer.status) +
                      "\r\nContent-Type: " +
                      (answer.status == 401 ? "text/plain; charset=utf-8" : "application/json") +
                      "\r\nContent-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n" +
                      answer.body;
    if (!SendAll(fd, out)) {
      close(fd);
      return;
    }
    if (answer.exitAfter) {
      // The short wait lets the reply reach the client before the process is gone. _exit skips the
      // destructors of globals such as mounts and flags, which other detached threads may still be
      // using.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      _exit(0);
    }
  }
}

int Rcd(int argc, char** argv) {
  Json argvJson = Json::array();
  for (int i = 0; i < argc; ++i) argvJson.push_back(argv[i]);
  Json envJson = Json::array();
  for (char** e = environ; *e != nullptr; ++e) envJson.push_back(*e);
  // Recorded before the flags are checked, so a rejected command line can be examined as well.
  Record({{"kind", "start"}, {"argv", argvJson}, {"env", envJson}, {"pid", getpid()}});

  // These flags take their value from the next argument; the form "--rc-addr=..." is not in the
  // table and is rejected.
  std::map<std::string, std::string*> valued = {{"--rc-addr", &flags.rcAddr},
                                                {"--config", &flags.config},
                                                {"--cache-dir", &flags.cacheDir},
                                                {"--log-level", &flags.logLevel},
                                                {"--log-file", &flags.logFile},
                                                {"--log-file-max-size", &flags.logMaxSize},
                                                {"--log-file-max-backups", &flags.logMaxBackups},
                                                {"--user-agent", &flags.userAgent}};
  // Starts at 2, past the program name and "rcd".
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--use-json-log=false") {
      flags.jsonLogFalse = true;
      continue;
    }
    // May be given repeatedly, so its values are collected. As the last argument, without a value,
    // it falls through to the table lookup and is refused.
    if (a == "--exclude" && i + 1 < argc) {
      flags.excludes.push_back(argv[++i]);
      continue;
    }
    auto it = valued.find(a);
    if (it == valued.end() || i + 1 >= argc) {
      std::fprintf(stderr, "Error: unknown flag: %s\n", a.c_str());
      return 1;
    }
    *it->second = argv[++i];
  }
  size_t colon = flags.rcAddr.rfind(':');
  if (colon == std::string::npos) {
    std::fputs("Error: --rc-addr host:port required\n", stderr);
    return 1;
  }

  // Must follow the flag parsing, because AppendLog needs the log file's path. The startup lines
  // are written before a scripted exit, so a failed start can leave a log to read.
  Json script = ReadScript();
  std::string startup = script.value("startup", "");
  if (script.contains("startupLog") && script["startupLog"].is_array()) {
    std::vector<std::string> lines;
    for (const Json& l : script["startupLog"])
      if (l.is_string()) lines.push_back(l.get<std::string>());
    AppendLog(lines);
  }
  // Leaves before the port is opened, so a client of this run finds nothing to connect to.
  if (startup == "exit") return script.value("exitCode", 1);

  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets a new run take a port on which an earlier run's closed connections still linger.
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(flags.rcAddr.substr(colon + 1))));
  inet_pton(AF_INET, flags.rcAddr.substr(0, colon).c_str(), &addr.sin_addr);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, 64) != 0) {
    std::fprintf(stderr, "Error: listen on %s: %s\n", flags.rcAddr.c_str(), std::strerror(errno));
    return 1;
  }
  // Written once listen has succeeded, so a test that waits for this entry can connect right away.
  Record({{"kind", "listening"}, {"pid", getpid()}});
  bool noAnswer = startup == "noanswer";
  for (;;) {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Only this loop counts up, so the numbers follow the order of acceptance and begin at 1.
    int conn = ++connections;
    // The thread gets its values by copy, since fd and conn end with this turn of the loop. It is
    // detached because the loop has no end at which to join it; the process stops through
    // "core/quit" or a signal.
    std::thread([fd, conn, noAnswer] { Serve(fd, conn, noAnswer); }).detach();
  }
}

}  // namespace

// The subcommand must be the first argument; anything else exits with 1.
int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "version") == 0) return Version();
  if (argc >= 2 && std::strcmp(argv[1], "rcd") == 0) return Rcd(argc, argv);
  std::fprintf(stderr, "fake rclone: unknown command\n");
  return 1;
}
