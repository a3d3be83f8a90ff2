// The account's activity, in pages, and its signed-in devices with their
// sign-out.
#include <fmt/format.h>

#include <type_traits>

#include "internal/apiv2/session.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/cli/cli.h"
#include "internal/gui/account_pages.h"
#include "internal/gui/activity_page.h"

namespace davevizida::gui {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kCallLimit = 30s;
constexpr int64_t kPageSize = 50;
constexpr float kDialogWidth = 420;

// One page's state; the widgets are the page's (held weakly here, so a page
// that is gone takes them along) and every field but the session is the UI
// thread's.
struct activityPage {
  // One task at a time builds the session; a failed build stores nothing.
  base::Mutex mu;
  // Built on first use and kept for the page's life, so later loads, pages and sign-outs share it.
  std::shared_ptr<apiv2::Session> session GUARDED_BY(mu);

  // Sent with every activity request. It starts empty, which is the "Everything" filter.
  std::string category;
  // Where "Load more" goes on; empty asks for the first page. Only a good answer moves it on, so a
  // failed "Load more" can be tried again from the same place.
  std::string cursor;
  // Raised by every load from the first page: answers of earlier loads are
  // dropped.
  uint64_t generation = 0;
  // Weak also because the button's and the filter's callbacks own the page: strong pointers back
  // to them would close a ring that is never freed.
  std::weak_ptr<toolkit::Container> rows, devices;
  std::weak_ptr<toolkit::Label> status;
  std::weak_ptr<toolkit::Button> more;

