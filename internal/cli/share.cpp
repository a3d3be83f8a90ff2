/*
 * Makes, lists and revokes share links, and can put a link on the clipboard or report it in a
 * notification. cmdShare drives it: the arguments become a shareOpts, a session is opened, and
 * runShare takes one of its three branches. Options are checked before the service is asked, and a
 * password is prompted for after the other options have passed, so a typing mistake costs no link.
 * The link goes to standard output and the remarks about it to a separate stream. With notify set,
 * failures after parsing are also shown to the user by notifyUser.
 */
#include "internal/cli/share.h"

#include <fmt/format.h>

#include "internal/apiv2/errors.h"
#include "internal/apiv2/shares.h"
#include "internal/base/text.h"
#include "internal/cli/account.h"
#include "internal/cli/control.h"
#include "internal/cli/dispatch.h"
#include "internal/cli/flags.h"
#include "internal/cli/plan_command.h"
#include "internal/cli/search.h"
#include "internal/cli/storage_path.h"
#include "internal/cli/tabwriter.h"
#include "internal/clipboard/clipboard.h"
#include "internal/platform/win_platform.h"
#include "internal/winnotify/winnotify.h"

namespace davevizida::cli {

// runShare calls the clipboard through this variable, so another function can be put in its place.
// It must not be left empty, since calling an empty std::function throws.
std::function<base::Error(std::string_view)> writeClipboard = clipboard::Write;

namespace {

constexpr std::string_view kShareUsage =
    "Usage:\n"
    "  nimbodrive share <path> [--expires 7d] [--password] [--view-only] [--max-downloads N] "
    "[--json]\n"
    "  nimbodrive share <path> --copy [--notify]\n"
    "  nimbodrive share --list [<path>] [--json]\n"
    "  nimbodrive share --revoke <share-id>\n"
    "\n"
    "<path> is a file or folder in your Nimbo drive (e.g. ~/Nimbo/Photos/beach.jpg)\n"
    "or a path in your Nimbo storage (Photos/beach.jpg; write nimbo:Photos/beach.jpg\n"
    "when it could be taken for a local file). The link is printed on its own line.\n"
    "--password asks for the link's password without showing it (or reads one line\n"
    "from standard input when that is not a terminal). --copy also puts the link on\n"
    "the clipboard, as the \"Copy Nimbo link\" menu does: without link options it\n"
    "reuses the item's newest active link, so copying twice gives the same link;\n"
    "with options it always makes a new one. --notify reports in a notification or\n"
    "a dialog instead of the console; the file manager's \"Copy Nimbo link\" menu\n"
    "(File Explorer, GNOME Files) uses it.\n";

// The highest number parseExpiry takes in front of "d" or "w". It has five digits, and the length
// test there relies on that.
constexpr int64_t kMaxDays = 36500;
constexpr std::string_view kTitle = "Nimbo Zovaz";

// The part after the last slash: "Photos/beach.jpg" gives "beach.jpg", and a path without a slash
// comes back whole.
std::string storageName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Rows are gathered first and written in one go, since column widths are known only after the last
// share. Texts from the service pass through printable, which also turns tabs and line breaks into
// "?", so a file name cannot add a column or a row.
base::Error writeShares(std::FILE* out, const std::vector<apiv2::Share>& shares) {
  TabWriter tw;
  tw.Write("ID\tKIND\tSTATUS\tLINK OR RECIPIENT\tEXPIRES\tDOWNLOADS\tITEM\n");
  for (const apiv2::Share& s : shares) {
    std::string downloads = std::to_string(s.Downloads);
    // With a cap the column reads used/allowed, such as 3/10; without one it is the bare count.
    if (s.MaxDownloads) downloads += "/" + std::to_string(*s.MaxDownloads);
    std::string item = s.ItemID;
    // The best name at hand is shown: the path, else the name, else the ID when the share came
    // without its item.
    if (s.Item) item = !s.Item->Path.empty() ? s.Item->Path : s.Item->Name;
    tw.Write(
        fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", printable(s.ID), printable(s.Kind),
                    printable(s.Status), printable(s.Kind == "user" ? s.RecipientEmail : s.URL),
                    s.ExpiresAt ? localMinute(*s.ExpiresAt) : "never", downloads, printable(item)));
  }
  return writeOut(out, tw.Flush());
}

}  // namespace

