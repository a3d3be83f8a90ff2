/*
 * Fetches the account's subscription and usage, shows them as lines or JSON, and carries out the
 * plan command: the summary, the list of plans, or an upgrade through a checkout page. Arguments
 * are parsed and checked for clashes before a session is made, and runPlan then takes one of those
 * paths. The summary is printed on its own or again after a purchase that was waited for. Errors
 * from runPlan's service calls get plainer words in planErr, and its plain-text output goes
 * through printable.
 */
#include "internal/cli/plan.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "internal/apiv2/errors.h"
#include "internal/apiv2/plans.h"
#include "internal/base/text.h"
#include "internal/cli/account.h"
#include "internal/cli/control.h"
#include "internal/cli/dispatch.h"
#include "internal/cli/flags.h"
#include "internal/cli/plan_command.h"
#include "internal/cli/search.h"
#include "internal/platform/process_lifetime.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace davevizida::cli {

namespace {

constexpr std::string_view kPlanUsage =
    "Usage:\n"
    "  nimbodrive plan [--json]               show your Nimbo plan, storage used and renewal\n"
    "  nimbodrive plan --upgrade [<plan id>] [--wait]\n"
    "                                         open the nimbo.cloud upgrade page in your browser\n"
    "                                         (--wait: wait for the purchase, then show the new "
    "plan)\n"
    "  nimbodrive plan --plans                list the plans\n"
    "\n"
    "--upgrade prints the address too (add --no-browser to only print it). The page\n"
    "asks you to sign in to your Nimbo account; your plan changes as soon as the\n"
    "payment goes through.\n";

constexpr std::string_view kMoreSpace = "More space: nimbodrive plan --upgrade";

// An unknown period gives an empty word, so its row in the list only ends early.
std::string periodWord(std::string_view period) {
  if (period == "month") return "monthly";
  if (period == "year") return "yearly";
  if (period == "free") return "free";
  return "";
}

base::Error printLine(std::FILE* out, std::string_view line) {
  // The newline is added after printable has run, so the cleaning never touches the line's own
  // end.
  return writeOut(out, printable(line) + "\n");
}

base::Error runSummary(const base::Context& ctx, apiv2::Session& session, std::FILE* out,
                       bool json) {
  auto summary = LoadPlanSummary(ctx, session);
  if (!summary) return planErr(summary.error());
  if (json) {
    auto value = ToJSON(*summary);
    if (!value) return value.error();
    return writeJSONOut(out, *value);
  }
  for (const std::string& line : summary->Lines()) {
    if (auto err = printLine(out, line)) return err;
  }
  // The comparison needs the levels to rise in order from 80% to full. People on the free plan see
  // the offer at any level.
  if (summary->Subscription.Status == "free" || summary->Level() >= storagelevel::kWarn80) {
    return printLine(out, kMoreSpace);
  }
  return {};
}

}  // namespace

storagelevel::Level PlanSummary::Level() const {
  // UsedBytes is 0 both for an empty account and for a missing answer; only the flag tells them
  // apart.
  if (!UsageKnown) return storagelevel::kUnknown;
  return storagelevel::Of(UsedBytes, Subscription.QuotaBytes);
}

std::vector<std::string> PlanSummary::Lines() const {
  const apiv2::Subscription& sub = Subscription;
  std::vector<std::string> lines;
  // A plan without a name goes by its size.
  std::string plan =
      "Plan: " + (sub.Plan.Name.empty() ? apiv2::FormatBytes(sub.QuotaBytes) : sub.Plan.Name);
  if (std::string source = sub.SourceText(); !source.empty() && sub.Status != "free") {
    plan += " (bought on " + source + ")";
  }
  lines.push_back(std::move(plan));
  // Three cases: with usage and a quota, 50 of 200 bytes used shows both sizes and 25%; without
  // usage only the quota is shown; with a quota of 0 there is no storage line.
  if (UsageKnown && sub.QuotaBytes > 0) {
    // Percent stays exact where used × 100 would not fit in 64 bits.
    lines.push_back(fmt::format("Storage: {} of {} used ({}%)", apiv2::FormatBytes(UsedBytes),
                                apiv2::FormatBytes(sub.QuotaBytes),
                                storagelevel::Percent(UsedBytes, sub.QuotaBytes)));
  } else if (sub.QuotaBytes > 0) {
    lines.push_back("Storage: " + apiv2::FormatBytes(sub.QuotaBytes));
  }
  switch (Level()) {
    case storagelevel::kFull:
      lines.push_back(
          "Your Nimbo storage is full: new uploads are paused. Free up space or get more "
          "storage.");
      break;
    case storagelevel::kWarn95:
      lines.push_back(
          "Your Nimbo is 95% full: you're almost out of space. Get more space now to keep your "
          "uploads going.");
      break;
    case storagelevel::kWarn90:
      lines.push_back("Your Nimbo is 90% full. Get more space or tidy up anytime.");
      break;
    case storagelevel::kWarn80:
      lines.push_back("Your Nimbo is 80% full. Get more space or tidy up anytime.");
      break;
    // Below 80% and unknown usage both end here, without a warning.
    default:
      break;
  }
  lines.push_back("Status: " + sub.StatusText());
  if (sub.ManageURL && !sub.ManageURL->empty() && sub.Status != "free") {
    lines.push_back("Manage: " + *sub.ManageURL);
  }
  return lines;
}

