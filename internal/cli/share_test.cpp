// The share command: its parsers in-process, the command as users run it
// against the fake account service, the clipboard and notification
// stand-ins, and the file manager's menu verb run as the file manager runs
// it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/base/text.h"
#include "internal/cli/share.h"
#include "internal/cli/testing/signed_in.h"
#include "internal/explorermenu/explorermenu.h"
#include "internal/ipc/ipc.h"
#include "internal/paths/paths.h"
#include "internal/platform/clipboard.h"
#include "internal/platform/process_lifetime.h"
#include "internal/platform/registry.h"
#include "internal/platform/root.h"
#include "internal/testkit/desktop/desktop.h"

namespace davevizida::cli {
namespace {

using ::testing::HasSubstr;
using testing::Outcome;
using testing::SignedIn;
using ::testing::StartsWith;
namespace fake = testkit::account;

// Runs the parser with a temporary file as its error output, so whatever it prints there stays out
// of the test's own output. The checks look only at the returned options or error.
base::Result<shareOpts> parse(std::vector<std::string> args) {
  std::FILE* sink = std::tmpfile();
  auto got = parseShareArgs(args, sink);
  std::fclose(sink);
  return got;
}

// Goes through accepted command lines one by one, then refused ones as a table.
TEST(ParseShareArgs, ItemsAndFlagsMixedAndEveryRefusal) {
  // The path stands between two flags, so flags are taken both before and after it, and the space
  // in the name is kept as it is.
  auto a = parse({"--view-only", "Photos/a b.jpg", "--copy"});
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->path, "Photos/a b.jpg");
  EXPECT_TRUE(a->copy && a->viewOnly && a->hasLinkOptions());
  auto dashed = parse({"--", "--list", "--json"});  // "--" protects one argument
  ASSERT_TRUE(dashed) << dashed.error().Text();
  EXPECT_EQ(dashed->path, "--list");
  EXPECT_FALSE(dashed->list);
  EXPECT_TRUE(dashed->json);
  // An explicit 0 equals the field's default and counts as no limit given, so it does not by
  // itself call for a new link. The table below has -1, which is refused.
  auto zero = parse({"x", "--max-downloads", "0"});
  ASSERT_TRUE(zero);
  EXPECT_FALSE(zero->hasLinkOptions());

  // err is only the beginning of the expected text: the refusals that end in "Usage:" go on with
  // help that is not compared.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"a", "b"}, "share one path at a time (got 2)\n\nUsage:\n"},
      {{"--revoke", "s1", "a"}, "--revoke takes only a share ID"},
      {{"--revoke", "s1", "--list"}, "--revoke takes only a share ID"},
      {{}, "say what to share\n\nUsage:\n"},
      {{"--json"}, "say what to share\n\nUsage:\n"},
      {{"x", "--max-downloads", "-1"}, "--max-downloads must be 1 or more"},
      {{"--list", "--view-only"}, "--list cannot be combined with link options"},
      {{"--list", "--copy"},
       "--copy and --notify are for making a link, not with --list or --revoke"},
      {{"--revoke=s", "--notify"},
       "--copy and --notify are for making a link, not with --list or --revoke"},
      {{"x", "--notify"}, "--notify needs --copy"},
      {{"x", "--copy", "--notify", "--password"}, "--notify cannot ask for a link password"},
  };
  for (const Case& c : cases) {
    auto got = parse(c.args);
    ASSERT_FALSE(got) << c.err;
    EXPECT_THAT(got.error().Text(), StartsWith(c.err));
  }
}

