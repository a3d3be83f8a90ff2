/*
 * Sends one notification to the desktop's notification server over D-Bus and returns the number
 * the server gives it. DesktopNotify finds the bus address, opens a private connection, registers
 * on it, builds the message and polls for the answer while watching the caller's context. Each
 * call opens and closes its own connection, so calls share no state here. Text goes through
 * BusText before it is appended, and the body is escaped as markup before that.
 */
#include "internal/platform/desktop_notify.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

#include <dbus/dbus.h>

#include "internal/base/text.h"

namespace davevizida::platform {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// libdbus's own default for a method call.
constexpr auto kCallLimit = std::chrono::seconds(25);
// How often a waiting call looks at its context.
constexpr int kPollMs = 50;

// Initialises a DBusError before use and frees it on every return path. libdbus must not be handed
// an error that is already set, so a guard can serve several calls only if the function returns at
// the first error, as DesktopNotify does.
struct ErrorGuard {
  DBusError e;
  ErrorGuard() { dbus_error_init(&e); }
  ~ErrorGuard() { dbus_error_free(&e); }
  bool Set() const { return dbus_error_is_set(&e); }
  std::string Text() const {
    return std::string(e.name != nullptr ? e.name : "dbus error") + ": " +
           (e.message != nullptr ? e.message : "");
  }
};

// libdbus requires a private connection to be closed explicitly before its last reference is
// dropped; unref alone is not enough.
struct ConnectionCloser {
  void operator()(DBusConnection* c) const {
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionCloser>;
struct MessageUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;
struct PendingUnref {
  void operator()(DBusPendingCall* p) const { dbus_pending_call_unref(p); }
};
using Pending = std::unique_ptr<DBusPendingCall, PendingUnref>;

base::Error OutOfMemory() {
  return base::New("notify: out of memory");
}

// Appends the Notify arguments: app_name, replaces_id, app_icon, summary,
// body, actions, hints, expire_timeout.
bool AppendArguments(DBusMessage* msg, const DesktopNotification& n) {
  DBusMessageIter args;
  dbus_message_iter_init_append(msg, &args);
  auto appendString = [](DBusMessageIter* it, const std::string& s) {
    // libdbus takes the address of the value, which for a string is the address of the char
    // pointer. It copies the text into the message, so the strings need only live until the call
    // returns.
    const char* p = s.c_str();
    return dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &p);
  };
  const std::string appName = BusText(n.AppName), icon = BusText(n.Icon), title = BusText(n.Title),
                    body = BusText(NotificationMarkup(n.Body));
  // Zero asks for a new notification instead of replacing one already shown.
  dbus_uint32_t replaces = 0;
  if (!appendString(&args, appName) ||
      !dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &replaces) ||
      !appendString(&args, icon) || !appendString(&args, title) || !appendString(&args, body))
    return false;

  // No actions are offered, but the empty array must still be appended, because the server matches
  // the arguments by position and type.
  DBusMessageIter actions;
  if (!dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "s", &actions) ||
      !dbus_message_iter_close_container(&args, &actions))
    return false;

  DBusMessageIter hints;
  if (!dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &hints)) return false;
  // Each hint is a dictionary entry of a string key and a variant holding a string. Containers
  // must be closed in the reverse order of opening, the variant before its entry. After a failure
  // the message is left incomplete, and the caller discards it.
  for (const auto& [name, value] : n.Hints) {
    DBusMessageIter entry, variant;
    const std::string k = BusText(name), v = BusText(value);
    if (!dbus_message_iter_open_container(&hints, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) ||
        !appendString(&entry, k) ||
        !dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &variant) ||
        !appendString(&variant, v) || !dbus_message_iter_close_container(&entry, &variant) ||
        !dbus_message_iter_close_container(&hints, &entry))
      return false;
  }
  // Urgency is kept apart from Hints because its variant must hold a byte, while those hold
  // strings.
  if (n.Urgency) {
    DBusMessageIter entry, variant;
    const char* key = "urgency";
    unsigned char level = *n.Urgency;
    if (!dbus_message_iter_open_container(&hints, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) ||
        !dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key) ||
        !dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "y", &variant) ||
        !dbus_message_iter_append_basic(&variant, DBUS_TYPE_BYTE, &level) ||
        !dbus_message_iter_close_container(&entry, &variant) ||
        !dbus_message_iter_close_container(&hints, &entry))
      return false;
  }
  if (!dbus_message_iter_close_container(&args, &hints)) return false;
  dbus_int32_t expire = n.ExpireTimeout;
  return dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &expire);
}

