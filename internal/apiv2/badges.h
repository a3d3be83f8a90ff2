// Badges: the versioned catalog, the account's earned badges and progress,
// the merged per-badge views in the order every caller shows them, and the
// texts of a badge (title, level names, progress amounts). The endpoints are
// Session's Badges and MarkBadgesSeen and Client's Catalog; the on-disk
// cache of the catalog and the icons is BadgeCache (badge_cache.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace davevizida::apiv2 {

struct BadgeCategory {
  std::string ID;    // "id"
  std::string Name;  // "name"
};

struct BadgeLevel {
  int64_t Level = 0;      // "level": the level number
  std::string Label;      // "label", may be empty
  int64_t Threshold = 0;  // "threshold"
  std::string Unit;       // "unit"
  std::string Text;       // "text": shown with the level
};

struct Badge {
  std::string ID;                                 // "id"
  std::string Category;                           // "category": a category ID
  std::string Name;                               // "name"
  std::string Description;                        // "description"
  std::optional<std::vector<BadgeLevel>> Levels;  // "levels"
  std::string Icon;                               // "icon": address or path, may be empty
  bool HiddenUntilEarned = false;                 // "hidden_until_earned"

  // The level's display name: a label of its own, else Bronze to Diamond for
  // levels 1 to 5, else "Level <n>"; empty for a badge of fewer than two
  // levels.
  std::string LevelLabel(int64_t level) const;
  // The text of the first level with that number; empty when none.
  std::string LevelText(int64_t level) const;
};

struct Catalog {
  // A catalog without a version counts as empty.
  std::string CatalogVersion;                            // "catalog_version"
  std::optional<std::vector<BadgeCategory>> Categories;  // "categories"
  std::optional<std::vector<apiv2::Badge>> Badges;       // "badges"

  // The first badge with that ID, or none.
  std::optional<apiv2::Badge> Badge(std::string_view id) const;
};

struct EarnedBadge {
  std::string ID;                     // "id": a badge ID
  int64_t Level = 0;                  // "level"
  base::Time EarnedAt;                // "earned_at"
  bool Seen = false;                  // "seen"
  std::optional<std::string> Period;  // "period": YYYY-MM, absent or null for none
};

struct BadgeProgress {
  std::string ID;         // "id"
  int64_t NextLevel = 0;  // "next_level"
  int64_t Current = 0;    // "current"
  int64_t Target = 0;     // "target"
  std::string Unit;       // "unit": a unit word of FormatAmount, or any other

  // Current / Target held within 0 … 1; 0 when Target is 0 or less.
  double Fraction() const;
};

struct BadgesResponse {
  std::string CatalogVersion;                          // "catalog_version"
  std::optional<std::vector<EarnedBadge>> Earned;      // "earned"
  std::optional<std::vector<BadgeProgress>> Progress;  // "progress"
  base::Time EvaluatedAt;                              // "evaluated_at"

  // The earned records not seen yet, in the answer's order.
  std::vector<EarnedBadge> Unseen() const;
};

// One badge as it is shown: the catalog's badge with the account's best
// earned record and its progress, each when there is one. A view holds
// copies of the records it was built from, so it stays valid whatever
// becomes of the answer.
struct BadgeView {
  apiv2::Badge Badge;                     // "badge"
  std::optional<EarnedBadge> Earned;      // "earned", left out when absent
  std::optional<BadgeProgress> Progress;  // "progress", left out when absent

  // "Reader (Silver) — March 2026": the name (or ID), the earned level's
  // label and the earned period.
  std::string Title() const;
  // The earned period as "March 2026"; empty without one.
  std::string PeriodText() const;
  // "<id>#<level>#<period>", naming one award; empty when not earned.
  std::string AwardKey() const;
  // Earned, and no further level to reach.
  bool Maxed() const;
  // "3 of 10 files for Gold", "not yet"; empty without progress.
  std::string ProgressText() const;
  // The progress record's Fraction; 0 without one.
  double fraction() const;
};

// The default level names by level number; entry 0 is empty.
inline constexpr std::array<std::string_view, 6> levelNames = {"",     "Bronze",   "Silver",
                                                               "Gold", "Platinum", "Diamond"};

// One view per shown badge, in catalog order before sorting: earned badges
// first (latest first), then the others by progress (closest first), ties
// in catalog order. Badges hidden until earned appear only when earned;
// records of badges not in the catalog make no view.
std::vector<BadgeView> Views(const Catalog& catalog, const BadgesResponse& response);

// "2026-03" becomes "March 2026"; any other text comes back unchanged.
std::string periodText(std::string_view period);
// An amount in its unit: "1,234,567", "5 GB", "$25", "1.5 KB", "1 week",
// "7 files".
std::string FormatAmount(int64_t amount, std::string_view unit);
// n in decimal with "," between groups of three digits: -1,234,567.
std::string group(int64_t n);

base::Json ToJSON(const BadgeCategory& c);
base::Json ToJSON(const BadgeLevel& l);
base::Json ToJSON(const Badge& b);
base::Json ToJSON(const Catalog& c);
base::Result<base::Json> ToJSON(const EarnedBadge& e);
base::Json ToJSON(const BadgeProgress& p);
base::Result<base::Json> ToJSON(const BadgesResponse& r);
base::Result<base::Json> ToJSON(const BadgeView& v);

base::Error FromJSON(const base::Json& j, BadgeCategory& out);
base::Error FromJSON(const base::Json& j, BadgeLevel& out);
base::Error FromJSON(const base::Json& j, Badge& out);
base::Error FromJSON(const base::Json& j, Catalog& out);
base::Error FromJSON(const base::Json& j, EarnedBadge& out);
base::Error FromJSON(const base::Json& j, BadgeProgress& out);
base::Error FromJSON(const base::Json& j, BadgesResponse& out);

}  // namespace davevizida::apiv2