// Each case is measured from a fixed now, so the results don't depend on the machine's clock.
TEST(ParseExpiry, LengthsAndTimes) {
  // This is 15:30 UTC, which is why 16:00:00+00:00 in the table comes out as 30 minutes later.
  const base::Time now = base::Time::Date(2026, 3, 10, 15, 30, 0, 0);
  // after is the distance from now: 7d is 7 × 24 = 168 hours and 2w is 14 × 24 = 336. Blanks
  // around a length are ignored, and 36500d is the longest length accepted, as 36501d is among the
  // refusals.
  struct Case {
    std::string in;
    base::Duration after;
  } ok[] = {
      {"1m", std::chrono::minutes(1)},
      {"12h", std::chrono::hours(12)},
      {" 7d ", std::chrono::hours(168)},
      {"2w", std::chrono::hours(336)},
      {"36500d", std::chrono::hours(24 * 36500)},
      {"2026-03-10T16:00:00+00:00", std::chrono::minutes(30)},
  };
  for (const Case& c : ok) {
    auto got = parseExpiry(c.in, now);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_TRUE(got->Equal(now.Add(c.after))) << c.in;
  }
  // Shared ending for input that reads neither as a length nor as a time, such as a number without
  // a unit, an unknown unit or a leading sign.
  const std::string usage =
      ": use a duration like 30m, 12h, 7d or 2w, or a time like 2026-12-31T18:00:00Z";
  // The number with twenty nines does not fit in 64 bits and must be refused, not wrap round to
  // some valid length. A time equal to now, 15:30:00Z, already counts as past, so an accepted time
  // lies strictly later.
  struct Bad {
    std::string in, err;
  } bad[] = {
      {"30s", "--expires \"30s\": give at least one minute"},
      {"0d", "--expires \"0d\": give at least one minute"},
      {"36501d", "--expires \"36501d\": give at least one minute"},
      {"99999999999999999999w", "--expires \"99999999999999999999w\": give at least one minute"},
      {"7x", "--expires \"7x\"" + usage},
      {"-5m", "--expires \"-5m\"" + usage},
      {"5", "--expires \"5\"" + usage},
      {"", "--expires \"\"" + usage},
      {"+1d", "--expires \"+1d\"" + usage},
      {"2026-03-10T15:30:00Z", "--expires \"2026-03-10T15:30:00Z\" is in the past"},
      {"2020-01-01T00:00:00Z", "--expires \"2020-01-01T00:00:00Z\" is in the past"},
  };
  for (const Bad& b : bad) {
    auto got = parseExpiry(b.in, now);
    ASSERT_FALSE(got) << b.in;
    EXPECT_EQ(got.error().Text(), b.err);
  }
}

// UTF-16 clipboard text as UTF-8.
std::string clipboardText() {
  auto items = platform::ClipboardItems();
  // A clipboard that can't be read or holds nothing gives an empty string, so the caller's
  // comparison with a link fails instead of the test crashing.
  if (!items || items->empty()) return "";
  const std::string& data = items->back().data;
  std::u16string units;
  // Each unit is two bytes, low byte first: 68 00 becomes 0x0068, the letter h. The bound i + 1
  // leaves out an odd last byte instead of reading past the end.
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    // The casts to unsigned char come first because a plain char of 0x80 or more may be negative,
    // and its sign bits would then overwrite the other half of the unit.
    units += static_cast<char16_t>(static_cast<unsigned char>(data[i]) |
                                   static_cast<unsigned char>(data[i + 1]) << 8);
  }
  while (!units.empty() && units.back() == 0) units.pop_back();
  std::string out;
  for (char16_t u : units) base::AppendRune(out, u);  // the links are ASCII
  return out;
}

