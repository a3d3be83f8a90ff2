// Desktop notifications: one org.freedesktop.Notifications.Notify call on the
// session bus, as a notification server (the desktop's, or dunst) takes it.
//
// The bus is the one DBUS_SESSION_BUS_ADDRESS names, else the socket "bus"
// in XDG_RUNTIME_DIR; no bus is ever started on demand. Each call opens a
// private connection of its own and closes it again, so calls from several
// tasks never share one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace davevizida::platform {

// There is no session bus to send to.
inline const base::Error ErrNoSessionBus = base::New("no desktop session bus");

struct DesktopNotification {
  std::string AppName{};
  std::string Title{};  // the summary line
  // The text below the title. Servers read it as markup, so "&", "<" and
  // ">" are sent escaped and show as written.
  std::string Body{};
  // A file path or an icon name; empty for none.
  std::string Icon{};
  // Text hints such as {"desktop-entry", "com.nimbo.zovaz"}, in order.
  std::vector<std::pair<std::string, std::string>> Hints{};
  // The "urgency" hint: 0 low, 1 normal, 2 critical; absent leaves it out.
  std::optional<uint8_t> Urgency{};
  // Milliseconds until it closes by itself; -1 leaves it to the server.
  int32_t ExpireTimeout = -1;
};

// Sends the notification and gives the ID the server assigned. The call
// waits for the server's answer until ctx ends (at most 25 s). Texts that
// are not valid UTF-8 are sent with U+FFFD in place of each bad byte, as the
// bus accepts nothing else.
base::Result<uint32_t> DesktopNotify(const base::Context& ctx, const DesktopNotification& n);

// The session bus's address: DBUS_SESSION_BUS_ADDRESS, else the socket
// "bus" in XDG_RUNTIME_DIR; ErrNoSessionBus without either.
base::Result<std::string> SessionBusAddress();

// The text as the bus carries it: each invalid byte and each NUL becomes
// U+FFFD (the bus drops a message with anything else).
std::string BusText(std::string_view s);

// "&", "<" and ">" as the markup of a notification body writes them.
std::string NotificationMarkup(std::string_view text);

}  // namespace davevizida::platform
