/*
 * Speaks JSON-RPC 2.0 for MCP, one message per line, over a pair of file descriptors.
 * Connection::Run reads and splits lines on the caller's thread, decide works out what a line asks
 * for without side effects, and handle carries that out: it sends a reply, cancels a call or
 * starts a tool on a thread of its own. Tool threads and the reader share the output under
 * writeMu_, and the running calls and the first write error under mu_. Tool calls are accepted
 * only after an initialize reply has been written. Every tool thread is joined before Run returns
 * from its loop.
 */
#include "internal/mcpserver/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <map>
#include <memory>
#include <system_error>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/base/text.h"

namespace davevizida::mcpserver {

namespace {

// The id is null when the message was unreadable or had no usable id, so the client cannot match
// the error to a request.
base::Json errorReply(const base::Json& id, int code, std::string message) {
  base::Json reply = base::Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  base::Json error = base::Json::object();
  error["code"] = code;
  error["message"] = std::move(message);
  reply["error"] = std::move(error);
  return reply;
}

base::Json resultReply(const base::Json& id, base::Json result) {
  base::Json reply = base::Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["result"] = std::move(result);
  return reply;
}

base::Json textContent(std::string text) {
  base::Json item = base::Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  return base::Json::array({std::move(item)});
}

// A failed tool is still a successful JSON-RPC reply: the failure sits in the result with
// "isError", where the assistant can read it. errorReply is for faults of the protocol.
base::Json toolError(std::string text) {
  base::Json result = base::Json::object();
  result["content"] = textContent(std::move(text));
  result["isError"] = true;
  return result;
}

// The result of one tool call: the output record as structured content and
// as its JSON text, or the error's text marked as a tool error.
base::Json callTool(const Tool& tool, const base::Context& ctx, const base::Json& arguments) {
  // Without an input record nothing is checked and the handler gets the arguments as sent.
  if (tool.Input != nullptr) {
    if (base::Error err = CheckValue(arguments, *tool.Input))
      return toolError("invalid arguments: " + err.Text());
  }
  try {
    base::Result<base::Json> out = tool.Run(ctx, arguments);
    if (!out) return toolError(out.error().Text());
    base::Json result = base::Json::object();
    // The text has to be made before the next line moves the value out.
    result["content"] = textContent(base::Marshal(*out));
    result["structuredContent"] = std::move(*out);
    return result;
  } catch (const std::exception& e) {
    // A handler's fault must not end the connection; the client hears of it.
    return toolError(std::string("internal error: ") + e.what());
  }
}

// Each hint is tested for being set, not for being true, so an explicit false is published and an
// unset hint is left out.
base::Json annotationsOf(const Annotations& a) {
  base::Json out = base::Json::object();
  if (a.ReadOnly) out["readOnlyHint"] = *a.ReadOnly;
  if (a.Destructive) out["destructiveHint"] = *a.Destructive;
  if (a.Idempotent) out["idempotentHint"] = *a.Idempotent;
  if (a.OpenWorld) out["openWorldHint"] = *a.OpenWorld;
  return out;
}

// What one input line asks for.
struct Decision {
  std::optional<base::Json> reply;  // to send at once
  const Tool* tool = nullptr;       // a call to start, with id and arguments
  base::Json id;
  base::Json arguments;
  std::optional<base::Json> cancel;  // the id of a call the client gave up
  bool initializes = false;          // the reply ends the handshake
};

Decision fail(const base::Json& id, int code, std::string message) {
  Decision d;
  d.reply = errorReply(id, code, std::move(message));
  return d;
}

Decision answer(const base::Json& id, base::Json result) {
  Decision d;
  d.reply = resultReply(id, std::move(result));
  return d;
}

// Rejects null and also numbers written with a fraction, such as 1.0.
bool validID(const base::Json& id) {
  return id.is_string() || id.is_number_integer();
}

}  // namespace

Server::Server(Implementation info, std::string instructions)
    : info_(std::move(info)), instructions_(std::move(instructions)) {}

// Tools must be added before Run: a connection copies the tool list when it is built, find hands
// out pointers into tools_, and nothing here locks. Names are not checked for duplicates; find
// returns the first match.
void Server::AddTool(Tool tool) {
  tools_.push_back(std::move(tool));
}

const Tool* Server::find(std::string_view name) const {
  for (const Tool& t : tools_)
    if (t.Name == name) return &t;
  return nullptr;
}

base::Json Server::toolList() const {
  base::Json tools = base::Json::array();
  for (const Tool& t : tools_) {
    base::Json item = base::Json::object();
    item["name"] = t.Name;
    if (!t.Title.empty()) item["title"] = t.Title;
    item["description"] = t.Description;
    // A tool without an input record still gets a schema, that of an object with no members.
    item["inputSchema"] = t.Input != nullptr ? SchemaOf(*t.Input) : SchemaOf(Record{});
    if (t.Output != nullptr) item["outputSchema"] = SchemaOf(*t.Output);
    base::Json hints = annotationsOf(t.Hints);
    if (!hints.empty()) item["annotations"] = std::move(hints);
    tools.push_back(std::move(item));
  }
  base::Json result = base::Json::object();
  result["tools"] = std::move(tools);
  return result;
}

namespace {

// Shared by AnswerLine and Connection. The order of the tests matters: the id is settled before
// the method so that later errors can carry it, and a message without an id leaves before any test
// that would answer it.
Decision decide(const base::Json& serverInfo, const std::string& instructions,
                const base::Json& toolList, std::string_view raw, bool initialized,
                const std::function<const Tool*(std::string_view)>& find) {
  std::string_view line = base::TrimSpace(raw);
  if (line.empty()) return {};
  // A byte that is not UTF-8 stands for U+FFFD, as it will in every answer
  // that quotes it.
  base::Result<base::Json> doc = base::ParseJson(base::ToValidUTF8(line));
  if (!doc) return fail(nullptr, kParseError, "parse error: " + doc.error().Text());
  // An array is told apart from other non-objects just to give a clearer message.
  if (doc->is_array()) return fail(nullptr, kInvalidRequest, "batches are not supported");
  if (!doc->is_object()) return fail(nullptr, kInvalidRequest, "a message must be a JSON object");
  const base::Json& m = *doc;

  bool hasID = m.contains("id");
  base::Json id = nullptr;
  if (hasID) {
    // An id that is present but null is an error, whereas a missing id makes the message a
    // notification.
    if (!validID(m.at("id")))
      return fail(nullptr, kInvalidRequest, "the id must be a string or an integer");
    id = m.at("id");
  }
  auto method = m.find("method");
  if (method == m.end()) {
    // An answer to a request: this server sends none, so nothing waits.
    if (m.contains("result") || m.contains("error")) return {};
    return fail(id, kInvalidRequest, "the message names no method");
  }
  // The method has not been checked to be a string yet; comparing a JSON value of another type
  // with the text is simply false.
  if (!hasID) {
    // A notification is never answered, whatever is wrong with it.
    if (*method == "notifications/cancelled") {
      auto params = m.find("params");
      if (params != m.end() && params->is_object()) {
        auto target = params->find("requestId");
        if (target != params->end() && validID(*target)) {
          Decision d;
          d.cancel = *target;
          return d;
        }
      }
    }
    return {};
  }
  auto version = m.find("jsonrpc");
  if (version == m.end() || *version != "2.0")
    return fail(id, kInvalidRequest, "\"jsonrpc\" must be \"2.0\"");
  if (!method->is_string()) return fail(id, kInvalidRequest, "the method must be a string");
  const std::string& name = method->get_ref<const std::string&>();
  base::Json params = base::Json::object();
  if (auto p = m.find("params"); p != m.end() && !p->is_null()) {
    if (!p->is_object()) return fail(id, kInvalidParams, "params must be an object");
    params = *p;
  }

  // Ping and initialize come before the handshake test because a client may send them first.
  if (name == "ping") return answer(id, base::Json::object());
  if (name == "initialize") {
    auto asked = params.find("protocolVersion");
    if (asked == params.end() || !asked->is_string())
      return fail(id, kInvalidParams, "initialize needs the client's protocolVersion");
    // A version the server knows is echoed back; for any other the first one in the list is
    // offered, and the client decides whether to go on.
    std::string_view chosen = kProtocolVersions[0];
    for (std::string_view v : kProtocolVersions)
      if (*asked == v) chosen = v;
    base::Json result = base::Json::object();
    result["protocolVersion"] = chosen;
    result["capabilities"] = {{"tools", {{"listChanged", false}}}};
    result["serverInfo"] = serverInfo;
    if (!instructions.empty()) result["instructions"] = instructions;
    Decision d = answer(id, std::move(result));
    d.initializes = true;
    return d;
  }
  // Unknown methods are refused before the handshake test, so they get the same error at any time.
  if (name != "tools/list" && name != "tools/call")
    return fail(id, kMethodNotFound, "method not found: " + base::Quote(name));
  if (!initialized)
    return fail(id, kInvalidRequest, "the server is not initialized: send initialize first");
  if (name == "tools/list") return answer(id, toolList);

  auto toolName = params.find("name");
  if (toolName == params.end() || !toolName->is_string())
    return fail(id, kInvalidParams, "tools/call needs the tool's name");
  const Tool* tool = find(toolName->get_ref<const std::string&>());
  if (tool == nullptr)
    return fail(id, kInvalidParams, "unknown tool " + base::Quote(toolName->get<std::string>()));
  base::Json arguments = base::Json::object();
  if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) {
    // Checked here as well as in CheckValue, since a tool without an input record skips that one.
    if (!a->is_object()) return fail(id, kInvalidParams, "the arguments must be a JSON object");
    arguments = *a;
  }
  Decision d;
  d.tool = tool;
  d.id = id;
  d.arguments = std::move(arguments);
  return d;
}

base::Json infoJSON(const Implementation& info) {
  base::Json out = base::Json::object();
  out["name"] = info.Name;
  if (!info.Title.empty()) out["title"] = info.Title;
  out["version"] = info.Version;
  return out;
}

}  // namespace