// A signed-in account with the folder Photos and the file beach.jpg in it, shared by the command
// and notification tests. The tests run the program, then compare its output with what the fake
// service recorded.
class ShareCommand : public SignedIn {
 protected:
  void SetUp() override {
    signIn();
    // The folder has to be added first, because its ID is the parent given for beach.jpg.
    photos = service.AddItem(testing::kEmail, {"", "", "Photos", "folder"});
    beach = service.AddItem(testing::kEmail, {"", photos, "beach.jpg"});
  }
  fake::ShareRecord lastShare() {
    auto shares = service.Shares(testing::kEmail);
    // With no shares an empty record comes back, since back() on an empty vector is undefined.
    // Comparisons with real output then fail in the ordinary way.
    return shares.empty() ? fake::ShareRecord{} : shares.back();
  }
  // Builds the expected sentences for a link to beach.jpg: how fills in what the link allows, and
  // details is put just before the full stop, so it must bring its own leading space.
  std::string described(const fake::ShareRecord& s, std::string how, std::string details = "") {
    return "Anyone with this link can " + how + " Photos/beach.jpg" + details + ".\nShare ID " +
           s.id + "; revoke with `davevizida share --revoke " + s.id + "`.\n";
  }
  // The platform root the program uses, for the clipboard and the registry.
  testkit::ScopedEnv platformRoot{"DAVEVIZIDA_PLATFORM_ROOT", home.file("platform")};
  // The IDs the service gave the two items, for comparing with the item_id of requests and shares.
  std::string photos, beach;
};

// Standard output must hold the link and nothing else, while the explanation goes to standard
// error. A script can therefore take the output as it is.
TEST_F(ShareCommand, ALinkOnItsOwnLineAndWhatItAllows) {
  Outcome got = run({"share", "nimbo:Photos/beach.jpg"});
  EXPECT_EQ(got.code, 0) << got.err;
  fake::ShareRecord s = lastShare();
  EXPECT_EQ(got.out, s.url + "\n");
  EXPECT_EQ(got.err, described(s, "view and download"));
  // The whole body is compared, so options that were not given must be left out of the request,
  // not sent as false or zero.
  EXPECT_EQ(service.Requests().back().JSON(), base::Json({{"item_id", beach}, {"kind", "link"}}));

  // Options, a piped password: read, never printed.
  Outcome opts = run({"share", "--expires", "7d", "--view-only", "nimbo:Photos/beach.jpg",
                      "--max-downloads", "10", "--password"},
                     "s3cret-pw\n");
  EXPECT_EQ(opts.code, 0) << opts.err;
  s = lastShare();
  // The password arrives without the newline that ended the piped line.
  EXPECT_EQ(s.password, "s3cret-pw");
  EXPECT_FALSE(s.allowDownload);
  EXPECT_EQ(s.maxDownloads, std::optional<int64_t>(10));
  ASSERT_TRUE(s.expiresAt);
  auto at = base::ParseRFC3339(*s.expiresAt);
  ASSERT_TRUE(at) << *s.expiresAt;
  // The time is sent in UTC and in whole seconds.
  EXPECT_TRUE(base::HasSuffix(*s.expiresAt, "Z") && at->Nanosecond() == 0) << *s.expiresAt;
  // 7d was counted from a moment during the run, so by now at most 168 hours can be left. The
  // lower bound allows an hour for a slow run.
  base::Duration ahead = at->Sub(base::Now());
  EXPECT_GT(ahead, std::chrono::hours(167));
  EXPECT_LE(ahead, std::chrono::hours(168));
  EXPECT_EQ(opts.out, s.url + "\n");
  // Details follow in a fixed order: password, expiry, download limit. The expiry is shown in
  // local time, here 7200 seconds ahead of UTC, though it was sent in UTC.
  EXPECT_EQ(opts.err,
            described(s, "view (not download)",
                      " (password protected, expires " + at->In(7200).Format("2006-01-02 15:04") +
                          " XST, 10 download(s) allowed)"));
  EXPECT_EQ(opts.err.find("s3cret-pw"), std::string::npos);

  // JSON alone: the share as answered, no sentences.
  Outcome json = run({"share", "nimbo:Photos/beach.jpg", "--json"});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.err, "");
  auto doc = base::ParseJson(json.out);
  ASSERT_TRUE(doc) << json.out;
  EXPECT_EQ((*doc)["id"], lastShare().id);
  EXPECT_EQ((*doc)["item"]["path"], "Photos/beach.jpg");
  EXPECT_EQ(json.out.find("s3cret-pw"), std::string::npos);
}

