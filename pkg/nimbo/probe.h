// The storage probe: a sign-in and one read of the account's container,
// without a Client. The agent probes at sign-in and at each mount, which is
// where a wrong password shows.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "pkg/nimbo/account.h"

namespace davevizida::nimbo {

struct Info {
  int64_t UsedBytes = 0;   // bytes stored in the container
  int64_t QuotaBytes = 0;  // the container's quota; 0 when the store sets none
  int64_t Objects = 0;     // number of objects
};

// Signs in at authURL and reads the usage and quota of the container named
// by the account's e-mail address. A sign-in failure comes back unchanged
// (ErrBadLogin for a wrong password); a container that does not exist yet
// (a new account before its first upload) gives the zero Info; any other
// failure is "read Nimbo storage info: <cause>".
base::Result<Info> Probe(const base::Context& ctx, std::string_view authURL,
                         const Account& account);

}  // namespace davevizida::nimbo
