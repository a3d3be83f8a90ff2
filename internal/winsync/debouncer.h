// The change debouncer: the local paths that changed and when each is due to
// be processed, a quiet time after its last change or a growing back-off
// after processing failed. Paths that differ only in letter case are one
// entry. The empty path stands for the whole tree.
//
// Every operation takes the lock for its own duration only.
#pragma once

#ifndef DZ_PACKAGE_WINSYNC
#error "internal/winsync/debouncer.h is private to the winsync package"
#endif

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/time.h"
#include "internal/winsync/names.h"

namespace davevizida::winsync {

// One waiting path.
struct debounced {
  // As last reported, case kept.
  std::string rel;
  base::Time due;
  // Failed attempts so far; 0 for a plain change.
  int retries = 0;

  bool operator==(const debounced&) const = default;
};

class debouncer {
 public:
  // quiet: the provider's Debounce (2 s by default); maxWait: the longest
  // back-off (the syncer passes 300 s).
  debouncer(base::Duration quiet, base::Duration maxWait) : quiet(quiet), maxWait(maxWait) {}

  // A change was seen: due quiet after now, however often it changes (no
  // upper bound); the retries stay.
  void touch(std::string_view rel, const base::Time& now) EXCLUDES(mu);
  // Processing failed for the given attempt count (1 or more): due after
  // quiet doubled attempts times (at most 16), at most maxWait; an earlier
  // due time wins.
  void retry(std::string_view rel, int attempts, const base::Time& now) EXCLUDES(mu);
  // Everything waiting becomes due now.
  void expedite(const base::Time& now) EXCLUDES(mu);
  // Removes and returns what is due at now, parents first.
  std::vector<debounced> due(const base::Time& now) EXCLUDES(mu);
  // The earliest due time; the zero time when nothing waits.
  base::Time next() EXCLUDES(mu);
  // Every waiting path, in no particular order.
  std::vector<std::string> rels() EXCLUDES(mu);
  size_t len() EXCLUDES(mu);

 private:
  base::Duration backoff(int attempts) const;

  base::Mutex mu;
  const base::Duration quiet;
  const base::Duration maxWait;
  // Keyed by foldKey of the path.
  textMap<debounced> pending GUARDED_BY(mu);
};

// The relative "/"-separated paths in one directory-change read: a chain of
// FILE_NOTIFY_INFORMATION records (next-entry offset, action, name length in
// bytes, then the UTF-16 name; little-endian). A record whose name length is
// odd or runs past the end ends the list. Repeated paths stay; a name with a
// NUL or a "." or ".." element is left out, as no item inside the folder
// has it.
std::vector<std::string> parseNotifications(std::string_view bytes);

}  // namespace davevizida::winsync