// Three runs on one item: the first makes a link, the second finds and reuses it, and the third
// gives an option and so gets a link of its own.
TEST_F(ShareCommand, CopyReusesTheLinkUnlessOptionsAreGiven) {
  Outcome first = run({"share", "--copy", "nimbo:Photos/beach.jpg"});
  EXPECT_EQ(first.code, 0) << first.err;
  fake::ShareRecord s = lastShare();
  EXPECT_EQ(first.out, s.url + "\n");
  EXPECT_EQ(first.err, "Link to beach.jpg copied.\n" + described(s, "view and download"));
  // The clipboard gets the bare link, without the newline that standard output has.
  EXPECT_EQ(clipboardText(), s.url);

  Outcome again = run({"share", "nimbo:Photos/beach.jpg", "--copy"});
  EXPECT_EQ(again.out, s.url + "\n");
  EXPECT_EQ(again.err,
            "Link to beach.jpg copied (its existing link).\n" + described(s, "view and download"));
  // Still one share, so the second run reused the link instead of making another with the same
  // rights.
  EXPECT_EQ(service.Shares(testing::kEmail).size(), 1u);

  Outcome fresh = run({"share", "nimbo:Photos/beach.jpg", "--copy", "--expires", "2w"});
  EXPECT_EQ(fresh.code, 0) << fresh.err;
  fake::ShareRecord made = lastShare();
  // The first link never expires, so handing it out again would silently drop the requested
  // expiry.
  EXPECT_NE(made.id, s.id);
  EXPECT_EQ(clipboardText(), made.url);
  auto at = base::ParseRFC3339(*made.expiresAt);
  ASSERT_TRUE(at);
  // Only the beginning is compared, as the description of the link follows the sentence about the
  // copy.
  EXPECT_THAT(fresh.err, StartsWith("Link to beach.jpg copied. It expires " +
                                    at->In(7200).Format("2006-01-02 15:04") + ".\n"));
}

TEST_F(ShareCommand, ACopyThatFailsStillShowsTheLink) {
  // Another program holds the clipboard open.
  platform::StandInClipboard other;
  // The calls return an error that tests true when something went wrong, so ASSERT_FALSE means the
  // clipboard was opened. It has to stay open until the command has finished.
  ASSERT_FALSE(other.OpenClipboard(0));
  Outcome got = run({"share", "--copy", "nimbo:Photos/beach.jpg"});
  ASSERT_FALSE(other.CloseClipboard());
  fake::ShareRecord s = lastShare();
  // The exit code reports the failed copy although the share exists. The link is still printed, so
  // the user can copy it by hand.
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.out, s.url + "\n");
  EXPECT_EQ(got.err, "davevizida: the link is " + s.url +
                         ", but it could not be copied to the clipboard: the clipboard is in use "
                         "by another program; try again\n");
}

