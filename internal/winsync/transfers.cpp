/*
 * Keeps the running fetches in a map by id and cancels those that match a transfer key and byte
 * range. A fetch leaves the map through remove() or cancel(), whichever comes first; removing an
 * id that is already gone does nothing.
 */
#include "internal/winsync/transfers.h"

#include <limits>
#include <vector>

namespace davevizida::winsync {

uint64_t transfers::add(int64_t transferKey, int64_t start, int64_t end, base::CancelFunc cancel) {
  base::MutexLock lock(mu);
  uint64_t id = ++next;
  active[id] = entry{transferKey, start, end, std::move(cancel)};
  return id;
}

void transfers::remove(uint64_t id) {
  base::MutexLock lock(mu);
  active.erase(id);
}

int transfers::cancel(int64_t transferKey, int64_t offset, int64_t length) {
  // The platform's range may reach past 2^63; it then reaches to the end.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t last = length > 0 && offset > 0 && length > kMax - offset ? kMax : offset + length;
  std::vector<base::CancelFunc> hit;
  {
    base::MutexLock lock(mu);
    for (auto it = active.begin(); it != active.end();) {
      const entry& e = it->second;
      // Both ranges exclude their end, so a fetch of [0, 4096) is not hit by a cancel at offset
      // 4096.
      bool overlaps = length <= 0 || (e.start < last && offset < e.end);
      if (e.key == transferKey && overlaps) {
        hit.push_back(std::move(it->second.cancel));
        it = active.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Run after the lock is released, so a cancel function may call remove() without deadlock.
  for (auto& fn : hit)
    if (fn) fn();
  return static_cast<int>(hit.size());
}

size_t transfers::size() {
  base::MutexLock lock(mu);
  return active.size();
}

}  // namespace davevizida::winsync
