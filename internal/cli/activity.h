// The activity and badges commands: the account's recent activity, its
// signed-in devices and signing them out, and the badges earned and still to
// earn.
#pragma once

#ifndef DZ_PACKAGE_CLI
#error "internal/cli/activity.h is private to the cli package"
#endif

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apiv2/badge_cache.h"
#include "internal/apiv2/badges.h"
#include "internal/apiv2/records.h"
#include "internal/apiv2/session.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace davevizida::cli {

struct activityOpts {
  std::string category;
  int64_t limit = 30;
  bool devices = false;
  std::string signOut;
  bool signOutOthers = false;
  bool json = false;
};

struct badgesOpts {
  bool all = false;
  bool json = false;
};

base::Result<activityOpts> parseActivityArgs(const std::vector<std::string>& args,
                                             std::FILE* errOut);
base::Error runActivity(const base::Context& ctx, apiv2::Session& session, std::FILE* out,
                        const activityOpts& opts);
// Up to limit events, newest first, in pages of at most 1000.
base::Result<std::vector<apiv2::ActivityEvent>> LoadActivity(const base::Context& ctx,
                                                             apiv2::Session& session,
                                                             std::string_view category,
                                                             int64_t limit);

base::Result<badgesOpts> parseBadgesArgs(const std::vector<std::string>& args, std::FILE* errOut);
base::Error runBadges(const base::Context& ctx, apiv2::Session& session, apiv2::BadgeCache& cache,
                      bool all, bool json, std::FILE* out);
std::string writeBadges(const std::vector<apiv2::BadgeView>& views, bool all);
// "[####------]  37%".
std::string progressBar(double fraction);

base::Error cmdActivity(const std::vector<std::string>& args);
base::Error cmdBadges(const std::vector<std::string>& args);

}  // namespace davevizida::cli