// Milliseconds the call may wait: what is left of the context, at most the
// call limit.
int CallTimeoutMs(const base::Context& ctx) {
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kCallLimit).count();
  if (auto deadline = ctx.Deadline()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::SteadyClock::now())
            .count();
    // With 3 s left the result is 3000, with 60 s left it is 25000, and with a deadline already
    // past it is 1. The lower bound matters because libdbus reads -1 as a request for its default
    // timeout.
    limit = std::clamp<decltype(limit)>(left, 1, limit);
  }
  return static_cast<int>(limit);
}

}  // namespace

std::string BusText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Goes through the text one character at a time, moving on by the width just decoded. A NUL in
  // the middle would otherwise cut the text short at c_str(): "a", NUL, "b" comes out as "a",
  // U+FFFD, "b".
  for (size_t i = 0; i < s.size();) {
    size_t width = 0;
    char32_t r = base::DecodeRune(s, i, &width);
    // NUL ends a C string on the bus; it cannot travel.
    base::AppendRune(out, r == 0 ? U'\uFFFD' : r);
    i += width;
  }
  return out;
}

base::Result<std::string> SessionBusAddress() {
  // A variable that is set but empty counts as unset, here and below.
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env != nullptr && *env != '\0')
    return std::string(env);
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run != '\0') {
    std::string path = std::string(run) + "/bus";
    struct stat st {};
    // With XDG_RUNTIME_DIR set to /run/user/1000 the result is unix:path=/run/user/1000/bus, but
    // only if a socket exists there; an ordinary file of that name does not count.
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + path;
  }
  return base::Fail(ErrNoSessionBus);
}

// Escapes the three characters that would be read as markup in a notification body. Bytes of
// multi-byte UTF-8 characters never equal them, so working byte by byte is enough. Apply it only
// once: a second pass would escape the ampersands added by the first.
std::string NotificationMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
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
      default:
        out += c;
    }
  }
  return out;
}

base::Result<uint32_t> DesktopNotify(const base::Context& ctx, const DesktopNotification& n) {
  if (base::Error err = ctx.Err()) return base::Fail(err);
  base::Result<std::string> address = SessionBusAddress();
  if (!address) return base::Fail(address.error());

  ErrorGuard error;
  // Declared before the message and the pending call, so it is destroyed after them.
  Connection conn(dbus_connection_open_private(address->c_str(), &error.e));
  if (!conn) return base::Fail(base::Newf("connect to the session bus: {}", error.Text()));
  // A closed private connection must not end the process.
  dbus_connection_set_exit_on_disconnect(conn.get(), false);
  // A connection opened by address has no name on the bus yet, and the bus accepts other messages
  // only after this registration.
  if (!dbus_bus_register(conn.get(), &error.e))
    return base::Fail(base::Newf("connect to the session bus: {}", error.Text()));

  Message call(dbus_message_new_method_call(kService, kPath, kInterface, "Notify"));
  if (!call || !AppendArguments(call.get(), n)) return base::Fail(OutOfMemory());

  DBusPendingCall* raw = nullptr;
  // libdbus can report success and still leave raw null when the connection is already
  // disconnected, so both are checked.
  if (!dbus_connection_send_with_reply(conn.get(), call.get(), &raw, CallTimeoutMs(ctx)) ||
      raw == nullptr)
    return base::Fail(base::New("notify: the session bus connection closed"));
  Pending pending(raw);
  // Sending only queues the message; the flush writes it out before the wait begins.
  dbus_connection_flush(conn.get());
  while (!dbus_pending_call_get_completed(pending.get())) {
    if (base::Error err = ctx.Err()) {
      // This gives up only the wait. The message has already been flushed, so the server may still
      // show the notification.
      dbus_pending_call_cancel(pending.get());
      return base::Fail(err);
    }
    // The pending call completes with a timeout error of its own when the
    // limit passes, so this loop always ends.
    if (!dbus_connection_read_write_dispatch(conn.get(), kPollMs)) break;
  }
  Message reply(dbus_pending_call_steal_reply(pending.get()));
  if (!reply) return base::Fail(base::New("notify: the session bus connection closed"));
  // Turns an error reply into a failure, whether it came from the server or was made by libdbus
  // when the timeout passed.
  if (dbus_set_error_from_message(&error.e, reply.get()))
    return base::Fail(base::Newf("notify: {}", error.Text()));
  dbus_uint32_t id = 0;
  // The answer must begin with a uint32; a reply of another shape is an error rather than an id of
  // 0.
  if (!dbus_message_get_args(reply.get(), &error.e, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID))
    return base::Fail(base::Newf("notify: unexpected answer: {}", error.Text()));
  return static_cast<uint32_t>(id);
}

}  // namespace davevizida::platform
