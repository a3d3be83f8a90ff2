// Link shares: the limits of a link password. The operations are Session's
// CreateShare, ListShares, RevokeShare and LinkForItem (session.h); the
// records are Share and ShareCreate (records.h).
#pragma once

#include <cstddef>

namespace davevizida::apiv2 {

// A link password has this many characters (Unicode code points), whatever
// the kind of share.
inline constexpr size_t kMinLinkPassword = 6;
inline constexpr size_t kMaxLinkPassword = 256;

}  // namespace davevizida::apiv2
