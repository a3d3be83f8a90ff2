/*
 * Shows an account's recent activity, its signed-in devices and its badges, and signs devices out.
 * Each command parses its arguments into an options struct, builds a session with apiSession and
 * passes both to a run function, which fetches the data and prints it either as JSON or as an
 * aligned table. Activity is gathered page by page up to a limit. Badges need two steps in a fixed
 * order: the account's reply names a catalog version, and the cache then supplies the catalog that
 * gives the badges their text.
 */
#include "internal/cli/activity.h"

#include <cmath>

#include <fmt/format.h>

#include "internal/apiv2/activity.h"
#include "internal/apiv2/errors.h"
#include "internal/base/text.h"
#include "internal/cli/account.h"
#include "internal/cli/badges.h"
#include "internal/cli/control.h"
#include "internal/cli/dispatch.h"
#include "internal/cli/flags.h"
#include "internal/cli/plan_command.h"
#include "internal/cli/search.h"
#include "internal/cli/tabwriter.h"
#include "internal/paths/paths.h"

namespace davevizida::cli {

namespace {

constexpr std::string_view kActivityUsage =
    "Usage:\n"
    "  nimbodrive activity [--category security|sharing|billing|files] [--limit N] [--json]\n"
    "                                  show your account's recent activity, newest first\n"
    "  nimbodrive activity --devices [--json]\n"
    "                                  list the devices signed in to your account\n"
    "  nimbodrive activity --sign-out <device id>\n"
    "  nimbodrive activity --sign-out-others\n"
    "                                  sign out one device, or every device except this one\n"
    "\n"
    "Activity is kept for one year. Sign-ins show the device, its address and\n"
    "whether a two-step code was used.\n";

constexpr std::string_view kBadgesUsage =
    "Usage:\n"
    "  nimbodrive badges [--all] [--json]\n"
    "                                  the badges you have earned and how close you are to the "
    "rest\n"
    "\n"
    "Badges are awarded by Nimbo (the same ones show on the web, on your phone\n"
    "and here). --all also lists every level of every badge; --json prints what\n"
    "the Nimbo API answered (with --all, the badge catalog too).\n";

// The number is also written out in the help and error texts of parseActivityArgs, so a change
// here must be made there too.
constexpr int64_t kMaxActivity = 5000;
// The most that one request asks for; LoadActivity makes further requests for larger limits.
constexpr int64_t kActivityPage = 1000;

// Converts the items in order and gives up at the first one that fails, so a caller never prints a
// partial list. For an empty list, nullWhenEmpty chooses between null and [].
template <class T>
base::Result<base::Json> jsonList(const std::vector<T>& items, bool nullWhenEmpty) {
  if (items.empty() && nullWhenEmpty) return base::Json(nullptr);
  base::Json list = base::Json::array();
  for (const T& item : items) {
    auto value = apiv2::ToJSON(item);
    if (!value) return base::Fail(value.error());
    list.push_back(std::move(*value));
  }
  return list;
}

base::Error writeDevices(std::FILE* out, const std::vector<apiv2::SignedInDevice>& devices) {
  TabWriter tw;
  tw.Write("ID\tDEVICE\tLAST ACTIVE\tADDRESS\t\n");
  for (const apiv2::SignedInDevice& d : devices) {
    // The marker and platform are joined to the name first, so that printable is applied to the
    // whole cell at once.
    std::string device = d.Device.Name;
    if (d.Current) device += " (this device)";
    if (!d.Device.Platform.empty()) device += " \u00b7 " + d.Device.Platform;
    tw.Write(fmt::format("{}\t{}\t{}\t{}\t\n", printable(d.ID), printable(device),
                         localMinute(d.LastSeenAt), printable(d.LastIP)));
  }
  return writeOut(out, tw.Flush());
}

base::Error writeEvents(std::FILE* out, const std::vector<apiv2::ActivityEvent>& events) {
  // Returns before a table is started, so an empty result prints a sentence rather than nothing.
  if (events.empty()) return writeOut(out, "No activity yet.\n");
  TabWriter tw;
  for (const apiv2::ActivityEvent& e : events) {
    std::string what = e.Label();
    if (std::string where = e.Where(); !where.empty()) what += " \u2014 " + where;
    tw.Write(fmt::format("{}\t{}\t{}\n", localMinute(e.At), printable(what), printable(e.Detail)));
  }
  return writeOut(out, tw.Flush());
}

void writeLevels(TabWriter& tw, const apiv2::BadgeView& view) {
  // A badge with no levels or just one has nothing to list beyond its own row.
  const auto& levels = view.Badge.Levels;
  if (!levels || levels->size() < 2) return;
  for (const apiv2::BadgeLevel& level : *levels) {
    // Reaching a level includes those below it: with level 2 earned out of three, the first two
    // show [x] and the third [ ]. A badge not yet earned shows [ ] throughout.
    bool reached = view.Earned && view.Earned->Level >= level.Level;
    tw.Write(fmt::format("    [{}] {}\t{}\t\n", reached ? "x" : " ",
                         printable(view.Badge.LevelLabel(level.Level)), printable(level.Text)));
  }
}

}  // namespace

// Collects the flags and checks them before any session exists, so a wrong command line fails
// without contacting the service. The category and limit are checked in every mode, even with
// --devices or a sign-out, which don't use them.
base::Result<activityOpts> parseActivityArgs(const std::vector<std::string>& args,
                                             std::FILE* errOut) {
  FlagSet flags("activity", FlagSet::OnError::kContinue, errOut);
  useUsageText(flags, std::string(kActivityUsage));
  // Built once from the known categories, so the flag's help and the error below list the same
  // names.
  const std::string categories = base::JoinStrings(apiv2::ActivityCategories(), ", ");
  std::string* category = flags.String("category", "", "only this kind of activity: " + categories);
  int64_t* limit = flags.Int("limit", 30, "how many entries to show (at most 5000)");
  bool* devices = flags.Bool("devices", false, "list signed-in devices");
  std::string* signOut =
      flags.String("sign-out", "", "sign out the device with this ID (from --devices)");
  bool* signOutOthers =
      flags.Bool("sign-out-others", false, "sign out every device except this one");
  bool* json = flags.Bool("json", false, "print JSON");
  if (auto err = flags.Parse(args)) return base::Fail(err);
  if (!flags.Args().empty()) {
    return base::Fail(
        base::Newf("unexpected {}\n\n{}", base::Quote(flags.Args()[0]), kActivityUsage));
  }
  // Filled by position, so the order must match the struct's fields; two swapped flags of the same
  // type would still compile.
  activityOpts opts{*category, *limit, *devices, *signOut, *signOutOthers, *json};
  if (!opts.category.empty()) {
    const auto& known = apiv2::ActivityCategories();
    if (std::find(known.begin(), known.end(), opts.category) == known.end()) {
      return base::Fail(base::Newf("--category must be one of {}", categories));
    }
  }
  if (opts.limit < 1 || opts.limit > kMaxActivity) {
    return base::Fail(base::New("--limit must be between 1 and 5000"));
  }
  // Counts how many of the three modes were chosen: --devices with --sign-out-others gives 2 and
  // is refused, while 0 means the plain activity list.
  if (int(opts.devices) + int(!opts.signOut.empty()) + int(opts.signOutOthers) > 1) {
    return base::Fail(base::New("--devices, --sign-out and --sign-out-others don't go together"));
  }
  return opts;
}

// Follows the service's cursor from page to page until the limit is reached or the pages run out.
// An error on a later page discards the events already collected, so the caller gets either a full
// answer or none.
base::Result<std::vector<apiv2::ActivityEvent>> LoadActivity(const base::Context& ctx,
                                                             apiv2::Session& session,
                                                             std::string_view category,
                                                             int64_t limit) {
  std::vector<apiv2::ActivityEvent> events;
  std::string cursor;
  while (static_cast<int64_t>(events.size()) < limit) {
    // Asks only for what is still missing: a limit of 2500 leads to requests for 1000, 1000 and
    // 500 when each page comes back full.
    int64_t size = std::min<int64_t>(limit - static_cast<int64_t>(events.size()), kActivityPage);
    auto page = session.Activity(ctx, category, cursor, size);
    if (!page) return base::Fail(page.error());
    bool empty = !page->Events || page->Events->empty();
    if (page->Events) {
      // A service that sends more than it was asked for is held to the limit.
      for (auto& e : *page->Events) {
        if (static_cast<int64_t>(events.size()) == limit) break;
        events.push_back(std::move(e));
      }
    }
    // An empty page ends the loop even if it carries a cursor. Without that check, a service that
    // kept sending empty pages with cursors would keep this loop running.
    if (!page->NextCursor || empty) break;
    cursor = *page->NextCursor;
  }
  return events;
}

// Checks the modes in a fixed order, sign-outs first, and returns from the first that applies.
// parseActivityArgs has already ruled out combinations. The sign-outs print plain text even with
// --json.
base::Error runActivity(const base::Context& ctx, apiv2::Session& session, std::FILE* out,
                        const activityOpts& opts) {
  if (opts.signOutOthers) {
    auto count = session.RevokeOtherSessions(ctx);
    if (!count) return planErr(count.error());
    if (*count == 0) return writeOut(out, "No other devices were signed in.\n");
    if (*count == 1) return writeOut(out, "Signed out 1 other device.\n");
    return writeOut(out, fmt::format("Signed out {} other devices.\n", *count));
  }
  if (!opts.signOut.empty()) {
    if (auto err = session.RevokeSession(ctx, opts.signOut)) {
      // The usual cause is a mistyped ID, so this one code gets a message that names the ID and
      // the command that lists valid ones.
      if (apiv2::IsCode(err, "not_found")) {
        return base::Newf("no signed-in device has ID {} (see `davevizida activity --devices`)",
                          base::Quote(opts.signOut));
      }
      return planErr(err);
    }
    return writeOut(out, "Signed out.\n");
  }
  if (opts.devices) {
    auto devices = session.Sessions(ctx);
    if (!devices) return planErr(devices.error());
    if (opts.json) {
      // Passes false, so no devices prints as [], unlike the event list below.
      auto value = jsonList(*devices, false);
      if (!value) return value.error();
      return writeJSONOut(out, *value);
    }
    return writeDevices(out, *devices);
  }
  auto events = LoadActivity(ctx, session, opts.category, opts.limit);
  if (!events) return planErr(events.error());
  if (opts.json) {
    // No events is a list never filled: null.
    auto value = jsonList(*events, true);
    if (!value) return value.error();
    return writeJSONOut(out, *value);
  }
  return writeEvents(out, *events);
}

base::Error cmdActivity(const std::vector<std::string>& args) {
  auto opts = parseActivityArgs(args, stderr);
  if (!opts) return unlessHelp(opts.error());
  limitedContext limit(std::chrono::seconds(120));
  // Must outlive the session, whose two-step callback keeps a pointer to it, so it is declared
  // first.
  prompter p = stdPrompter();
  auto session = apiSession(p);
  if (!session) return session.error();
  return runActivity(limit.ctx(), **session, stdout, *opts);
}

// Badges ---------------------------------------------------------------------------

base::Result<std::unique_ptr<apiv2::BadgeCache>> BadgeCache(const apiv2::Client& client) {
  auto dirs = paths::Default();
  if (!dirs) return base::Fail(dirs.error());
  auto cache = std::make_unique<apiv2::BadgeCache>();
  cache->Client = client;
  cache->Dir = dirs->BadgesCache();
  return cache;
}

// Asks for the badges first, because their reply names the catalog version to load. If only the
// catalog fails, the result carries the error together with the reply already received, so callers
// must check err before relying on the catalog.
base::WithError<LoadedBadges> LoadBadges(const base::Context& ctx, apiv2::Session& session,
                                         apiv2::BadgeCache& cache) {
  base::WithError<LoadedBadges> result;
  auto response = session.Badges(ctx);
  if (!response) {
    result.err = response.error();
    return result;
  }
  result.value.Response = std::move(*response);
  auto catalog = cache.Catalog(ctx, result.value.Response.CatalogVersion);
  if (!catalog) {
    result.err = catalog.error();
  } else {
    result.value.Catalog = std::move(*catalog);
  }
  return result;
}

// The fraction is clamped first, so the number of marks stays between 0 and 10 and neither string
// gets a negative length.
std::string progressBar(double fraction) {
  fraction = std::clamp(fraction, 0.0, 1.0);
  // The bar rounds to the nearest tenth while the percentage is cut off: 0.75 gives eight # and
  // two - with 75%, and 0.955 fills all ten marks but still shows 95%.
  int n = static_cast<int>(10 * fraction + 0.5);
  return "[" + std::string(n, '#') + std::string(10 - n, '-') + "] " +
         fmt::format("{:3d}%", static_cast<int>(100 * fraction));
}

// Builds the whole listing as one string, earned badges first and the rest after, each group in
// the order of the views.
std::string writeBadges(const std::vector<apiv2::BadgeView>& views, bool all) {
  // These point into views rather than copying, so they are valid only while the caller's list
  // exists and is not resized.
  std::vector<const apiv2::BadgeView*> earned, toEarn;
  for (const apiv2::BadgeView& v : views) (v.Earned ? earned : toEarn).push_back(&v);
  TabWriter tw;
  if (!earned.empty()) {
    tw.Write(fmt::format("Earned ({})\n", earned.size()));
    for (const apiv2::BadgeView* v : earned) {
      tw.Write(fmt::format("  {}\t{}\t{}\n", printable(v->Title()),
                           v->Earned->EarnedAt.Local().Format("2 Jan 2006"),
                           v->Earned->Seen ? "" : "NEW"));
      // An earned badge can still have progress, which is then shown as the way to its next level.
      if (v->Progress) {
        tw.Write(fmt::format("    next: {}\t{}\t\n", progressBar(v->Progress->Fraction()),
                             printable(v->ProgressText())));
      }
      if (all) writeLevels(tw, *v);
    }
  } else {
    tw.Write("No badges yet. Keep using Nimbo: your first ones are close.\n");
  }
  if (!toEarn.empty()) {
    tw.Write(fmt::format("\nStill to earn ({})\n", toEarn.size()));
    for (const apiv2::BadgeView* v : toEarn) {
      std::string about = v->Badge.Description;
      std::string progress;
      if (v->Progress) {
        // The text of the next level says what to do now, so it replaces the general description,
        // which stays when that level has no text.
        if (std::string text = v->Badge.LevelText(v->Progress->NextLevel); !text.empty()) {
          about = text;
        }
        progress = progressBar(v->Progress->Fraction()) + "  " + v->ProgressText();
      }
      tw.Write(fmt::format("  {}\t{}\t{}\n", printable(v->Title()), printable(about),
                           printable(progress)));
      if (all) writeLevels(tw, *v);
    }
  }
  return tw.Flush();
}

base::Result<badgesOpts> parseBadgesArgs(const std::vector<std::string>& args, std::FILE* errOut) {
  FlagSet flags("badges", FlagSet::OnError::kContinue, errOut);
  useUsageText(flags, std::string(kBadgesUsage));
  bool* all = flags.Bool("all", false, "list every level of every badge");
  bool* json = flags.Bool("json", false, "print JSON");
  if (auto err = flags.Parse(args)) return base::Fail(err);
  if (!flags.Args().empty()) {
    return base::Fail(
        base::Newf("unexpected {}\n\n{}", base::Quote(flags.Args()[0]), kBadgesUsage));
  }
  return badgesOpts{*all, *json};
}

base::Error runBadges(const base::Context& ctx, apiv2::Session& session, apiv2::BadgeCache& cache,
                      bool all, bool json, std::FILE* out) {
  // Plain --json prints only the account's reply, so the catalog is not loaded and a catalog
  // failure cannot affect it.
  if (json && !all) {
    auto response = session.Badges(ctx);
    if (!response) return planErr(response.error());
    auto value = apiv2::ToJSON(*response);
    if (!value) return value.error();
    return writeJSONOut(out, *value);
  }
  auto loaded = LoadBadges(ctx, session, cache);
  if (loaded.err) return planErr(loaded.err);
  if (json) {
    auto account = apiv2::ToJSON(loaded.value.Response);
    if (!account) return account.error();
    // Keeps the two answers apart under "account" and "catalog", so with --all the JSON has a
    // different outer shape than without it.
    base::Json both = base::Json::object();
    both["account"] = std::move(*account);
    both["catalog"] = apiv2::ToJSON(loaded.value.Catalog);
    return writeJSONOut(out, both);
  }
  // The list made by Views is a temporary that lives until this statement ends, long enough for
  // the pointers writeBadges keeps into it.
  return writeOut(out, writeBadges(apiv2::Views(loaded.value.Catalog, loaded.value.Response), all));
}

base::Error cmdBadges(const std::vector<std::string>& args) {
  auto opts = parseBadgesArgs(args, stderr);
  if (!opts) return unlessHelp(opts.error());
  limitedContext limit(std::chrono::seconds(60));
  prompter p = stdPrompter();
  auto session = apiSession(p);
  if (!session) return session.error();
  // Uses the session's own client, so the catalog comes from the same service address as the
  // badges.
  auto cache = BadgeCache((*session)->Client);
  if (!cache) return cache.error();
  return runBadges(limit.ctx(), **session, **cache, opts->all, opts->json, stdout);
}

}  // namespace davevizida::cli
