// Small helpers of the package's tests.
#pragma once

#include <ostream>

#include "internal/base/json.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/temp_dir.h"
#include "pkg/syncengine/item.h"

namespace davevizida::syncengine {

// Readable failure messages: items as their JSON (errors by their text come
// with the kit's matchers).
inline void PrintTo(const Item& item, std::ostream* os) {
  auto json = ToJSON(item);
  *os << (json ? base::Marshal(*json) : json.error().Text());
}
inline void PrintTo(const Change& change, std::ostream* os) {
  auto json = ToJSON(change);
  *os << (json ? base::Marshal(*json) : json.error().Text());
}

using testkit::TempDir;

}  // namespace davevizida::syncengine