// Empty and zero stand for "not given", so --max-downloads 0 is no link option and --copy with it
// still reuses a link. parseShareArgs uses this to refuse options next to --list, and runShare to
// choose between reusing and creating.
bool shareOpts::hasLinkOptions() const {
  return !expires.empty() || password || viewOnly || maxDownloads > 0;
}

base::Result<shareOpts> parseShareArgs(const std::vector<std::string>& args, std::FILE* errOut) {
  FlagSet flags("share", FlagSet::OnError::kContinue, errOut);
  useUsageText(flags, std::string(kShareUsage));
  std::string* expires =
      flags.String("expires", "",
                   "link stops working after this long (30m, 12h, 7d, 2w) or at an RFC 3339 time");
  bool* password =
      flags.Bool("password", false, "protect the link with a password (asked for, never shown)");
  bool* viewOnly = flags.Bool("view-only", false, "visitors can view but not download");
  int64_t* maxDownloads =
      flags.Int("max-downloads", 0, "downloads allowed in total (0 = no limit)");
  bool* list = flags.Bool("list", false, "list your shares (of <path>, if given)");
  std::string* revoke = flags.String("revoke", "", "revoke the share with this ID");
  bool* json = flags.Bool("json", false, "print JSON");
  bool* copy = flags.Bool(
      "copy", false,
      "copy the link to the clipboard (reusing the item's link unless options are given)");
  bool* notify =
      flags.Bool("notify", false,
                 "report in a notification or dialog instead of the console (file manager menu)");

  std::vector<std::string> items;
  std::vector<std::string> rest = args;
  // Parse stops at the first argument that is no flag. That argument is taken as a path and
  // parsing goes on behind it, so "share a.jpg --json" works like "share --json a.jpg". Flag
  // values live in the pointers above and add up over the rounds; each round uses up at least one
  // argument, so the loop ends.
  while (true) {
    if (auto err = flags.Parse(rest)) return base::Fail(err);
    if (flags.Args().empty()) break;
    items.push_back(flags.Args().front());
    rest.assign(flags.Args().begin() + 1, flags.Args().end());
  }
  shareOpts o;
  o.expires = *expires;
  o.password = *password;
  o.viewOnly = *viewOnly;
  o.maxDownloads = *maxDownloads;
  o.list = *list;
  o.revoke = *revoke;
  o.json = *json;
  o.copy = *copy;
  o.notify = *notify;
  // Asks whether the flag was typed, not whether it has a value, so --revoke with an empty ID is
  // not answered with "say what to share".
  bool revoking = flags.Given("revoke");

  // The first rule that is broken decides the message, so the order matters: two paths together
  // with --revoke, for example, are reported as too many paths.
  std::string fail;
  if (items.size() > 1) {
    fail = fmt::format("share one path at a time (got {})\n\n{}", items.size(), kShareUsage);
  } else if (revoking && (o.list || !items.empty())) {
    fail = "--revoke takes only a share ID";
  } else if (!revoking && !o.list && items.empty()) {
    fail = "say what to share\n\n" + std::string(kShareUsage);
  } else if (o.maxDownloads < 0) {
    // Needs its own check because hasLinkOptions tests for more than zero and would treat a
    // negative number as not given. Zero passes and means no limit.
    fail = "--max-downloads must be 1 or more";
  } else if (o.list && o.hasLinkOptions()) {
    fail = "--list cannot be combined with link options";
  } else if ((o.copy || o.notify) && (o.list || revoking)) {
    fail = "--copy and --notify are for making a link, not with --list or --revoke";
  } else if (o.notify && !o.copy) {
    fail = "--notify needs --copy";
  } else if (o.notify && o.password) {
    // The notification mode is run from a file manager menu, where there is no console to type a
    // password at.
    fail = "--notify cannot ask for a link password";
  }
  if (!fail.empty()) return base::Fail(base::New(fail));
  if (!items.empty()) o.path = items[0];
  return o;
}