  // The lock is held for the whole build. showActivity starts two loads at once; the second waits
  // here and finds the session the first one made.
  base::Result<std::shared_ptr<apiv2::Session>> getSession() EXCLUDES(mu) {
    base::MutexLock lock(mu);
    if (session) return session;
    base::Result<std::unique_ptr<apiv2::Session>> made = cli::APISession();
    if (!made) return base::Fail(made.error());
    session = std::move(*made);
    return session;
  }
};

using pagePtr = std::shared_ptr<activityPage>;

// Runs call with the page's session in a task of 30 s; done gets the first
// error or the call's result on the UI thread.
template <class Result, class Call, class Done>
void signedIn(ui& u, const pagePtr& page, Call call, Done done) {
  inTask<Result>(
      u, kCallLimit,
      [page, call = std::move(call)](const base::Context& c) -> Result {
        // Runs in the task, since building a session may block. The limit's context reaches only
        // the call below, not this step.
        auto session = page->getSession();
        if (!session) {
          // Result is either a bare base::Error, as for a sign-out, or a base::Result around a
          // value. The failure is returned as it is in the first case and wrapped in the second.
          if constexpr (std::is_same_v<Result, base::Error>) {
            return session.error();
          } else {
            return base::Fail(session.error());
          }
        }
        return call(c, **session);
      },
      std::move(done));
}

// In the computer's own time zone: 03:37 UTC on 5 March 2026 reads "5 Mar 2026 09:07" where the
// clock is 5:30 ahead.
std::string shortTime(const base::Time& t) {
  return t.Local().Format("2 Jan 2006 15:04");
}

// Declared early because the three call in a ring: loadDevices makes buttons that call signOut,
// and signOut reloads both lists.
void loadActivity(ui& u, const pagePtr& page, bool fromStart);

void loadDevices(ui& u, const pagePtr& page);

// Asks first, then runs action with the page's session. On success both lists are loaded afresh;
// on failure an error box opens and the lists stay as they are.
void signOut(ui& u, const pagePtr& page, const std::string& title, const std::string& message,
             std::function<base::Error(const base::Context&, apiv2::Session&)> action) {
  auto dialog = toolkit::NewConfirm(
      title, message,
      [&u, page, action](bool yes) {
        if (!yes) return;
        // action runs in the task, away from the UI thread, so it must carry copies of what it
        // needs and leave the page's fields and widgets alone.
        signedIn<base::Error>(
            u, page, [action](const base::Context& c, apiv2::Session& s) { return action(c, s); },
            [&u, page](const base::Error& err) {
              if (err) {
                auto box = toolkit::NewError(
                    base::New(fmt::format("could not sign out: {}", friendly(err))), u.win.get());
                box->Resize({kDialogWidth, box->MinSize().Height});
                box->Show();
                return;
              }
              // The devices have changed, and the activity starts over from its first page, which
              // also drops the answer of any "Load more" still running.
              loadDevices(u, page);
              loadActivity(u, page, true);
            });
      },
      u.win.get());
  dialog->Resize({kDialogWidth, dialog->MinSize().Height});
  dialog->Show();
}

void loadDevices(ui& u, const pagePtr& page) {
  signedIn<base::Result<std::vector<apiv2::SignedInDevice>>>(
      u, page, [](const base::Context& c, apiv2::Session& s) { return s.Sessions(c); },
      [&u, page](const base::Result<std::vector<apiv2::SignedInDevice>>& devices) {
        // Nothing to draw into once the page has been left.
        auto box = page->devices.lock();
        if (!box) return;
        // Emptied before the result is looked at: two loads in a row don't double the list, and a
        // failed one leaves no buttons for devices that may be gone.
        box->SetObjects({});
        if (!devices) {
          box->Add(toolkit::NewLabel("Signed-in devices can't be shown right now."));
          return;
        }
        // Set by the first device that isn't this computer; without one, the button for all others
        // is not offered.
        bool others = false;
        for (const apiv2::SignedInDevice& d : *devices) {
          auto label = newWrapped(deviceLine(d));
          if (d.Current) {
            box->Add(label);
            continue;
          }
          others = true;
          // Copied out, since d belongs to the answer and that is gone by the time the button is
          // pressed.
          std::string id = d.ID;
          auto button = toolkit::NewButton("Sign out", [&u, page, id, name = d.Device.Name] {
            signOut(
                u, page, "Sign out " + name + "?",
                "That device will need your password to use Nimbo again.",
                [id](const base::Context& c, apiv2::Session& s) { return s.RevokeSession(c, id); });
          });
          box->Add(toolkit::NewBorder(nullptr, nullptr, nullptr, button, {label}));
        }
        if (others) {
          auto all = toolkit::NewButton("Sign out all other devices", [&u, page] {
            signOut(u, page, "Sign out all other devices?",
                    "Every other phone, tablet and computer will need your password to use "
                    "Nimbo again.",
                    [](const base::Context& c, apiv2::Session& s) -> base::Error {
                      // A good result carries a value nobody here needs; signOut only wants an
                      // error, and an empty one means success.
                      auto n = s.RevokeOtherSessions(c);
                      return n ? base::Error() : n.error();
                    });
          });
          all->importance = toolkit::Importance::kDanger;
          box->Add(all);
        }
      });
}

// From the start, it empties the list and asks without a cursor; otherwise it adds the page after
// the stored cursor. With 120 events the three requests bring 50, 50 and 20 rows.
void loadActivity(ui& u, const pagePtr& page, bool fromStart) {
  auto more = page->more.lock();
  if (fromStart) {
    page->generation++;
    page->cursor.clear();
    if (auto rows = page->rows.lock()) rows->SetObjects({});
  }
  // Off until the answer lands, so a second press can't send the same cursor again and add the
  // same rows twice.
  if (more) more->Disable();
  // Copied here because the task may not read the page's fields. "Load more" carries the current
  // generation without raising it, so a later first-page load makes its answer stale.
  uint64_t generation = page->generation;
  std::string category = page->category, cursor = page->cursor;
  signedIn<base::Result<apiv2::ActivityPage>>(
      u, page,
      [category, cursor](const base::Context& c, apiv2::Session& s) {
        return s.Activity(c, category, cursor, kPageSize);
      },
      [page, generation, cursor](const base::Result<apiv2::ActivityPage>& answer) {
        // A newer load from the first page is under way (a filter chosen, a
        // reload after a sign-out): it owns the list and the button now.
        if (generation != page->generation) return;
        auto more = page->more.lock();
        auto rows = page->rows.lock();
        auto status = page->status.lock();
        if (!more || !rows || !status) return;
        // Before the error check, so a failure leaves the button usable. If a first page fails
        // while the button is visible, the cursor is empty and a press asks for that first page
        // again.
        more->Enable();
        if (!answer) {
          status->SetText("Your activity can't be shown right now (" + friendly(answer.error()) +
                          ").");
          return;
        }
        status->SetText("Activity is kept for one year.");
        if (answer->Events) {
          for (const apiv2::ActivityEvent& e : *answer->Events) rows->Add(activityRow(e));
        }
        // Looks at the list, not at the answer: an empty later page must not put this line under
        // rows already there.
        if (rows->Objects().empty()) rows->Add(toolkit::NewLabel("No activity yet."));
        // The end of the list is assumed; only a fresh cursor below brings the button back.
        page->cursor.clear();
        more->Hide();
        // A next cursor that repeats the one sent would bring the same page
        // again, for ever: that is the end too.
        std::string next = answer->NextCursor.value_or("");
        if (!next.empty() && next != cursor) {
          page->cursor = next;
          more->Show();
        }
      });
}

}  // namespace

