// The account's badges with the catalog that names them, as the badges
// command and the app's badges window load them.
#pragma once

#include <memory>

#include "internal/apiv2/badge_cache.h"
#include "internal/apiv2/badges.h"
#include "internal/apiv2/client.h"
#include "internal/apiv2/session.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace davevizida::cli {

// The badge catalog cache in the folder "badges" of the default cache
// folder, fetching through client.
base::Result<std::unique_ptr<apiv2::BadgeCache>> BadgeCache(const apiv2::Client& client);

struct LoadedBadges {
  apiv2::BadgesResponse Response;
  apiv2::Catalog Catalog;
};

// The account's badges, then the catalog of their version. A failure of
// the badges comes alone; a failure of the catalog comes with the badges.
base::WithError<LoadedBadges> LoadBadges(const base::Context& ctx, apiv2::Session& session,
                                         apiv2::BadgeCache& cache);

}  // namespace davevizida::cli
