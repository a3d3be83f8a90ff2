/*
 * Formats a failed storage request as one line of text and lets status 413 match the storage-full
 * error.
 */
#include "pkg/nimbo/errors.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace davevizida::nimbo {

std::string HTTPError::Text() const {
  return fmt::format("Nimbo storage {} {}: HTTP {} {}", Method, base::Quote(Object), Status, Body);
}

bool HTTPError::Is(const base::Error& target) const {
  return Status == 413 && target.SameAs(ErrStorageFull);
}

}  // namespace davevizida::nimbo
