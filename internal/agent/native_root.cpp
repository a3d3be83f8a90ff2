/*
 * Puts one slash between the home path and "Nimbo" when the path does not end in one.
 */
#include "internal/agent/native_root.h"

#include "internal/platform/known_folders.h"

namespace davevizida::agent {

std::string NativeRoot() {
  auto home = platform::Home();
  if (!home || home->empty()) return "Nimbo";
  std::string root = *home;
  if (root.back() != '/') root += '/';
  return root + "Nimbo";
}

}  // namespace davevizida::agent
