// The tray: the status line, the tooltip and the menu, rebuilt only when
// what it shows has changed.
#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/agent/storage.h"
#include "internal/apiv2/client.h"
#include "internal/apiv2/plans.h"
#include "internal/base/text.h"
#include "internal/cli/runtime.h"
#include "internal/gui/ui.h"

namespace davevizida::gui {

namespace {

using namespace std::chrono_literals;

// The tray shows tooltips up to this many characters.
constexpr size_t kTooltipMax = 64;
// A tray that was not ready for the first tooltip gets it again after this.
constexpr base::Duration kTooltipAgain = 3s;

toolkit::MenuItem textLine(std::string text) {
  return {.Label = std::move(text), .Disabled = true};
}

toolkit::MenuItem action(std::string label, std::function<void()> fn) {
  return {.Label = std::move(label), .Action = std::move(fn)};
}

}  // namespace

// The cut is made at a byte offset: i moves by whole decoded widths, so a multi-byte character is
// kept or dropped entire. A text of n code points or fewer comes back whole.
std::string firstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; count++) {
    size_t width = 0;
    base::DecodeRune(s, i, &width);
    // A width of 0 still moves one byte on; otherwise the same position would be counted again
    // until n ran out.
    i += width == 0 ? 1 : width;
  }
  return std::string(s.substr(0, i));
}

std::string deletingLine(const agent::Status& st) {
  // Deleting() is what is left, not the total, so 2 of 7 done gives a line and 7 of 7 gives none.
  // statusHeadline leaves the part out on an empty result.
  if (st.Deleting() <= 0) return "";
  return fmt::format("Deleting in Nimbo: {} of {}", agent::HumanCount(st.DeletesDone),
                     agent::HumanCount(st.DeletesQueued));
}

std::string statusHeadline(const agent::Status& st) {
  const agent::State& s = st.State;
  if (s == agent::kStateMounted) {
    std::vector<std::string> parts;
    if (st.Pending() > 0) {
      parts.push_back(fmt::format("Uploading {} file(s) — {} left", st.Pending(),
                                  agent::HumanBytes(st.PendingBytes)));
    }
    if (std::string deleting = deletingLine(st); !deleting.empty()) parts.push_back(deleting);
    if (parts.empty()) return "Nimbo is up to date";
    return parts.size() == 1 ? parts[0] : parts[0] + " · " + parts[1];
  }
  if (s == agent::kStateStopped) return "Zovaz disconnected";
  if (s == agent::kStateStarting) return "Connecting to Nimbo…";
  if (s == agent::kStateRetrying) return "Reconnecting to Nimbo…";
  if (s == agent::kStateStopping) return "Disconnecting…";
  if (s == agent::kStateNeedsLogin) return "Sign-in needed";
  // Only one kind of waiting work is named while offline, and uploads win: with 2 files and 47
  // deletions waiting, just the 2 files are mentioned.
  if (s == agent::kStateReconnecting) {
    if (st.Pending() > 0) {
      return fmt::format("Offline — reconnecting to Nimbo ({} file(s) waiting to upload)",
                         st.Pending());
    }
    if (st.Deleting() > 0) {
      return fmt::format("Offline — reconnecting to Nimbo ({} deletion(s) waiting)",
                         agent::HumanCount(st.Deleting()));
    }
    return "Offline — reconnecting to Nimbo…";
  }
  // Signed out ends here, and so does a state that matched none of the comparisons above.
  return "Not signed in";
}

std::string trayTooltip(const std::string& headline, const agent::Status& st) {
  std::string text = "Nimbo Zovaz — " + headline;
  // The prefix is 14 code points, so a headline of up to 49 stays under the limit (14 + 49 = 63)
  // and is used as it is. A longer one gives way to the short form only on a mounted drive with
  // deletions left; otherwise it is returned uncut and setTrayTooltip trims it.
  if (base::RuneCount(text) < kTooltipMax || st.State != agent::kStateMounted || st.Deleting() <= 0)
    return text;
  std::string shorter =
      fmt::format("Nimbo Zovaz — Deleting {} of {}", agent::HumanCount(st.DeletesDone),
                  agent::HumanCount(st.DeletesQueued));
  if (st.Pending() > 0) shorter += fmt::format(" · uploading {}", st.Pending());
  return shorter;
}

void ui::setTrayTooltip(const std::string& text) {
  std::string shown = text;
  // A text of exactly 64 code points is cut too: 62 are kept and the ellipsis makes 63.
  if (base::RuneCount(shown) >= kTooltipMax) shown = firstRunes(shown, kTooltipMax - 2) + "…";
  bool first = false;
  {
    base::MutexLock lock(mu);
    // An empty stored tooltip marks the first call. The test and the store share one lock, so two
    // callers with a text cannot both count as first.
    first = tooltip.empty();
    tooltip = shown;
  }
  if (desk == nullptr) return;
  desk->SetSystemTrayTooltip(shown);
  if (!first) return;
  spawnTimer([this] {
    if (clock->Sleep(ctx, kTooltipAgain)) return;
    post([this] {
      std::string latest;
      {
        // The text is read when the posted work runs, not captured when the timer starts, so a
        // tooltip set during the 3 seconds is not overwritten by an older one.
        base::MutexLock lock(mu);
        latest = tooltip;
      }
      desk->SetSystemTrayTooltip(latest);
    });
  });
}