base::Result<base::Json> ToJSON(const PlanSummary& s) {
  auto sub = apiv2::ToJSON(s.Subscription);
  if (!sub) return base::Fail(sub.error());
  base::Json j = base::Json::object();
  j["subscription"] = std::move(*sub);
  // Readers must look at usage_known first: used_bytes is written as 0 when the usage did not
  // arrive.
  j["used_bytes"] = s.UsedBytes;
  j["usage_known"] = s.UsageKnown;
  if (!s.StorageLevel.empty()) j["storage_level"] = s.StorageLevel;
  return j;
}

base::Result<PlanSummary> LoadPlanSummary(const base::Context& ctx, apiv2::Session& session) {
  auto sub = session.Subscription(ctx);
  if (!sub) return base::Fail(sub.error());
  PlanSummary summary;
  summary.Subscription = std::move(*sub);
  // Without the usage the summary only lacks the percentage and the warning.
  if (auto usage = session.Usage(ctx)) {
    summary.UsedBytes = usage->UsedBytes;
    summary.UsageKnown = true;
    if (summary.Subscription.QuotaBytes == 0) summary.Subscription.QuotaBytes = usage->QuotaBytes;
    // Comes last because Level reads the flag and the quota set just above. With a subscription
    // quota of 0 and a usage quota of 200, the level is worked out against 200.
    summary.StorageLevel = storagelevel::String(summary.Level());
  }
  return summary;
}

// Rows are tried in order and the first matching code wins. The original error is wrapped, not
// replaced, and one that matches no row comes back unchanged.
base::Error rewordProblem(const base::Error& err, std::initializer_list<problemWording> table) {
  for (const problemWording& row : table) {
    for (std::string_view code : row.codes) {
      if (apiv2::IsCode(err, code)) return base::Wrapf(err, "{}: {}", row.text, err);
    }
  }
  return err;
}

base::Error planErr(const base::Error& err) {
  return rewordProblem(
      err, {{{"billing_disabled"}, "upgrades are paused right now; try again later"},
            {{"session_revoked", "invalid_credentials"}, "Nimbo Zovaz could not sign in"}});
}

base::Result<planOpts> parsePlanArgs(const std::vector<std::string>& args, std::FILE* errOut) {
  FlagSet flags("plan", FlagSet::OnError::kContinue, errOut);
  useUsageText(flags, std::string(kPlanUsage));
  planOpts opts;
  bool* json = flags.Bool("json", false, "print JSON");
  bool* upgrade = flags.Bool("upgrade", false, "open the upgrade page");
  bool* plans = flags.Bool("plans", false, "list the plans");
  bool* noBrowser =
      flags.Bool("no-browser", false, "with --upgrade: print the address, don't open it");
  bool* wait = flags.Bool(
      "wait", false,
      "with --upgrade: wait (up to 30 minutes) for the purchase, then show the new plan");
  std::vector<std::string> words;
  std::vector<std::string> rest = args;
  // Parsing stops at the first plain word, so that word is set aside and the rest parsed again;
  // flags may then follow the plan ID. For `--upgrade p1 --wait` the first round sets upgrade and
  // leaves p1 and --wait, and the second sets wait and leaves nothing.
  while (true) {
    if (auto err = flags.Parse(rest)) return base::Fail(err);
    if (flags.Args().empty()) break;
    words.push_back(flags.Args().front());
    rest.assign(flags.Args().begin() + 1, flags.Args().end());
  }
  // Read only after the last round, since any round may set a flag.
  opts.json = *json;
  opts.upgrade = *upgrade;
  opts.plans = *plans;
  opts.noBrowser = *noBrowser;
  opts.wait = *wait;
  if (words.size() > 1 || (words.size() == 1 && !opts.upgrade)) {
    return base::Fail(base::Newf("a plan ID goes with --upgrade\n\n{}", kPlanUsage));
  }
  if (words.size() == 1) opts.planID = words[0];
  if (opts.upgrade && opts.plans) {
    return base::Fail(base::New("--upgrade and --plans don't go together"));
  }
  if (opts.wait && !opts.upgrade) return base::Fail(base::New("--wait goes with --upgrade"));
  return opts;
}

