/*
 * Decides when an account's badges are looked up and turns records not yet announced into one
 * notice. Run repeats Step, which picks up the current account and decides under the lock whether
 * a check is due; check then fetches, filters, notifies and marks seen. The hooks are called
 * without the lock held, so the account may change during a fetch, and check compares it again
 * before using the answer.
 */
#include "internal/agent/badges.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace davevizida::agent {

namespace {

std::string badgeName(const apiv2::EarnedBadge& record, const apiv2::Catalog& catalog) {
  apiv2::BadgeView view;
  if (std::optional<apiv2::Badge> badge = catalog.Badge(record.ID)) {
    view.Badge = *badge;
  } else {
    view.Badge.ID = record.ID;
  }
  view.Earned = record;
  return view.Title();
}

}  // namespace

Notice BadgeNotice(const std::vector<apiv2::EarnedBadge>& fresh, const apiv2::Catalog& catalog) {
  // Callers pass at least one record; an empty list would take the plural branch and read "0 new
  // badges".
  if (fresh.size() == 1) {
    return {"New Nimbo badge",
            fmt::format("You earned the {} badge. See it in Nimbo Zovaz \u2192 Badges.",
                        badgeName(fresh.front(), catalog))};
  }
  std::vector<std::string> parts;
  // Five records give three names and then "and 2 more"; exactly three give no such tail.
  for (size_t i = 0; i < fresh.size() && i < 3; ++i) parts.push_back(badgeName(fresh[i], catalog));
  if (fresh.size() > 3) parts.push_back(fmt::format("and {} more", fresh.size() - 3));
  return {"New Nimbo badges", fmt::format("You earned {} new badges: {}.", fresh.size(),
                                          base::JoinStrings(parts, ", "))};
}

void BadgeWatcher::init() {
  // Kick and Run may come first from different threads, so the signal is created under call_once.
  std::call_once(once, [this] { kick = std::make_unique<WakeSignal>(); });
}

base::Time BadgeWatcher::now() const {
  return Now ? Now() : base::Now();
}

base::Duration BadgeWatcher::interval() const {
  return Interval > base::Duration::zero() ? Interval : kDefaultInterval;
}

void BadgeWatcher::Kick() {
  init();
  kick->Poke();
}

void BadgeWatcher::Run(const base::Context& ctx) {
  init();
  WakeSignal::SleepFunc after = After;
  if (!after) {
    after = [](const base::Context& c, base::Duration d) {
      return base::SystemClock().Sleep(c, d);
    };
  }
  while (!ctx.Done()) {
    Step(ctx);
    kick->Wait(ctx, after, kLoopWait);
  }
}

bool BadgeWatcher::Step(const base::Context& ctx) {
  init();
  std::string current = Account ? Account() : "";
  bool enabled = Enabled ? Enabled() : true;
  base::Time t = now();
  bool due = false;
  {
    base::MutexLock lock(mu);
    // A switch of account clears both fields: the zero time makes the new account due at once, and
    // its levels are announced independently of the previous account's. Returning to an earlier
    // account therefore starts afresh too.
    if (current != account) {
      account = current;
      last = base::Time();
      notified.clear();
    }
    // A clock set back would otherwise delay the next check until it had caught up with last, so a
    // time before last counts as due.
    due = !current.empty() && enabled &&
          (last.IsZero() || t.Before(last) || t.Sub(last) >= interval());
    // Moved before the check runs: a failed check waits for the next due
    // time like any other.
    if (due) last = t;
  }
  if (due) check(ctx, current);
  return due;
}

void BadgeWatcher::check(const base::Context& parent, const std::string& forAccount) {
  auto [ctx, cancel] = base::WithTimeout(parent, kCheckLimit);
  // Releases the timeout's context on each of the return paths below.
  struct CancelOnReturn {
    base::CancelFunc cancel;
    ~CancelOnReturn() { cancel(); }
  } limit{cancel};
  base::Result<apiv2::BadgesResponse> answer =
      Fetch ? Fetch(ctx) : base::Fail(base::New("no badge source"));
  if (!answer) {
    Log.Warn("badges: could not check", {{"err", answer.error()}});
    return;
  }
  std::vector<apiv2::EarnedBadge> fresh;
  {
    base::MutexLock lock(mu);
    // The answer belongs to forAccount; after a switch, using it would announce one account's
    // badges to another and fill the wrong map.
    if (account != forAccount) return;
    for (apiv2::EarnedBadge& record : answer->Unseen()) {
      auto announced = notified.find(record.ID);
      // The map is updated inside the loop, so duplicates within one answer are caught as well:
      // levels 1, 1, 2 of a badge yield records for 1 and 2. The level is stored before the notice
      // goes out, so a failed MarkSeen does not repeat it.
      if (announced != notified.end() && announced->second >= record.Level) continue;
      notified[record.ID] = record.Level;
      fresh.push_back(std::move(record));
    }
  }
  if (fresh.empty()) return;
  apiv2::Catalog catalog;
  // A catalog that failed to load still serves what it holds; the names
  // fall back to IDs.
  if (Catalog) catalog = Catalog(ctx, answer->CatalogVersion).value;
  Notice notice = BadgeNotice(fresh, catalog);
  if (Notify) Notify(notice.Title, notice.Body);
  std::vector<std::string> ids;
  for (const apiv2::EarnedBadge& record : fresh) ids.push_back(record.ID);
  if (MarkSeen) {
    if (base::Error err = MarkSeen(ctx, ids))
      Log.Warn("badges: could not mark seen", {{"err", err}});
  }
  Log.Info("badges: new", {{"ids", base::JoinStrings(ids, ",")}});
}

}  // namespace davevizida::agent