// Gathers what the tray shows into a trayView and goes on to the tooltip and a whole new menu only
// if it differs from the last one. The update and news versions come from the app object, so an
// unchanged status can still lead to a rebuild.
void ui::refreshTray(const agent::Status& st) {
  if (desk == nullptr) return;
  trayView v;
  v.headline = statusHeadline(st);
  v.account = st.Email;
  v.signedIn = !st.Email.empty();
  if (v.signedIn) v.storageWarn = agent::StorageLine(st);
  if (st.QuotaBytes > 0 && v.storageWarn.empty()) {
    v.storage = fmt::format("{} of {} used", apiv2::FormatBytes(st.UsedBytes),
                            apiv2::FormatBytes(st.QuotaBytes));
  }
  v.mountPoint = st.MountPoint;
  v.pending = st.Pending();
  v.mounted = st.State.Up();
  {
    base::MutexLock lock(mu);
    if (updateReady) v.updateVersion = updateReady->version;
    if (!newsNotes.empty()) v.newsVersion = newsVersion;
    // The comparison and the replacement of lastView happen under one lock, which ends before
    // setTrayTooltip because that takes mu itself.
    if (v == lastView) return;
    lastView = v;
  }
  setTrayTooltip(trayTooltip(v.headline, st));

  toolkit::Menu menu{"Nimbo Zovaz", {}};
  auto& items = menu.Items;
  items.push_back(textLine(v.headline));
  if (!v.storageWarn.empty()) {
    items.push_back(textLine(v.storageWarn));
    items.push_back(action("Get More Space…", [this] { getMoreSpace(); }));
  }
  // The callbacks below keep this raw pointer, so the agent must outlive the menu and the tasks
  // they spawn.
  agent::Agent* a = rt->Agent.get();
  if (v.mounted) {
    items.push_back(action("Open Nimbo Zovaz (" + v.mountPoint + ")", [this] { openZovaz(); }));
    if (v.pending >= 1) {
      items.push_back(action("Upload Pending Files Now", [this, a] {
        spawn([this, a] {
          base::Ignore(a->FlushUploads(ctx).err); /* the status tells */
        });
      }));
    }
    items.push_back(action("Refresh File List", [this, a] {
      spawn([this, a] {
        base::Ignore(a->Refresh(ctx)); /* the status tells */
      });
    }));
  } else if (v.signedIn) {
    items.push_back(action("Connect Zovaz", [this, a] {
      spawn([this, a] {
        base::Ignore(a->Mount(ctx)); /* the status reports the outcome */
      });
    }));
  } else {
    items.push_back(action("Sign In…", [this] { showLoginAs("", ""); }));
  }
  items.push_back(toolkit::MenuSeparator());
  if (v.signedIn) {
    items.push_back(textLine(v.account));
    if (!v.storage.empty()) items.push_back(textLine(v.storage));
  }
  items.push_back(action("Nimbo Dashboard", [this] { openURL(apiv2::kStartPage); }));
  items.push_back(action("Settings…", [this] { showSettings(); }));
  if (v.signedIn) {
    items.push_back(action("Badges…", [this] { showBadges(); }));
    items.push_back(action("S3 Keys…", [this] { showS3Keys(); }));
  }
  if (!v.updateVersion.empty())
    items.push_back(action("Install Update " + v.updateVersion + "…", [this] { installUpdate(); }));
  if (!v.newsVersion.empty())
    items.push_back(action("What's New in " + v.newsVersion + "…", [this] { showWhatsNew(); }));
  if (v.signedIn) items.push_back(action("Log Out…", [this] { logout(); }));
  items.push_back(toolkit::MenuSeparator());
  toolkit::MenuItem quitItem = action("Quit Nimbo Zovaz", [this] { quit(); });
  quitItem.IsQuit = true;
  items.push_back(std::move(quitItem));
  desk->SetSystemTrayMenu(menu);
}

// Opens the checkout in a task and shows nothing when that succeeds. The callback handed to
// openCheckout reports a changed plan, and both notifications are posted to the UI thread.
void ui::getMoreSpace() {
  spawn([this] {
    base::Error err = openCheckout([this] {
      if (refreshUsage) refreshUsage();
      post([this] { notify("Your Nimbo plan changed."); });
    });
    if (!err) return;
    logger().Warn("upgrade page", {{"err", err}});
    post([this, err] {
      notify("The upgrade page could not be opened (" + friendly(err) +
             "). Try again from Settings → Plan.");
    });
  });
}

}  // namespace davevizida::gui