// Turns what was typed into a point in time after now. A full RFC 3339 time is tried first, then a
// count of days or weeks, then the smaller units of unitDuration, which knows neither d nor w.
base::Result<base::Time> parseExpiry(std::string_view typed, const base::Time& now) {
  std::string_view text = base::TrimSpace(typed);
  auto usage = [&] {
    return base::Fail(
        base::Newf("--expires {}: use a duration like 30m, 12h, 7d or 2w, or a time like "
                   "2026-12-31T18:00:00Z",
                   base::Quote(text)));
  };
  if (text.empty()) return usage();
  if (auto at = base::ParseRFC3339(text)) {
    // A time equal to now is refused too. The one-minute minimum below applies to lengths, not to
    // times given in full.
    if (!at->After(now))
      return base::Fail(base::Newf("--expires {} is in the past", base::Quote(text)));
    return *at;
  }
  // Starts at zero and stays there when the count is out of range, so the minimum check further
  // down refuses it.
  base::Duration length{};
  if (base::HasSuffix(text, "d") || base::HasSuffix(text, "w")) {
    std::string_view count = text.substr(0, text.size() - 1);
    // Also catches an empty count ("d"), a sign and a fraction, so the conversion below sees
    // digits and nothing else.
    if (!allDigits(count)) return usage();
    // Any count outside 1 to 36500 is no usable length.
    int64_t n = count.size() > 5 ? 0 : std::stoll(std::string(count));
    if (n >= 1 && n <= kMaxDays) {
      // 2w becomes 24 * 14 = 336 hours. Days are fixed spans of 24 hours, so the local clock time
      // can shift when summer time starts or ends in between.
      length = std::chrono::hours(24 * (text.back() == 'w' ? 7 * n : n));
    }
  } else {
    auto d = unitDuration(text);
    if (!d) return usage();
    length = *d;
  }
  // 30s is refused and 1m is the shortest length that passes.
  if (length < std::chrono::minutes(1)) {
    return base::Fail(base::Newf("--expires {}: give at least one minute", base::Quote(text)));
  }
  return now.Add(length);
}

// Reads the password for a new link. At a terminal the typing is hidden, so it is asked for twice
// to catch slips; piped input is read once, which lets a script supply a single line.
base::Result<std::string> sharePassword(prompter& p) {
  auto password = p.password("Link password: ");
  if (!password) return base::Fail(password.error());
  if (password->empty()) return base::Fail(base::New("no password entered"));
  if (p.terminal) {
    auto again = p.password("Repeat the link password: ");
    if (!again) return base::Fail(again.error());
    if (*again != *password) return base::Fail(base::New("the two passwords don't match"));
  }
  // Counts characters, not bytes, so an accented letter in UTF-8 counts once towards both limits.
  size_t length = base::RuneCount(*password);
  if (length < apiv2::kMinLinkPassword || length > apiv2::kMaxLinkPassword) {
    return base::Fail(base::Newf("a link password needs {} to {} characters",
                                 apiv2::kMinLinkPassword, apiv2::kMaxLinkPassword));
  }
  return password;
}

// Builds the short message for a copied link, such as "Link to beach.jpg copied (its existing
// link). It is view-only." The restrictions matter most for a reused link, whose settings were
// chosen earlier. The text is not yet fit for a terminal; runShare and showDialog put it through
// printable before printing.
std::string copiedMessage(std::string_view path, bool reused, const apiv2::Share& share) {
  std::string sentence =
      "Link to " + storageName(path) + (reused ? " copied (its existing link)." : " copied.");
  std::vector<std::string> notes;
  if (share.HasPassword) notes.push_back("it needs the link's password");
  if (!share.AllowDownload) notes.push_back("it is view-only");
  if (share.ExpiresAt) notes.push_back("it expires " + localMinute(*share.ExpiresAt));
  if (notes.empty()) return sentence;
  std::string joined = base::JoinStrings(notes, "; ");
  // The notes start in lower case because each can stand in the middle; just the first letter of
  // the joined text is raised. The cast is needed because toupper is undefined for negative char
  // values.
  joined[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(joined[0])));
  return sentence + " " + joined + ".";
}

std::string describeLink(std::string_view path, const apiv2::Share& share) {
  std::string text = fmt::format("Anyone with this link can {} {}",
                                 share.AllowDownload ? "view and download" : "view (not download)",
                                 printable(path));
  std::vector<std::string> details;
  if (share.HasPassword) details.push_back("password protected");
  if (share.ExpiresAt) {
    // The digits are a layout that shows where each part goes, not a date. The zone is included
    // because this text may be passed on with the link.
    details.push_back("expires " + share.ExpiresAt->Local().Format("2006-01-02 15:04 MST"));
  }
  if (share.MaxDownloads)
    details.push_back(fmt::format("{} download(s) allowed", *share.MaxDownloads));
  if (!details.empty()) text += " (" + base::JoinStrings(details, ", ") + ")";
  std::string id = printable(share.ID);
  return text + fmt::format(".\nShare ID {}; revoke with `davevizida share --revoke {}`.", id, id);
}

