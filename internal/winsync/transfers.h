// The hydration transfers a provider is running, so that the platform's
// CANCEL_FETCH_DATA can end the ones it names.
#pragma once

#ifndef DZ_PACKAGE_WINSYNC
#error "internal/winsync/transfers.h is private to the winsync package"
#endif

#include <cstdint>
#include <map>

#include "internal/base/context.h"
#include "internal/base/mutex.h"

namespace davevizida::winsync {

class transfers {
 public:
  // Registers a fetch of [start, end) under the platform's transfer key;
  // ids count 1, 2, ... per provider.
  uint64_t add(int64_t transferKey, int64_t start, int64_t end, base::CancelFunc cancel)
      EXCLUDES(mu);
  void remove(uint64_t id) EXCLUDES(mu);
  // Cancels and forgets every fetch of the key whose range overlaps
  // [offset, offset + length), or every fetch of the key when length is not
  // positive; gives how many. The cancel functions run outside the lock.
  int cancel(int64_t transferKey, int64_t offset, int64_t length) EXCLUDES(mu);
  size_t size() EXCLUDES(mu);

 private:
  struct entry {
    int64_t key;
    int64_t start;
    int64_t end;
    base::CancelFunc cancel;
  };
  base::Mutex mu;
  uint64_t next GUARDED_BY(mu) = 0;
  std::map<uint64_t, entry> active GUARDED_BY(mu);
};

}  // namespace davevizida::winsync