// Answers a line without running anything: a valid tools/call gives no value, as a notification
// does, because only Connection starts tools.
std::optional<base::Json> Server::AnswerLine(std::string_view line, bool initialized) const {
  Decision d = decide(infoJSON(info_), instructions_, toolList(), line, initialized,
                      [this](std::string_view name) { return find(name); });
  return d.reply;
}

// One client's connection: the reader on the caller's thread, one task per
// tool call.
class Connection {
 public:
  // Calls hang below life_, which itself hangs below the parent, so the end of either reaches
  // them. A failed eventfd leaves wake_ negative, which Run reports.
  Connection(const Server& server, const base::Context& parent, int out)
      : server_(server),
        out_(out),
        life_(base::WithCancel(parent)),
        wake_(::eventfd(0, EFD_CLOEXEC)),
        serverInfo_(infoJSON(server.info_)),
        toolList_(server.toolList()) {}
  ~Connection() {
    if (wake_ >= 0) ::close(wake_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  base::Error Run(const base::Context& parent, int in);

 private:
  // Held by both calls_ and the tool's thread. The flag is read and written under mu_.
  struct Call {
    bool dropped = false;  // the client gave up: no answer is sent
    base::CancelFunc cancel;
  };
  // The done flag lets reap join a thread without waiting for a running handler.
  struct Task {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  // The counter is never read back, so one write leaves wake_ readable for good and Run ends its
  // loop at the next poll.
  void wake() {
    uint64_t one = 1;
    // The counter only overflows after 2^64 writes; one is enough to wake.
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }
  // Writes one message and its newline; false when the client cannot be
  // written to (the connection then ends).
  bool send(const base::Json& message) EXCLUDES(writeMu_, mu_);
  void handle(std::string_view line);
  void start(Decision d) EXCLUDES(mu_);
  void cancel(const base::Json& id) EXCLUDES(mu_);
  // Joins the tasks that have finished.
  void reap();

  // A reference, so the server must outlive the connection.
  const Server& server_;
  const int out_;
  base::CancelableContext life_;
  const int wake_;
  // This and the tool list are built once, sparing each line the work of generating the schemas
  // again.
  const base::Json serverInfo_;
  const base::Json toolList_;
  bool initialized_ = false;  // the reader's own
  // A list, because each thread keeps a reference to its own Task, which must stay put while
  // others are added or erased.
  std::list<Task> tasks_;     // the reader's own

  base::Mutex writeMu_ ACQUIRED_BEFORE(mu_);
  base::Mutex mu_;
  // Keyed by the id's JSON text, so the number 1 and the string "1" are different calls.
  std::map<std::string, std::shared_ptr<Call>> calls_ GUARDED_BY(mu_);
  base::Error writeErr_ GUARDED_BY(mu_);
};

bool Connection::send(const base::Json& message) {
  std::string text = base::Marshal(message);
  text += '\n';
  // Held for the whole message, since a write may take just part of it and another thread's line
  // could land in between.
  base::MutexLock writing(writeMu_);
  {
    base::MutexLock lock(mu_);
    // After one failure nothing more is written, as the client may have received half a line.
    if (writeErr_) return false;
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(out_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno, so it is reported as EIO rather than retried endlessly.
    if (n <= 0) {
      base::MutexLock lock(mu_);
      writeErr_ = base::Wrap(base::ErrnoError(n < 0 ? errno : EIO), "write to the client");
      // The reader may be blocked in poll while a tool's thread fails here.
      wake();
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// An id that is unknown or already answered is ignored. The entry stays in calls_ until the tool's
// thread removes it, so the id cannot be reused before then.
void Connection::cancel(const base::Json& id) {
  base::MutexLock lock(mu_);
  auto it = calls_.find(base::Marshal(id));
  if (it == calls_.end()) return;
  it->second->dropped = true;
  it->second->cancel();
}

void Connection::reap() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

// Runs on the reader's thread. Finished tasks are joined first so that they do not count against
// the limit.
void Connection::start(Decision d) {
  reap();
  std::string key = base::Marshal(d.id);
  // Counts threads not yet joined, including one that has sent its answer but finished after the
  // reap above.
  if (tasks_.size() >= kMaxRunningCalls) {
    send(errorReply(d.id, kServerBusy,
                    fmt::format("too many tool calls at once: at most {} run together",
                                kMaxRunningCalls)));
    return;
  }
  auto call = std::make_shared<Call>();
  base::CancelableContext ctx = base::WithCancel(life_.ctx);
  call->cancel = ctx.cancel;
  {
    base::MutexLock lock(mu_);
    // Two running calls with one id could not be told apart by cancel or by the client, so the
    // second is refused and the first goes on.
    if (calls_.contains(key)) {
      ctx.cancel();
      // Answered outside the lock below.
      call = nullptr;
    } else {
      calls_.emplace(key, call);
    }
  }
  if (call == nullptr) {
    send(errorReply(d.id, kInvalidRequest, "request id " + key + " is already in use"));
    return;
  }
  Task& task = tasks_.emplace_back();
  // Copied because d is moved into the thread's function, and the catch block still needs the id
  // if the thread cannot start.
  base::Json id = d.id;
  try {
    task.thread = std::thread([this, &task, call, ctx, key, d = std::move(d)] {
    base::Json result = callTool(*d.tool, ctx.ctx, d.arguments);
    bool drop;
    {
      base::MutexLock lock(mu_);
      // Decided under the lock that cancel takes: a cancellation that comes before this suppresses
      // the answer, a later one finds no entry and the answer is sent. Once the connection is
      // ending, nothing is sent either.
      drop = call->dropped || life_.ctx.Done();
      // Removed before the answer goes out, so a client may reuse the id as soon as it has read
      // the answer.
      calls_.erase(key);
    }
    ctx.cancel();
    if (!drop) send(resultReply(d.id, std::move(result)));
    // Set last, so that a join after seeing it has next to nothing to wait for.
    task.done = true;
    });
  } catch (const std::system_error& e) {
    // No thread to run it on: the call is refused, the connection goes on.
    tasks_.pop_back();
    {
      base::MutexLock lock(mu_);
      calls_.erase(key);
    }
    ctx.cancel();
    send(errorReply(id, kServerBusy, fmt::format("could not start the tool call: {}", e.what())));
  }
}

void Connection::handle(std::string_view line) {
  Decision d = decide(serverInfo_, server_.instructions_, toolList_, line, initialized_,
                      [this](std::string_view name) { return server_.find(name); });
  if (d.cancel) cancel(*d.cancel);
  if (d.tool != nullptr) {
    start(std::move(d));
    return;
  }
  // The handshake counts as done only when the reply was written; a failed send leaves tools
  // refused.
  if (d.reply && send(*d.reply) && d.initializes) initialized_ = true;
}

// The loop ends on end of input, a read or poll error, a failed write or the end of the parent. In
// each case the running calls are cancelled and waited for.
base::Error Connection::Run(const base::Context& parent, int in) {
  if (wake_ < 0) return base::Wrap(base::ErrnoError(errno), "eventfd");
  std::unique_ptr<base::Context::Callback> onEnd = parent.AfterFunc([this] { wake(); });
  std::string pending;
  size_t scanned = 0;
  bool skipping = false;  // inside a line longer than the limit
  base::Error readErr;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    // There is no timeout: wake_ is what brings the loop back when the client is silent.
    pollfd fds[2] = {{in, POLLIN, 0}, {wake_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      readErr = base::Wrap(base::ErrnoError(errno), "poll");
      break;
    }
    // Looked at before the input, so lines still waiting there are not handled once the connection
    // is to end.
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    ssize_t got = ::read(in, buf.data(), buf.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) {
      readErr = base::Wrap(base::ErrnoError(errno), "read from the client");
      break;
    }
    // The end of the input; a line it cut short is no message.
    if (got == 0) break;
    pending.append(buf.data(), static_cast<size_t>(got));
    size_t begin = 0;
    // The search resumes at scanned, so a long line arriving in many pieces is not searched from
    // its start each time. If "ab" is left over and "c\nd" arrives, the search starts at 2, finds
    // the newline at 3, handles "abc" and keeps "d".
    for (size_t nl; (nl = pending.find('\n', scanned)) != std::string::npos; scanned = nl + 1) {
      std::string_view line(pending.data() + begin, nl - begin);
      // When skipping, this is the tail of an oversized line. It is dropped and the client gets
      // one error for the whole line, now that its end is found.
      if (skipping || line.size() > kMaxMessageBytes) {
        skipping = false;
        send(errorReply(nullptr, kParseError,
                        fmt::format("message too large: more than {} bytes", kMaxMessageBytes)));
      } else {
        handle(line);
      }
      begin = nl + 1;
    }
    pending.erase(0, begin);
    scanned = pending.size();
    // An unfinished line past the limit is thrown away at once, which bounds the memory. This can
    // happen several times for one line; skipping stays set until its newline.
    if (pending.size() > kMaxMessageBytes) {
      skipping = true;
      pending.clear();
      scanned = 0;
    }
    {
      base::MutexLock lock(mu_);
      // Catches a failed write made while handling these lines, without another turn through poll.
      if (writeErr_) break;
    }
  }
  // The callback uses this connection, so it is let go before the shutdown goes on.
  onEnd.reset();
  life_.cancel();
  // Cancelling does not stop a thread by force, so this waits until each handler returns. mu_ must
  // not be held here, because the threads take it to finish.
  for (Task& t : tasks_) t.thread.join();
  tasks_.clear();
  base::MutexLock lock(mu_);
  // A write error comes first, then the parent's, then the reader's. Plain end of input leaves all
  // three empty and returns no error.
  if (writeErr_) return writeErr_;
  if (base::Error err = parent.Err()) return err;
  return readErr;
}

base::Error Server::Run(const base::Context& ctx, int in, int out) const {
  Connection conn(*this, ctx, out);
  return conn.Run(ctx, in);
}

}  // namespace davevizida::mcpserver
