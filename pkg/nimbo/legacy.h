// The account's quota as the legacy account API states it: the capacity the
// rclone drive shows when the container itself carries no quota.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "pkg/nimbo/account.h"

namespace davevizida::nimbo {

// Signs in to the legacy account API at apiBase and reads the account's
// quota, as rclone takes a size: a decimal number of bytes ("500") or a
// number with one unit letter ("50G", "1.5T"). Errors begin with "Nimbo API
// token: " or "Nimbo API usage: "; none of them carries the password, which
// this API wants in the sign-in's URL query.
base::Result<std::string> LegacyQuota(const base::Context& ctx, std::string_view apiBase,
                                      const Account& account);

}  // namespace davevizida::nimbo
