// The MCP server's reading of its client: any bytes on standard input are
// framed, answered or refused without a fault, every answer a JSON-RPC
// message of its own line; tool arguments are checked against the tools'
// records; a path is cleaned or refused, and a clean path stays clean.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "fuzz/fuzz_check.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/mcpserver/mcpserver.h"
#include "internal/mcpserver/tools_internal.h"

using namespace davevizida;

namespace {

// The storage tools with a daemon that is not there: a call's remote step
// fails at once, and nothing local is written.
const mcpserver::Server& server() {
  static const auto* s = [] {
    auto backend = std::make_shared<mcpserver::Backend>(rclone::Client("127.0.0.1:1", "u", "p"));
    backend->Fs = "nimbo:fuzz@nimbo.test";
    backend->TempDir = "/nonexistent";
    return mcpserver::New(backend, false).release();
  }();
  return *s;
}

void checkAnswer(const base::Json& a) {
  FUZZ_CHECK(a.is_object() && a.value("jsonrpc", "") == "2.0", "not a JSON-RPC answer: %s",
             a.dump().c_str());
  FUZZ_CHECK(a.contains("result") != a.contains("error"), "result and error: %s", a.dump().c_str());
  if (a.contains("error")) {
    int code = a["error"].value("code", 0);
    FUZZ_CHECK(code == mcpserver::kParseError || code == mcpserver::kInvalidRequest ||
                   code == mcpserver::kMethodNotFound || code == mcpserver::kInvalidParams,
               "an unknown error code: %s", a.dump().c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string_view input = FuzzInput(data, size);

  for (bool initialized : {false, true}) {
    std::optional<base::Json> answer = server().AnswerLine(input, initialized);
    if (answer) checkAnswer(*answer);
  }

  // The whole input as the stream of a connection.
  int in = ::memfd_create("in", MFD_CLOEXEC), out = ::memfd_create("out", MFD_CLOEXEC);
  FUZZ_CHECK(in >= 0 && out >= 0, "memfd_create");
  FUZZ_CHECK(::write(in, data, size) == static_cast<ssize_t>(size), "write");
  ::lseek(in, 0, SEEK_SET);
  base::Error err = server().Run(base::Context(), in, out);
  FUZZ_CHECK(!err, "the end of the input is no error: %s", err.Text().c_str());
  off_t written = ::lseek(out, 0, SEEK_END);
  std::string answers(static_cast<size_t>(written), '\0');
  FUZZ_CHECK(::pread(out, answers.data(), answers.size(), 0) == written, "pread");
  ::close(in);
  ::close(out);
  FUZZ_CHECK(answers.empty() || answers.back() == '\n', "an answer without its newline");
  size_t begin = 0;
  for (size_t nl; (nl = answers.find('\n', begin)) != std::string::npos; begin = nl + 1) {
    base::Result<base::Json> a =
        base::ParseJson(std::string_view(answers).substr(begin, nl - begin));
    FUZZ_CHECK(a.has_value(), "an answer that is not JSON");
    checkAnswer(*a);
  }

  if (base::Result<base::Json> args = base::ParseJson(input)) {
    for (const mcpserver::Tool& t : server().Tools())
      base::Ignore(mcpserver::CheckValue(*args, *t.Input));  // refusals are expected
  }

  base::Result<std::string> clean = mcpserver::cleanRemote(input);
  if (clean && !clean->empty()) {
    for (std::string_view part : base::Split(*clean, "/"))
      FUZZ_CHECK(!part.empty() && part != "." && part != "..", "not a storage path: %s",
                 clean->c_str());
  }
  return 0;
}