TEST_F(ShareCommand, ListsRevokesAndRefusals) {
  // Without shares the plain list says so in a sentence, but the JSON form must stay an array, so
  // that a program reading it needs no special case.
  Outcome empty = run({"share", "--list"});
  EXPECT_EQ(empty.out, "No active shares.\n");
  Outcome emptyJSON = run({"share", "--list", "--json"});
  EXPECT_EQ(emptyJSON.out, "[]\n");

  // Three shares cover the cases of the table: a link with an expiry and a limit, a share with a
  // person, which has no link, and one whose item can't be found.
  fake::ShareRecord link;
  link.id = "sh_1";
  link.itemID = beach;
  link.url = "https://nimbo.test/s/abc";
  link.expiresAt = "2026-12-31T16:00:00Z";
  link.downloads = 3;
  link.maxDownloads = 10;
  service.AddShare(testing::kEmail, link);
  fake::ShareRecord user;
  // One character longer than the other IDs, so this row sets the width of the ID column.
  user.id = "sh_22";
  user.kind = "user";
  user.itemID = photos;
  user.url = "";
  // The address carries an escape character that would start a terminal control sequence. It must
  // be printed as a question mark, as the expected table shows.
  user.recipientEmail = "bo\x1b[8m@example.com";
  service.AddShare(testing::kEmail, user);
  fake::ShareRecord gone;
  gone.id = "sh_3";
  gone.itemID = "missing-item";
  gone.url = "https://nimbo.test/s/x";
  service.AddShare(testing::kEmail, gone);

  Outcome list = run({"share", "--list"});
  EXPECT_EQ(list.code, 0) << list.err;
  // 16:00Z appears as 18:00 local time, and 3 downloads of 10 as 3/10. Without a limit only the
  // count is shown, without an expiry "never", and an item that can't be found is shown by its ID.
  EXPECT_EQ(list.out,
            "ID     KIND  STATUS  LINK OR RECIPIENT         EXPIRES           DOWNLOADS  ITEM\n"
            "sh_1   link  active  https://nimbo.test/s/abc  2026-12-31 18:00  3/10       "
            "Photos/beach.jpg\n"
            "sh_22  user  active  bo?[8m@example.com        never             0          Photos\n"
            "sh_3   link  active  https://nimbo.test/s/x    never             0          "
            "missing-item\n");
  Outcome ofItem = run({"share", "--list", "nimbo:Photos/beach.jpg", "--json"});
  auto doc = base::ParseJson(ofItem.out);
  ASSERT_TRUE(doc && doc->is_array()) << ofItem.out;
  EXPECT_EQ(doc->size(), 1u);
  // The path is turned into an item ID and sent with the request, so the service does the
  // filtering.
  EXPECT_EQ(service.Requests().back().Query("item_id"), beach);

  Outcome revoked = run({"share", "--revoke", "sh_1", "--json"});
  EXPECT_EQ(revoked.code, 0) << revoked.err;
  // Revoking answers with the same sentence even when --json is given.
  EXPECT_EQ(revoked.out, "Revoked share sh_1; its link no longer works.\n");
  // The share is gone after the first revoke, so repeating it is an error and not a silent
  // success.
  Outcome unknown = run({"share", "--revoke", "sh_1"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err,
            "davevizida: you have no share with ID sh_1 (see `davevizida share --list`)\n");
  // An empty value still selects revoking, so the refusal asks for an ID, not for something to
  // share.
  Outcome blank = run({"share", "--revoke="});
  EXPECT_EQ(blank.err,
            "davevizida: Give the ID of the share to revoke (see `davevizida share --list`).\n");

  Outcome top = run({"share", "nimbo:"});
  EXPECT_EQ(top.code, 1);
  EXPECT_EQ(top.err,
            "davevizida: your top Nimbo folder can't be shared; share a file or folder inside "
            "it\n");
  // The top folder can't be shared, but it is accepted as the place whose shares are listed.
  Outcome topList = run({"share", "--list", "nimbo:"});
  EXPECT_EQ(topList.code, 0) << topList.err;

  // The service's error code selects the command's own sentence, and the detail from the answer is
  // added after the colon.
  service.Inject("POST", "/shares",
                 fake::Fault::Answer(fake::Reply::Problem(403, "sharing_disabled", "",
                                                          "An administrator turned it off.")));
  Outcome off = run({"share", "nimbo:Photos/beach.jpg"});
  EXPECT_EQ(off.err,
            "davevizida: sharing is switched off for this Nimbo account right now: An "
            "administrator turned it off.\n");
  Outcome missing = run({"share", "nimbo:Photos/none.jpg"});
  // The message names the part of the path that was not found and the folder it was looked for in.
  EXPECT_THAT(missing.err, HasSubstr("is not in Nimbo: there is no \"none.jpg\" in Photos"));
}

// A password is waiting on standard input, yet the expiry is refused first and no request to make
// a share is sent.
TEST_F(ShareCommand, ABadExpiryNeverAsksForThePassword) {
  Outcome got =
      run({"share", "nimbo:Photos/beach.jpg", "--password", "--expires", "30s"}, "s3cret-pw\n");
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.err, "davevizida: --expires \"30s\": give at least one minute\n");
  EXPECT_EQ(service.Count("POST", "/shares"), 0u);
}