const std::vector<activityFilter>& activityFilters() {
  static const std::vector<activityFilter> filters = {
      {"Everything", ""},     {"Sign-ins and security", "security"},
      {"Sharing", "sharing"}, {"Plan and billing", "billing"},
      {"Files", "files"},
  };
  return filters;
}

// For example "seeded device · windows · last active 5 Mar 2026 09:07".
std::string deviceLine(const apiv2::SignedInDevice& d) {
  std::string name = d.Device.Name;
  if (d.Current) name += " (this computer)";
  return fmt::format("{} · {} · last active {}", name, d.Device.Platform, shortTime(d.LastSeenAt));
}

// Two labels: what happened, then the time with place and detail. Each of those is added with its
// separator only when present, so no dot or line break is left hanging.
toolkit::WidgetPtr activityRow(const apiv2::ActivityEvent& e) {
  auto first = newWrapped(e.Label());
  if (e.Category == "security") first->style = toolkit::TextStyle::kBold;
  std::string second = shortTime(e.At);
  if (std::string where = e.Where(); !where.empty()) second += " · " + where;
  if (!e.Detail.empty()) second += "\n" + e.Detail;
  auto dim = newWrapped(second);
  dim->importance = toolkit::Importance::kLow;
  return toolkit::NewVBox({first, dim});
}

void ui::showActivity() {
  auto page = std::make_shared<activityPage>();
  auto devices = toolkit::NewVBox({});
  auto rows = toolkit::NewVBox({});
  auto status = newWrapped("Loading…");
  // This callback and the filter's share ownership of the page's state, which therefore lives as
  // long as the widgets do.
  auto more = toolkit::NewButton("Load more", [this, page] { loadActivity(*this, page, false); });
  more->Hide();
  std::vector<std::string> labels;
  for (const activityFilter& f : activityFilters()) labels.push_back(f.label);
  auto filter = toolkit::NewSelect(labels, [this, page](const std::string& chosen) {
    for (const activityFilter& f : activityFilters()) {
      // Choosing the filter already in force sends nothing. The labels must differ from each
      // other, as the chosen one is found by its text.
      if (f.label != chosen || f.category == page->category) continue;
      page->category = f.category;
      loadActivity(*this, page, true);
    }
  });
  // This runs the callback too, but the category is already empty, so no load starts before the
  // widgets are stored below.
  filter->SetSelected("Everything");
  page->devices = devices;
  page->rows = rows;
  page->status = status;
  page->more = more;

  auto heading = toolkit::NewLabel("Signed-in devices");
  heading->style = toolkit::TextStyle::kBold;
  auto activity = toolkit::NewLabel("Activity");
  activity->style = toolkit::TextStyle::kBold;
  auto scroll = toolkit::NewVScroll(toolkit::NewVBox({rows, more}));
  scroll->SetMinSize({560, 320});
  auto back = toolkit::NewButton("Back to Settings", [this] { showSettings(); });
  present("Nimbo Zovaz — Account activity",
          toolkit::NewVBox({heading, devices, toolkit::NewSeparator(),
                            toolkit::NewBorder(nullptr, nullptr, activity, filter, {}), status,
                            scroll, toolkit::NewHBox({back})}),
          600);
  // Last, because both look up their widgets through the page. They run independently, so one can
  // fail while the other fills its part.
  loadDevices(*this, page);
  loadActivity(*this, page, true);
}

}  // namespace davevizida::gui