// Gives known problem codes a sentence that fits sharing. Here not_found speaks of a file or
// folder, so the revoke branch of runShare handles that code itself before calling this.
base::Error shareErr(const base::Error& err) {
  return rewordProblem(
      err,
      {{{"not_found"},
        "Nimbo couldn't find that file or folder (it may have been moved, deleted, or not "
        "uploaded yet)"},
       {{"rate_limited"}, "too many links created in a short time; wait a minute and try again"},
       {{"sharing_disabled"}, "sharing is switched off for this Nimbo account right now"},
       {{"session_revoked", "invalid_credentials"}, "Nimbo Zovaz could not sign in to share"}});
}

// Does one job per call: revoke, list, or make a link. An empty error means success. The order is
// to check options, find the item, talk to the service about the share, and then print.
base::Error runShare(const base::Context& ctx, apiv2::Session& session, prompter& p,
                     const std::vector<std::string>& roots, std::FILE* out, const shareOpts& opts) {
  if (!opts.revoke.empty() || (!opts.list && opts.path.empty())) {
    if (auto err = session.RevokeShare(ctx, opts.revoke)) {
      if (apiv2::IsCode(err, "not_found")) {
        return base::Newf("you have no share with ID {} (see `davevizida share --list`)",
                          printable(opts.revoke));
      }
      return shareErr(err);
    }
    return writeOut(
        out, fmt::format("Revoked share {}; its link no longer works.\n", printable(opts.revoke)));
  }

  apiv2::ShareCreate create;
  if (!opts.list) {
    if (!opts.expires.empty()) {
      auto at = parseExpiry(opts.expires, base::Now());
      if (!at) return at.error();
      // Sent in UTC and cut to whole seconds, so 15:30:10.7 becomes 15:30:10 and the link ends a
      // fraction earlier than asked, never later.
      create.ExpiresAt = at->UTC().Truncate(std::chrono::seconds(1));
    }
    // Limits are filled in only when asked for; otherwise the fields keep the defaults of
    // ShareCreate.
    if (opts.maxDownloads > 0) create.MaxDownloads = opts.maxDownloads;
    if (opts.viewOnly) create.AllowDownload = false;
    // Asked only once every other option has passed its checks.
    if (opts.password) {
      auto password = sharePassword(p);
      if (!password) return password.error();
      create.Password = std::move(*password);
    }
  }

  std::string path, itemID;
  // Just --list gets here without a path. itemID then stays empty and ListShares is asked without
  // naming an item.
  if (!opts.path.empty()) {
    auto storage = nimboPath(opts.path, roots, true);
    if (!storage) return storage.error();
    path = *storage;
    // An empty storage path is the top folder itself. It can be listed but not shared, and this is
    // settled before the service is asked.
    if (path.empty() && !opts.list) {
      return base::New("your top Nimbo folder can't be shared; share a file or folder inside it");
    }
    auto item = session.Resolve(ctx, path);
    if (!item) return shareErr(item.error());
    itemID = item->ID;
  }

  if (opts.list) {
    auto shares = session.ListShares(ctx, itemID);
    if (!shares) return shareErr(shares.error());
    if (opts.json) {
      base::Json list = base::Json::array();
      // The whole array is built before anything is written, so a share that fails to convert
      // leaves no half-finished JSON on the output.
      for (const apiv2::Share& s : *shares) {
        auto value = apiv2::ToJSON(s);
        if (!value) return value.error();
        list.push_back(std::move(*value));
      }
      return writeJSONOut(out, list);
    }
    // Comes after the JSON branch, so --list --json prints an empty array here and not a sentence.
    if (shares->empty()) return writeOut(out, "No active shares.\n");
    return writeShares(out, *shares);
  }

  create.ItemID = itemID;
  create.Kind = "link";
  apiv2::Share share;
  bool reused = false;
  // Plain --copy may hand back a link the item already has. With link options a new one is made,
  // since an old link need not have the expiry, password or limits just asked for.
  if (opts.copy && !opts.hasLinkOptions()) {
    auto link = session.LinkForItem(ctx, itemID);
    if (!link) return shareErr(link.error());
    share = std::move(link->Share);
    reused = link->Reused;
  } else {
    auto made = session.CreateShare(ctx, create);
    if (!made) return shareErr(made.error());
    share = std::move(*made);
  }

  if (opts.copy) {
    // Nothing has been printed yet at this point. The link is also put into the error text,
    // because under --notify that text is what the user gets to see.
    if (base::Error err = writeClipboard(share.URL)) {
      // The link exists now: it is shown even though it did not reach the
      // clipboard.
      base::Ignore(writeOut(out, printable(share.URL) + "\n"));
      return base::Wrapf(err, "the link is {}, but it could not be copied to the clipboard: {}",
                         printable(share.URL), err);
    }
    // report is set by cmdShare for --notify; the normal output below is still written.
    if (opts.report) opts.report(copiedMessage(path, reused, share));
  }
  if (opts.json) {
    auto value = apiv2::ToJSON(share);
    if (!value) return value.error();
    return writeJSONOut(out, *value);
  }
  // The bare link is alone on its stream, so it can be piped into another program; the explanation
  // goes to opts.notes.
  if (auto err = writeOut(out, printable(share.URL) + "\n")) return err;
  std::string notes;
  if (opts.copy) notes += printable(copiedMessage(path, reused, share)) + "\n";
  notes += describeLink(path, share) + "\n";
  return writeOut(opts.notes, notes);
}

