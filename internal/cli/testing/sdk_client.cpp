/*
 * Runs the Node client script as a child process and talks to it over two pipes, one JSON document
 * per line in each direction. Connect and Call build commands and pass them through Do, which
 * writes one line and blocks until one line comes back. Answers carry no identifier that is
 * checked here, so commands must run one at a time. Closing the input pipe is what tells the child
 * to finish.
 */
#include "internal/cli/testing/sdk_client.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace davevizida::cli::testing {

std::string SdkClientMissing() {
  if (std::string(DZ_NODE).empty()) return "node and npm are not installed";
  std::filesystem::path script(DZ_MCP_CLIENT);
  if (!std::filesystem::exists(script.parent_path() / "node_modules" / ".installed"))
    return "the MCP client SDK is not installed (build the target mcp_sdk_client)";
  return "";
}

SdkClient::SdkClient(std::map<std::string, std::string> env) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
  // emplace leaves a PATH the caller has set as it is.
  if (const char* path = std::getenv("PATH")) env.emplace("PATH", path);
  std::vector<std::string> entries;
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  // Pointers are taken only once entries is complete, since growing it could move the strings they
  // point into.
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string node = DZ_NODE, script = DZ_MCP_CLIENT;
  char* argv[] = {node.data(), script.data(), nullptr};
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execve(node.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
  ::signal(SIGPIPE, SIG_IGN);
}

SdkClient::~SdkClient() {
  if (in_ >= 0) ::close(in_);
  if (pid_ > 0) {
    // The client closes its server when its input ends.
    int status = 0;
    // Allows about 10 s (1000 waits of 10 ms) for an orderly end.
    for (int i = 0; i < 1000 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(10000);
    // If the loop already reaped the child, this returns -1 rather than 0, so no signal goes to a
    // process ID that may have been reused.
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (out_ >= 0) ::close(out_);
}

base::Json SdkClient::Do(const base::Json& command) {
  std::string line = base::Marshal(command) + "\n";
  size_t done = 0;
  while (done < line.size()) {
    // A pipe may take only part of a long line, so writing resumes at done.
    ssize_t n = ::write(in_, line.data() + done, line.size() - done);
    if (n <= 0) return {{"ok", false}, {"error", "the client has gone"}};
    done += static_cast<size_t>(n);
  }
  for (;;) {
    size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string answer = buffered_.substr(0, nl);
      // Bytes after the line feed stay in buffered_ for the next call.
      buffered_.erase(0, nl + 1);
      base::Result<base::Json> doc = base::ParseJson(answer);
      if (!doc) return {{"ok", false}, {"error", "unreadable answer: " + answer}};
      return *doc;
    }
    char buf[65536];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return {{"ok", false}, {"error", "the client has gone"}};
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

base::Json SdkClient::Connect(std::vector<std::string> args) {
  args.insert(args.begin(), "mcp");
  return Do({{"op", "connect"}, {"command", DZ_MCP_HOST}, {"args", args}});
}

base::Json SdkClient::Call(const std::string& name, const base::Json& arguments, int timeoutMs) {
  base::Json command = {{"op", "call"}, {"name", name}, {"arguments", arguments}};
  if (timeoutMs > 0) command["timeoutMs"] = timeoutMs;
  base::Json answer = Do(command);
  // A failed answer is returned whole, keeping its "ok" and "error" for the caller to examine.
  if (answer.value("ok", false)) return answer["result"];
  return answer;
}

std::string HostPath() {
  return DZ_MCP_HOST;
}

}  // namespace davevizida::cli::testing