// Fails only when the opener cannot be found or started. How it ends is not reported, so success
// does not prove that a page appeared.
base::Error OpenBrowser(const std::string& url) {
  auto exe = platform::LookPath("xdg-open");
  if (!exe) return exe.error();
  platform::ChildSpec spec;
  spec.Path = *exe;
  spec.Args = {url};
  // The opener finds the desktop session through variables such as DISPLAY, so it gets the whole
  // environment.
  for (char** e = environ; *e != nullptr; ++e) spec.Env.emplace_back(*e);
  auto child = platform::StartChild(spec);
  if (!child) return child.error();
  // The opener hands the address to the desktop and ends; it is waited for
  // (an opener still running when this program ends is killed with it), but
  // not for ever: without a desktop session it runs the browser in the
  // foreground until that is closed, and the command goes on after a while.
  std::shared_ptr<platform::ChildProcess> owned(std::move(*child));
  // Shared with the thread, which may still be waiting after this function has returned; on the
  // stack the promise would be gone by then.
  auto ended = std::make_shared<std::promise<void>>();
  // Unlike one from std::async, this future does not block when it is destroyed, so the wait can
  // really be given up.
  std::future<void> waited = ended->get_future();
  std::thread([owned, ended] {
    base::Ignore(owned->Wait());  // how it ended is the desktop's business
    ended->set_value();
  }).detach();
  waited.wait_for(std::chrono::seconds(10));
  return {};
}

base::Error runPlan(const base::Context& ctx, apiv2::Session& session, std::FILE* out,
                    const std::function<base::Error(const std::string&)>& openBrowser,
                    const planOpts& opts, base::Clock& clock) {
  if (opts.plans) {
    auto plans = session.Client.Plans(ctx);
    if (!plans) return planErr(plans.error());
    if (opts.json) {
      base::Json list = base::Json::array();
      for (const apiv2::Plan& p : *plans) list.push_back(apiv2::ToJSON(p));
      return writeJSONOut(out, list);
    }
    std::string text;
    for (const apiv2::Plan& p : *plans) {
      // The ID is padded to 12 characters and the name to 8. Longer ones are not cut; they push
      // the rest of the row to the right.
      text += printable(fmt::format("{:<12} {:<8} {}", p.ID, p.Name, periodWord(p.Period))) + "\n";
    }
    return writeOut(out, text);
  }
  if (!opts.upgrade) return runSummary(ctx, session, out, opts.json);

  std::string cursor;
  // The cursor is taken before the checkout exists, so a purchase that goes through before the
  // waiting starts still counts as a change after it.
  if (opts.wait) {
    auto c = session.ChangesCursor(ctx);
    if (!c) return planErr(c.error());
    cursor = *c;
  }
  auto checkout = session.WebCheckout(ctx, opts.planID);
  if (!checkout) return planErr(checkout.error());
  // With JSON the command ends here: no browser is opened and no purchase is waited for.
  if (opts.json) {
    auto value = apiv2::ToJSON(*checkout);
    if (!value) return value.error();
    return writeJSONOut(out, *value);
  }
  // Printed before the browser is tried, so the address is there whatever the opener does.
  if (auto err = printLine(out, checkout->URL)) return err;
  // openBrowser returns an error, so the hint appears when opening failed. That does not end the
  // command: the user can still open the address by hand and the wait goes on.
  if (!opts.noBrowser && openBrowser(checkout->URL)) {
    if (auto err = printLine(out,
                             "Open that address in your browser to upgrade (it works for 15 "
                             "minutes)."))
      return err;
  }
  if (!opts.wait) return {};
  if (auto err = printLine(out, "Waiting for your purchase to go through\u2026")) return err;
  // Zero or less picks the default, a look every 5 seconds for at most 30 minutes.
  base::Duration poll = opts.poll > base::Duration::zero() ? opts.poll : std::chrono::seconds(5);
  base::Duration limit =
      opts.waitFor > base::Duration::zero() ? opts.waitFor : std::chrono::minutes(30);
  base::CancelableContext waitCtx = base::WithTimeout(ctx, limit);
  base::Error err = session.WaitEntitlementChange(waitCtx.ctx, cursor, poll, clock);
  // The time limit covers the wait alone; the summary below runs under the caller's context.
  waitCtx.cancel();
  if (err) {
    // Running out of time is told apart from a service error, because the purchase may still
    // arrive later.
    if (base::Is(err, base::ErrDeadlineExceeded)) {
      return base::New("no purchase arrived in 30 minutes; run `davevizida plan` later to check");
    }
    return planErr(err);
  }
  if (auto e = printLine(out, "Your plan changed:")) return e;
  // Loads everything afresh, so the lines show the plan as it is after the change.
  return runSummary(ctx, session, out, false);
}

base::Error cmdPlan(const std::vector<std::string>& args) {
  auto opts = parsePlanArgs(args, stderr);
  if (!opts) return unlessHelp(opts.error());
  // 1860 seconds are the 30 minutes of waiting plus one for the other requests, so the wait's own
  // limit is not cut short by this one.
  limitedContext limit(opts->wait ? std::chrono::seconds(1860) : std::chrono::seconds(60));
  prompter p = stdPrompter();
  auto session = apiSession(p);
  if (!session) return session.error();
  return runPlan(limit.ctx(), **session, stdout, OpenBrowser, *opts);
}

}  // namespace davevizida::cli
