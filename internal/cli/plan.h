// The account's plan and storage as one summary: what the plan command
// prints and the Settings window shows, line for line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/apiv2/records.h"
#include "internal/apiv2/session.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/storagelevel/level.h"

namespace davevizida::cli {

struct PlanSummary {
  // As the service sent it; a quota of 0 is filled from the usage.
  apiv2::Subscription Subscription;  // "subscription"
  int64_t UsedBytes = 0;             // "used_bytes"
  bool UsageKnown = false;           // "usage_known": the usage answer arrived
  std::string StorageLevel;          // "storage_level", left out when empty

  // The lines for people: plan, storage, a warning when storage runs short,
  // status, and where to manage a paid plan.
  std::vector<std::string> Lines() const;
  // kUnknown without usage or without a quota.
  storagelevel::Level Level() const;
};

base::Result<base::Json> ToJSON(const PlanSummary& s);

// The subscription (its failure is the summary's) and the usage (a failure
// only leaves the usage unknown).
base::Result<PlanSummary> LoadPlanSummary(const base::Context& ctx, apiv2::Session& session);

}  // namespace davevizida::cli
