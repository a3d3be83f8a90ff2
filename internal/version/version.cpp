/*
 * Turns two texts compiled in through macros into strings made on first use, and builds the
 * User-Agent and display texts from them.
 */
#include "internal/version/version.h"

#include <fmt/format.h>

namespace davevizida::version {

const std::string& Version() {
  static const std::string v = DAVEVIZIDA_VERSION;
  return v;
}

const std::string& Commit() {
  static const std::string c = DAVEVIZIDA_COMMIT;
  return c;
}

std::string UserAgent() { return fmt::format("DavevIzida/{}", Version()); }

std::string String() { return fmt::format("Nimbo Zovaz {} ({})", Version(), Commit()); }

}  // namespace davevizida::version