// Returns whether the notification could be shown. If not, the text is written to standard error,
// made printable there because it may hold names from the service.
bool showDialog(const std::string& title, const std::string& text, bool failure) {
  // No message box here: a desktop notification stands in for it.
  std::unique_ptr<platform::Platform> p = platform::NewNoCloudPlatform();
  base::Error err = winnotify::Show(*p, title, text, failure);
  if (!err) return true;
  base::Ignore(writeOut(stderr, fmt::format("{}: {}\n", title, printable(text))));
  return false;
}

// Good news goes to the running client if it can be reached, and otherwise to showDialog. Failures
// go straight to showDialog, which takes no context, so running out of time can itself still be
// reported.
void notifyUser(const base::Context& ctx, const std::string& text, bool failure) {
  if (failure) {
    showDialog(std::string(kTitle), text, true);
    return;
  }
  if (auto client = dial()) {
    // Keeps a client that accepts the connection but does not answer from using up the command's
    // remaining time; after five seconds the dialog path takes over.
    base::CancelableContext limit = base::WithTimeout(ctx, std::chrono::seconds(5));
    base::Error err = (*client)->Notify(limit.ctx, text);
    limit.cancel();
    if (!err) return;
  }
  showDialog(std::string(kTitle), text, false);
}

// Mistakes in the arguments are returned before --notify can take effect, so they are not shown as
// a notification.
base::Error cmdShare(const std::vector<std::string>& args) {
  auto opts = parseShareArgs(args, stderr);
  if (!opts) return unlessHelp(opts.error());
  // The two minutes start before the session is opened and before prompts appear, so time spent
  // typing a password counts against them.
  limitedContext limit(std::chrono::seconds(120));
  if (opts->notify) {
    // limit is captured by reference, which holds because runShare calls report while this
    // function is still running; the callback must not be kept for later.
    opts->report = [&limit](const std::string& text) { notifyUser(limit.ctx(), text, false); };
  }
  // Wrapped in a lambda so that each early return ends up in err and passes the notification step
  // below.
  base::Error err = [&]() -> base::Error {
    prompter p = stdPrompter();
    auto session = apiSession(p);
    if (!session) return session.error();
    std::vector<std::string> roots;
    // Local folders are looked up just when there is a path to compare with them; revoking and a
    // plain --list don't need them.
    if (!opts->path.empty()) roots = zovazRoots(limit.ctx());
    return runShare(limit.ctx(), **session, p, roots, stdout, *opts);
  }();
  // The error is shown and then still returned, so the command also fails for whoever started it.
  if (err && opts->notify) {
    err = termsHint(err);
    notifyUser(limit.ctx(), "Couldn't copy the Nimbo link: " + err.Text(), true);
  }
  return err;
}

}  // namespace davevizida::cli
