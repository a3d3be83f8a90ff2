// The raw entries of an item store file, for benchmarks and tests that
// compare the store with plain key/value writes; built on the package's
// private store without exposing it.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace davevizida::syncengine::testing {

struct StoreEntry {
  std::string bucket, key, value;
};

// Every entry the store wrote, in the order it wrote them: record by record,
// parents before children, each with its path and its children entry; then
// the "meta" bucket.
base::Result<std::vector<StoreEntry>> DumpStore(const std::string& path);

}  // namespace davevizida::syncengine::testing