TEST_F(ShareCommand, TheLinkPasswordIsTypedUnseenAndTwice) {
  // The first round repeats the password correctly, the second differently. Each needs a terminal
  // of its own, because the second question is asked only there.
  for (std::string repeat : {"s3cret-pw", "other-pw"}) {
    testing::PtyRun pty(launch({"share", "nimbo:Photos/beach.jpg", "--password"}));
    ASSERT_TRUE(pty.WaitFor("Link password: ")) << pty.Screen();
    // A visible prompt alone doesn't show that the terminal has settled, so the output must go
    // quiet before echoing is checked and the password typed.
    testing::WaitQuiet(pty);
    EXPECT_FALSE(pty.Echoing());
    pty.Type("s3cret-pw\n");
    ASSERT_TRUE(pty.WaitFor("Repeat the link password: ")) << pty.Screen();
    testing::WaitQuiet(pty);
    pty.Type(repeat + "\n");
    int code = pty.Wait();
    // With echoing on, the typed password would have appeared on the screen.
    EXPECT_EQ(pty.Screen().find("s3cret-pw"), std::string::npos) << pty.Screen();
    if (repeat == "s3cret-pw") {
      EXPECT_EQ(code, 0) << pty.Screen();
      EXPECT_EQ(lastShare().password, "s3cret-pw");
    } else {
      EXPECT_EQ(code, 1);
      EXPECT_THAT(pty.Screen(), HasSubstr("davevizida: the two passwords don't match"));
    }
  }
  // Piped input is read once, with no repeat. Three characters fall below the minimum of 6, while
  // an empty line counts as no password at all and has its own message.
  Outcome tooShort = run({"share", "nimbo:Photos/beach.jpg", "--password"}, "abc\n");
  EXPECT_EQ(tooShort.err, "davevizida: a link password needs 6 to 256 characters\n");
  Outcome none = run({"share", "nimbo:Photos/beach.jpg", "--password"}, "\n");
  EXPECT_EQ(none.err, "davevizida: no password entered\n");
}

// Notifications ------------------------------------------------------------------------

class ShareNotify : public ShareCommand {
 protected:
  // The program with the private desktop's bus.
  Outcome runOnDesktop(testkit::desktop::Desktop& desk, std::vector<std::string> args) {
    // The bus address must be in the environment before the program starts, hence launch and
    // RunProgram as separate steps.
    auto l = launch(std::move(args));
    l.env["DBUS_SESSION_BUS_ADDRESS"] = desk.BusAddress();
    return testing::RunProgram(l);
  }
};

