// The control API's own helpers, shared by its files and its tests.
#pragma once

#ifndef DZ_PACKAGE_IPC
#error "internal/ipc/internal.h is private to the ipc package"
#endif

#include <memory>
#include <string_view>

#include "internal/base/error.h"
#include "internal/ipc/ipc.h"

namespace davevizida::ipc {

// A connected, non-blocking AF_UNIX stream socket, within timeoutMs.
base::Result<int> connectUnix(std::string_view path, int timeoutMs);
// Whether something accepts a connection at path within 1 s.
bool answers(std::string_view path);
// A Client of the socket at path, without the dial test.
std::unique_ptr<Client> newClient(std::string_view path);

}  // namespace davevizida::ipc
