/*
 * Lets a hydration report an outdated placeholder under the item's own path, while callers still
 * match the shared ErrStalePlaceholder.
 */
#include "internal/winsync/sync_loop.h"

namespace davevizida::winsync {

std::string staleError::Text() const {
  return Item.Path + ": " + ErrStalePlaceholder.Text();
}

bool staleError::Is(const base::Error& target) const {
  return target.SameAs(ErrStalePlaceholder);
}

base::Error newStaleError(syncengine::Item item) {
  return base::MakeError<staleError>(std::move(item));
}

}  // namespace davevizida::winsync
