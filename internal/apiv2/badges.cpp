/*
 * Turns badge data from JSON into records and back, and the records into the texts shown to the
 * user. Client::Catalog fetches what badges exist, Session::Badges what the account has earned and
 * is working towards, and Views joins the two by badge ID into one sorted list of BadgeView. The
 * texts of a BadgeView rest on its own copies, so it can outlive both answers. Lists may be unset
 * as well as empty, and the code keeps the two apart when it writes JSON.
 */
#include "internal/apiv2/badges.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "internal/apiv2/client.h"
#include "internal/apiv2/record_json.h"
#include "internal/apiv2/session.h"

namespace davevizida::apiv2 {

using namespace record_json;

namespace {

// Accepts ASCII digits only and refuses empty text, which is what lets periodText call std::stoi
// without it throwing.
bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Texts ------------------------------------------------------------------------

std::string Badge::LevelLabel(int64_t level) const {
  // A badge with a single level gets no label, even if that level carries one, so its title has no
  // parentheses.
  if (!Levels || Levels->size() < 2) return "";
  for (const BadgeLevel& l : *Levels)
    if (l.Level == level && !l.Label.empty()) return l.Label;
  // Reached when the level is not listed or its label is empty. The level itself is the index into
  // levelNames, hence the range check; a level of 7 gives "Level 7".
  if (level >= 1 && level <= 5) return std::string(levelNames[static_cast<size_t>(level)]);
  return fmt::format("Level {}", level);
}

// The first entry for the level wins. An empty result can mean no levels, no such level or a level
// without text.
std::string Badge::LevelText(int64_t level) const {
  if (!Levels) return "";
  for (const BadgeLevel& l : *Levels)
    if (l.Level == level) return l.Text;
  return "";
}

// Returns a copy of the first badge with this ID. Inside the class "Badge" names this method, so
// the type has to be written apiv2::Badge.
std::optional<Badge> Catalog::Badge(std::string_view id) const {
  if (Badges)
    for (const apiv2::Badge& b : *Badges)
      if (b.ID == id) return b;
  return std::nullopt;
}

// A target of zero or less gives 0 instead of a division by zero, and the clamp holds the rest
// between 0 and 1: 150 of 100 gives 1.
double BadgeProgress::Fraction() const {
  if (Target <= 0) return 0;
  double f = static_cast<double>(Current) / static_cast<double>(Target);
  return std::clamp(f, 0.0, 1.0);
}

std::vector<EarnedBadge> BadgesResponse::Unseen() const {
  std::vector<EarnedBadge> out;
  if (Earned)
    for (const EarnedBadge& e : *Earned)
      if (!e.Seen) out.push_back(e);
  return out;
}

// Builds up to three parts. A badge "Reader" with several levels, earned at an unlabelled level 7
// for "2026-03", gives "Reader (Level 7) — March 2026"; unearned, it is just "Reader".
std::string BadgeView::Title() const {
  std::string title = Badge.Name.empty() ? Badge.ID : Badge.Name;
  if (!Earned) return title;
  if (std::string label = Badge.LevelLabel(Earned->Level); !label.empty())
    title += " (" + label + ")";
  if (Earned->Period && !Earned->Period->empty()) title += " \u2014 " + periodText(*Earned->Period);
  return title;
}

std::string BadgeView::PeriodText() const {
  if (!Earned || !Earned->Period || Earned->Period->empty()) return "";
  return periodText(*Earned->Period);
}

// Identifies one award, not one badge: "reader#2#2026-03", or "reader#2#" without a period. A
// higher level or another period gives a different key.
std::string BadgeView::AwardKey() const {
  if (!Earned) return "";
  return fmt::format("{}#{}#{}", Earned->ID, Earned->Level, Earned->Period.value_or(""));
}

// Views leaves Progress unset when the answer has no entry for the badge, and for an earned badge
// that is read as nothing left to reach.
bool BadgeView::Maxed() const {
  return Earned && !Progress;
}

std::string BadgeView::ProgressText() const {
  if (!Progress) return "";
  std::string text = Progress->Unit == "flag"
                         ? std::string("not yet")
                         : FormatAmount(Progress->Current, Progress->Unit) + " of " +
                               FormatAmount(Progress->Target, Progress->Unit);
  // The next level is named only once the badge is earned: "12 GB of 50 GB" before, "12 GB of 50
  // GB for Gold" after.
  if (std::string label = Badge.LevelLabel(Progress->NextLevel); !label.empty() && Earned)
    text += " for " + label;
  return text;
}

double BadgeView::fraction() const {
  return Progress ? Progress->Fraction() : 0;
}

std::vector<BadgeView> Views(const Catalog& catalog, const BadgesResponse& response) {
  // The maps point into response, which must stay unchanged until the views have taken their
  // copies below.
  std::map<std::string, const EarnedBadge*, std::less<>> best;
  if (response.Earned) {
    for (const EarnedBadge& e : *response.Earned) {
      auto [it, added] = best.try_emplace(e.ID, &e);
      if (added) continue;
      const EarnedBadge& kept = *it->second;
      // The higher level wins whatever its date; at equal levels the later award does. Level 2
      // from January beats level 1 from March, but loses to level 2 from March.
      if (e.Level > kept.Level || (e.Level == kept.Level && e.EarnedAt.After(kept.EarnedAt)))
        it->second = &e;
    }
  }
  std::map<std::string, const BadgeProgress*, std::less<>> progress;
  // Unlike the awards, the last progress entry of an ID replaces earlier ones.
  if (response.Progress)
    for (const BadgeProgress& p : *response.Progress) progress[p.ID] = &p;

  std::vector<BadgeView> views;
  if (catalog.Badges) {
    // The catalog decides what is listed: awards and progress for an ID it does not hold are
    // dropped.
    for (const Badge& b : *catalog.Badges) {
      BadgeView v{.Badge = b, .Earned = std::nullopt, .Progress = std::nullopt};
      if (auto it = best.find(b.ID); it != best.end()) v.Earned = *it->second;
      if (!v.Earned && b.HiddenUntilEarned) continue;
      if (auto it = progress.find(b.ID); it != progress.end()) v.Progress = *it->second;
      views.push_back(std::move(v));
    }
  }
  // Earned badges come first, latest award at the top, then the others by progress, furthest
  // first. The stable sort keeps catalog order among equals.
  std::stable_sort(views.begin(), views.end(), [](const BadgeView& a, const BadgeView& b) {
    if (a.Earned.has_value() != b.Earned.has_value()) return a.Earned.has_value();
    if (a.Earned) return a.Earned->EarnedAt.After(b.Earned->EarnedAt);
    return a.fraction() > b.fraction();
  });
  return views;
}

// Only "YYYY-MM" with a real month is reworded: "2026-03" becomes "March 2026", while "2026-13"
// and "2026-3" come back as they are.
std::string periodText(std::string_view period) {
  if (period.size() != 7 || period[4] != '-' || !Digits(period.substr(0, 4)) ||
      !Digits(period.substr(5, 2)))
    return std::string(period);
  int year = std::stoi(std::string(period.substr(0, 4)));
  int month = std::stoi(std::string(period.substr(5, 2)));
  if (month < 1 || month > 12) return std::string(period);
  return base::Time::Date(year, month, 1, 0, 0, 0, 0).Format("January 2006");
}

std::string group(int64_t n) {
  // Grouped on the decimal text, so that the smallest value needs no
  // negation that would overflow.
  std::string digits = std::to_string(n);
  std::string sign;
  // The sign is set aside so that it does not count as a digit; otherwise -123456 would become
  // "-,123,456".
  if (digits.front() == '-') {
    sign = "-";
    digits.erase(0, 1);
  }
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever a multiple of three digits remains: 1234567 gets one with 6 left
    // and one with 3 left, giving "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return sign + out;
}

std::string FormatAmount(int64_t amount, std::string_view unit) {
  if (unit == "gb") return group(amount) + " GB";
  if (unit == "usd") return "$" + group(amount);
  if (unit == "bytes") {
    if (amount < 1000) return fmt::format("{} B", amount);
    static constexpr std::string_view kLetters = "KMGTPE";
    int64_t divisor = 1;
    size_t k = 0;
    // For 1,500,000 the divisor ends at 1,000,000 with k = 2, so the letter is M and the text "1.5
    // MB"; 2,000,000 divides evenly and gives "2 MB". Amounts from 1000 up run the loop at least
    // once, so k - 1 is valid, and the largest int64_t stops at k = 6, the last letter.
    while (amount / divisor >= 1000) {
      divisor *= 1000;
      ++k;
    }
    char letter = kLetters[k - 1];
    if (amount % divisor == 0) return fmt::format("{} {}B", amount / divisor, letter);
    return fmt::format("{:.1f} {}B", static_cast<double>(amount) / static_cast<double>(divisor),
                       letter);
  }
  if (unit == "count" || unit.empty()) return group(amount);
  // Drops the final "s" for exactly one: "1 week". Other units are appended as they come.
  if ((unit == "weeks" || unit == "years") && amount == 1)
    return "1 " + std::string(unit.substr(0, unit.size() - 1));
  return group(amount) + " " + std::string(unit);
}

// Endpoints --------------------------------------------------------------------

base::Result<BadgesResponse> Session::Badges(const base::Context& ctx) {
  BadgesResponse out;
  if (base::Error err = Do(ctx, "GET", "/account/badges", std::nullopt, Into(out)))
    return base::Fail(err);
  return out;
}

base::Error Session::MarkBadgesSeen(const base::Context& ctx, const std::vector<std::string>& ids) {
  base::Json body = base::Json::object();
  // An empty list marks every badge as seen, not none, so a caller with nothing to mark must not
  // call this.
  if (ids.empty())
    body["all"] = true;
  else
    body["ids"] = ids;
  return Do(ctx, "POST", "/account/badges/seen", body);
}

base::Result<apiv2::Catalog> Client::Catalog(const base::Context& ctx) const {
  apiv2::Catalog out;
  if (base::Error err =
          doRequest(ctx, "GET", "/badges/catalog", std::nullopt, Into(out), kStartPage))
    return base::Fail(err);
  // An answer without a version is reported as Unreachable, the same kind of error as a failed
  // request, so callers can treat both alike.
  if (out.CatalogVersion.empty())
    return base::Fail(MakeUnreachable(base::New("the badge catalog is empty"), kStartPage));
  return out;
}

// JSON ---------------------------------------------------------------------------

base::Json ToJSON(const BadgeCategory& c) {
  base::Json j = base::Json::object();
  j["id"] = c.ID;
  j["name"] = c.Name;
  return j;
}

base::Json ToJSON(const BadgeLevel& l) {
  base::Json j = base::Json::object();
  j["level"] = l.Level;
  j["label"] = l.Label;
  j["threshold"] = l.Threshold;
  j["unit"] = l.Unit;
  j["text"] = l.Text;
  return j;
}

base::Json ToJSON(const Badge& b) {
  Writer w;
  base::Json j = base::Json::object();
  j["id"] = b.ID;
  j["category"] = b.Category;
  j["name"] = b.Name;
  j["description"] = b.Description;
  // An unset list is written as null and an empty one as [], and reading it back keeps the
  // difference.
  j["levels"] = w.List(b.Levels);
  j["icon"] = b.Icon;
  j["hidden_until_earned"] = b.HiddenUntilEarned;
  return j;
}

base::Json ToJSON(const Catalog& c) {
  Writer w;
  base::Json j = base::Json::object();
  j["catalog_version"] = c.CatalogVersion;
  j["categories"] = w.List(c.Categories);
  j["badges"] = w.List(c.Badges);
  return j;
}

// Returns a Result, as do the other records here that hold a time, directly or in a nested record;
// the writer's outcome is handed over by Done.
base::Result<base::Json> ToJSON(const EarnedBadge& e) {
  Writer w;
  base::Json j = base::Json::object();
  j["id"] = e.ID;
  j["level"] = e.Level;
  j["earned_at"] = w.Time(e.EarnedAt);
  j["seen"] = e.Seen;
  j["period"] = OptionalText(e.Period);
  return w.Done(std::move(j));
}

base::Json ToJSON(const BadgeProgress& p) {
  base::Json j = base::Json::object();
  j["id"] = p.ID;
  j["next_level"] = p.NextLevel;
  j["current"] = p.Current;
  j["target"] = p.Target;
  j["unit"] = p.Unit;
  return j;
}

base::Result<base::Json> ToJSON(const BadgesResponse& r) {
  Writer w;
  base::Json j = base::Json::object();
  j["catalog_version"] = r.CatalogVersion;
  j["earned"] = w.List(r.Earned);
  j["progress"] = w.List(r.Progress);
  j["evaluated_at"] = w.Time(r.EvaluatedAt);
  return w.Done(std::move(j));
}

base::Result<base::Json> ToJSON(const BadgeView& v) {
  Writer w;
  base::Json j = base::Json::object();
  j["badge"] = ToJSON(v.Badge);
  // The keys "earned" and "progress" are left out when unset, rather than written as null.
  if (v.Earned) j["earned"] = w.Take(ToJSON(*v.Earned));
  if (v.Progress) j["progress"] = ToJSON(*v.Progress);
  return w.Done(std::move(j));
}

base::Error FromJSON(const base::Json& j, BadgeCategory& out) {
  base::JsonReader r(j, "badge category");
  r.Get("id", out.ID).Get("name", out.Name);
  return r.Err();
}

base::Error FromJSON(const base::Json& j, BadgeLevel& out) {
  base::JsonReader r(j, "badge level");
  r.Get("level", out.Level).Get("label", out.Label).Get("threshold", out.Threshold);
  r.Get("unit", out.Unit).Get("text", out.Text);
  return r.Err();
}

base::Error FromJSON(const base::Json& j, Badge& out) {
  base::JsonReader r(j, "badge");
  r.Get("id", out.ID).Get("category", out.Category).Get("name", out.Name);
  r.Get("description", out.Description);
  // Goes through GetOptionalList because a badge may come without levels; the label and text
  // lookups then treat it as having none.
  GetOptionalList(r, "levels", out.Levels);
  r.Get("icon", out.Icon).Get("hidden_until_earned", out.HiddenUntilEarned);
  return r.Err();
}

base::Error FromJSON(const base::Json& j, Catalog& out) {
  base::JsonReader r(j, "badge catalog");
  r.Get("catalog_version", out.CatalogVersion);
  GetOptionalList(r, "categories", out.Categories);
  GetOptionalList(r, "badges", out.Badges);
  return r.Err();
}

base::Error FromJSON(const base::Json& j, EarnedBadge& out) {
  base::JsonReader r(j, "earned badge");
  r.Get("id", out.ID).Get("level", out.Level).Get("earned_at", out.EarnedAt);
  r.Get("seen", out.Seen);
  GetOptional(r, "period", out.Period);
  return r.Err();
}

base::Error FromJSON(const base::Json& j, BadgeProgress& out) {
  base::JsonReader r(j, "badge progress");
  r.Get("id", out.ID).Get("next_level", out.NextLevel).Get("current", out.Current);
  r.Get("target", out.Target).Get("unit", out.Unit);
  return r.Err();
}

base::Error FromJSON(const base::Json& j, BadgesResponse& out) {
  base::JsonReader r(j, "badges");
  r.Get("catalog_version", out.CatalogVersion);
  GetOptionalList(r, "earned", out.Earned);
  GetOptionalList(r, "progress", out.Progress);
  r.Get("evaluated_at", out.EvaluatedAt);
  return r.Err();
}

}  // namespace davevizida::apiv2
