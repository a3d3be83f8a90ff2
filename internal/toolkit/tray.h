// The tray: a StatusNotifierItem with a com.canonical.dbusmenu menu on the
// session bus, served by a thread of its own. Clicks are posted to the UI
// queue.
#pragma once

#ifndef DZ_PACKAGE_TOOLKIT
#error "internal/toolkit/tray.h is private to the toolkit package"
#endif

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/logging/logger.h"
#include "internal/toolkit/app.h"

namespace davevizida::toolkit {

class Tray : public Desktop {
 public:
  ~Tray() override = default;
};

// The tray on the session bus; nullptr when there is no session bus (the
// app then has no tray support).
std::unique_ptr<Tray> NewTray(const std::string& id, const std::string& title,
                              std::function<void(std::function<void()>)> post,
                              const logging::Logger& log);

// An icon as StatusNotifierItem carries it: ARGB32 in network byte order,
// from RGBA rows.
std::vector<uint8_t> ARGB32(const std::vector<uint8_t>& rgba);

}  // namespace davevizida::toolkit