TEST_F(ShareNotify, WithoutAnInstanceTheReportIsANotificationAndAFailureAnUrgentOne) {
  DZ_REQUIRE_DESKTOP_TOOLS("Xvfb", "dbus-daemon", "dunst", "dunstctl");
  auto desk = testkit::desktop::Desktop::Start({.bus = true, .notifications = true});
  ASSERT_TRUE(desk) << desk.error().Text();
  Outcome ok = runOnDesktop(**desk, {"share", "--copy", "--notify", "nimbo:Photos/beach.jpg"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  Outcome bad = runOnDesktop(**desk, {"share", "--copy", "--notify", "nimbo:Photos/none.jpg"});
  EXPECT_EQ(bad.code, 1);
  auto shown = (*desk)->Notifications();
  ASSERT_TRUE(shown) << shown.error().Text();
  ASSERT_EQ(shown->size(), 2u);
  // The two notifications are told apart by urgency, so the test doesn't depend on the order in
  // which they are listed.
  auto report = std::find_if(shown->begin(), shown->end(),
                             [](const auto& n) { return n.Urgency == "NORMAL"; });
  ASSERT_NE(report, shown->end());
  EXPECT_EQ(report->Summary, "Nimbo Zovaz");
  EXPECT_EQ(report->Body, "Link to beach.jpg copied.");
  auto failure = std::find_if(shown->begin(), shown->end(),
                              [](const auto& n) { return n.Urgency == "CRITICAL"; });
  ASSERT_NE(failure, shown->end());
  EXPECT_THAT(failure->Body, StartsWith("Couldn't copy the Nimbo link: "));
  EXPECT_THAT(failure->Body, HasSubstr("none.jpg"));
}

TEST_F(ShareNotify, WithoutANotificationServerTheTextGoesToStandardError) {
  auto l = launch({"share", "--copy", "--notify", "nimbo:Photos/none.jpg"});
  // Clients commonly look for the session bus in this directory when they have no address.
  // Pointing it at the test's folder keeps a real desktop's bus from being found.
  l.env["XDG_RUNTIME_DIR"] = home.file("");
  Outcome got = testing::RunProgram(l);
  EXPECT_EQ(got.code, 1);
  EXPECT_THAT(got.err, HasSubstr("Nimbo Zovaz: Couldn't copy the Nimbo link: "));
}

// The test plays the running app: it serves the control socket where the command looks for it and
// records the reports that arrive.
TEST_F(ShareNotify, ARunningAppShowsTheReport) {
  paths::Dirs dirs = paths::Under(home.file("home"));
  // The folders must exist before the socket can be created in them.
  ASSERT_FALSE(dirs.Ensure());
  auto socket = dirs.ControlSocket();
  ASSERT_TRUE(socket);
  auto listener = ipc::Listen(*socket);
  ASSERT_TRUE(listener) << listener.error().Text();
  // Reports are recorded on the server's side while the test reads the list from its own thread,
  // so both take this lock.
  std::mutex mu;
  std::vector<std::string> notified;
  // An agent for the status the command reads first; its own folders.
  auto agent = agent::Agent::New(paths::Under(home.file("agent")), logging::Logger(), {});
  ASSERT_TRUE(agent) << agent.error().Text();
  ipc::Host host;
  // Only a plain pointer is handed over. The agent is declared before the host and the server, so
  // it is destroyed after them.
  host.Agent = agent->get();
  host.Notify = [&](const std::string& m) {
    std::lock_guard lock(mu);
    notified.push_back(m);
  };
  base::CancelableContext serving = base::WithCancel(base::Context::Background());
  ipc::Server server(host);
  // The thread joins when it goes out of scope, so Serve has to be told to end first, which the
  // cancel after the run does.
  std::jthread serve([&] { base::Ignore(server.Serve(serving.ctx, **listener)); });
  Outcome got = run({"share", "--copy", "--notify", "nimbo:Photos/beach.jpg"});
  serving.cancel();
  EXPECT_EQ(got.code, 0) << got.err;
  std::lock_guard lock(mu);
  // Exactly one report with the plain sentence, without a title or the description of the link.
  EXPECT_EQ(notified, std::vector<std::string>{"Link to beach.jpg copied."});
}

TEST(SplitWindows, FollowsTheBackslashRules) {
  EXPECT_EQ(platform::SplitCommandLine(R"("C:\Program Files\x.exe" share --copy "%1")"),
            (std::vector<std::string>{R"(C:\Program Files\x.exe)", "share", "--copy", "%1"}));
  // Two backslashes before a quote become one, and the quote then opens a quoted part, which keeps
  // the blank in it. A backslash and a quote give a literal quote. Backslashes not followed by a
  // quote stay as they are, so f\\g keeps both.
  EXPECT_EQ(platform::SplitCommandLine(R"(a\\"b c" d\"e f\\g)"),
            (std::vector<std::string>{R"(a\b c)", R"(d"e)", R"(f\\g)"}));
}

// Covers the whole way of the menu entry: the registered command is read back, split, given a
// local path and run beside a daemon.
TEST_F(ShareNotify, TheMenuVerbRunAsTheFileManagerRunsIt) {
  DZ_REQUIRE_DESKTOP_TOOLS("Xvfb", "dbus-daemon", "dunst", "dunstctl");
  auto desk = testkit::desktop::Desktop::Start({.bus = true, .notifications = true});
  ASSERT_TRUE(desk) << desk.error().Text();
  // The drive's folder, with the item as a local file in it.
  std::string drive = home.file("Nimbo");
  ASSERT_EQ(::mkdir(drive.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((drive + "/Photos").c_str(), 0700), 0);
  std::ofstream(drive + "/Photos/beach.jpg") << "sand";
  update([](fake::Account&) {});
  config::Settings s = config::Defaults();
  s.Email = testing::kEmail;
  s.CredentialStore = "file";
  // The mount point lets the command recognise a local path below it as an item of the account.
  s.MountPoint = drive;
  ASSERT_FALSE(config::Save(home.file("home") + "/config/settings.json", s));

  // A running daemon, which shows no notifications: it refuses the report.
  auto daemon = launch({"daemon"});
  daemon.env["DBUS_SESSION_BUS_ADDRESS"] = (*desk)->BusAddress();
  testing::PtyRun running(daemon);
  paths::Dirs dirs = paths::Under(home.file("home"));
  auto socket = dirs.ControlSocket();
  ASSERT_TRUE(socket);
  bool up = false;
  // Waits up to 400 × 50 ms, about 20 seconds. A connection alone is not enough: the daemon must
  // also answer a status request.
  for (int i = 0; i < 400 && !up; ++i) {
    auto c = ipc::Dial(*socket);
    up = c && (*c)->Status(base::Context::Background()).has_value();
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up) << running.Screen();

  ASSERT_FALSE(explorermenu::Register(testing::ProgramPath(), {drive}));
  auto key = platform::registry::Key::Open(platform::registry::Hive::CurrentUser(),
                                           std::string(explorermenu::VerbKeys[0]) + "\\command");
  ASSERT_TRUE(key) << key.error().Text();
  auto command = key->GetString("");
  ASSERT_TRUE(command) << command.error().Text();
  std::vector<std::string> argv = platform::SplitCommandLine(*command);
  ASSERT_EQ(argv.size(), 5u) << *command;
  EXPECT_EQ(argv[0], testing::ProgramPath());
  ASSERT_EQ(argv[4], "%1");
  // The placeholder is replaced after splitting, so the path stays one argument whatever it
  // contains.
  argv[4] = drive + "/Photos/beach.jpg";

  // The program's own path is left out, because launch takes only the arguments that follow it.
  auto l = launch({argv.begin() + 1, argv.end()});
  l.env["DBUS_SESSION_BUS_ADDRESS"] = (*desk)->BusAddress();
  Outcome got = testing::RunProgram(l);
  running.Signal(SIGTERM);
  running.Wait();
  EXPECT_EQ(got.code, 0) << got.err;
  fake::ShareRecord share = lastShare();
  // The local file's path was matched to the item in the account with the same place below the
  // drive.
  EXPECT_EQ(share.itemID, beach);
  EXPECT_EQ(clipboardText(), share.url);
  auto shown = (*desk)->Notifications();
  ASSERT_TRUE(shown) << shown.error().Text();
  // One notification in all: the daemon refused the report, so the command showed it itself, and
  // it was not shown twice.
  ASSERT_EQ(shown->size(), 1u);
  EXPECT_EQ((*shown)[0].Body, "Link to beach.jpg copied.");
}

}  // namespace
}  // namespace davevizida::cli
