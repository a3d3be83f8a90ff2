// Uninstalling from the app: the confirmation, the pending-upload guard,
// the agent's per-user uninstall, the report and, a few seconds later, the
// system uninstaller and the end of the app (with its data, when asked).
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/cli/runtime.h"
#include "internal/cli/uninstall_app.h"
#include "internal/gui/ui.h"
#include "internal/platform/shell.h"

namespace davevizida::gui {

namespace {

using namespace std::chrono_literals;

constexpr float kUninstallWidth = 460;
constexpr float kProgressWidth = 420;
// The deadline covers the agent's uninstall only. The system uninstaller starts after that has
// ended and is not timed by it.
constexpr base::Duration kUninstallLimit = 180s;
// How long the report stays on screen before the system uninstaller starts and the app quits.
constexpr base::Duration kReportWait = 4s;

std::shared_ptr<toolkit::Label> wrappedText(const std::string& text) {
  auto l = toolkit::NewLabel(text);
  l->wrapping = toolkit::Wrapping::kWord;
  return l;
}

// readlink writes no terminating zero, so the string is built from the returned length. On failure
// the result is empty, which systemUninstallerFor answers with the sentence about Settings.
std::string runningProgram() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

// The result pairs the report's last sentence with the launch that fits it. A null launch means
// the user has to remove the program by hand, so callers must test it before calling.
systemUninstall systemUninstallerFor(const std::string& program) {
  size_t slash = program.rfind('/');
  if (!program.empty() && slash != std::string::npos) {
    // The slash is kept, so "/opt/app/bin/davevizida" gives "/opt/app/bin/uninstall.exe". A
    // program without any slash never gets here, as there is no folder to look in.
    std::string file = program.substr(0, slash + 1) + "uninstall.exe";
    struct stat st {};
    // A folder of that name is not a program the shell could start.
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // The path is captured by value because launch runs seconds later, on another thread, long
      // after this function has returned.
      return {"Windows will now ask to remove the Nimbo Zovaz program files.", [file] {
                return platform::shell::Execute({.Verb = "runas",
                                                 .File = file,
                                                 .Parameters = "",
                                                 .Directory = "",
                                                 .Show = platform::shell::kShowNormal});
              }};
    }
  }
  return {"Remove Nimbo Zovaz from Settings → Apps.", nullptr};
}

systemUninstall systemUninstaller() {
  return systemUninstallerFor(runningProgram());
}

// Asking the queue may block, so it runs in a spawned task and the outcome comes back through
// post, where dialogs may be shown. Nothing is uninstalled before that check has passed or the
// user has chosen in askPendingUninstall.
void ui::uninstall() {
  auto removeData = toolkit::NewCheck(
      "Also remove my Nimbo Zovaz settings, saved password, cache and logs from "
      "this computer",
      nullptr);
  removeData->wrapping = toolkit::Wrapping::kWord;
  auto content = toolkit::NewVBox(
      {wrappedText("Nimbo Zovaz will disconnect, stop starting at sign-in and remove itself from "
                   "File Explorer/Finder. Files you downloaded stay on this computer as ordinary "
                   "files. Your files in Nimbo are not affected."),
       removeData});
  agent::Agent* a = rt->Agent.get();
  auto d = toolkit::NewCustomConfirm(
      "Uninstall Nimbo Zovaz?", "Uninstall", "Cancel", content,
      onceAnswer([this, a, removeData](bool yes) {
        if (!yes) return;
        // The box is read here, in the dialog's callback, so the task carries a plain bool and
        // never touches a widget.
        bool remove = removeData->Checked();
        spawn([this, a, remove] {
          base::Result<std::vector<rclone::QueueItem>> pending = a->Pending(ctx);
          // Three cases fold into one error: a failed query keeps its own error, an empty queue
          // gives none, and waiting files become a PendingUploadsError.
          base::Error outcome = !pending           ? pending.error()
                                : pending->empty() ? base::Error()
                                                   : pendingErr(*pending);
          post([this, outcome, remove] {
            // This must be tested before the general error, since waiting files arrive as an error
            // too and would otherwise end in a plain error dialog.
            if (const auto* p = base::As<agent::PendingUploadsError>(outcome)) {
              askPendingUninstall(*p, remove);
            } else if (outcome) {
              showOver(toolkit::NewError(outcome, win.get()), kUninstallWidth);
            } else {
              // The second argument stays false: the queue was empty when asked, so the user has
              // not agreed to give up any file.
              doUninstall(remove, false);
            }
          });
        });
      }),
      win.get());
  showOver(d, kUninstallWidth);
}

// Offers to upload first, to go on regardless or to cancel. The summary belongs to the caller's
// error and is gone once the caller returns, so the buttons' callbacks capture finished strings
// and flags, never the summary.
void ui::askPendingUninstall(const agent::PendingUploadsError& summary, bool removeData) {
  std::string text = fmt::format("{} file(s) ({}) haven't finished uploading to Nimbo yet.",
                                 summary.Files, agent::HumanBytes(summary.Bytes));
  // The buttons exist before the dialog they close, so they share a slot that is filled once the
  // dialog is made. The pointer in it is weak, otherwise dialog, content, button and callback
  // would keep each other alive.
  auto dialog = std::make_shared<std::weak_ptr<toolkit::Dialog>>();
  std::shared_ptr<toolkit::Button> second;
  if (removeData) {
    text +=
        "\n\nRemoving your Nimbo Zovaz data deletes the cache those files are waiting in, so they "
        "would be lost.";
    std::string confirmText =
        fmt::format("{} file(s) will be permanently lost. This cannot be undone.", summary.Files);
    // Losing files takes a second confirmation, and only its yes reaches doUninstall. Its no
    // leaves Settings as it was.
    second = closingButton("Discard them and uninstall…", toolkit::Importance::kDanger, dialog,
                           [this, confirmText] {
                             auto c = toolkit::NewConfirm("Discard unsaved files?", confirmText,
                                                          onceAnswer([this](bool yes) {
                                                            if (yes) doUninstall(true, true);
                                                          }),
                                                          win.get());
                             showOver(c, kUninstallWidth);
                           });
  } else {
    text +=
        "\n\nIf you uninstall now they stay in Nimbo Zovaz's cache on this computer and upload "
        "if you install Nimbo Zovaz again.";
    // The pending files are accepted here too, hence the true. The false for removeData is what
    // tells this choice from discarding.
    second =
        closingButton("Uninstall now, keep them on this computer", toolkit::Importance::kMedium,
                      dialog, [this] { doUninstall(false, true); });
  }
  auto first = closingButton("Upload now, then uninstall", toolkit::Importance::kHigh, dialog,
                             [this, removeData] { uploadThenUninstall(removeData); });
  auto cancel = closingButton("Cancel", toolkit::Importance::kMedium, dialog, nullptr);
  auto content = toolkit::NewVBox({wrappedText(text), toolkit::NewVBox({first, second, cancel})});
  auto d = toolkit::NewCustomWithoutButtons("Files are still uploading", content, win.get());
  *dialog = d;
  showOver(d, kUninstallWidth);
}

void ui::uploadThenUninstall(bool removeData) {
  // Derived from ctx, so the wait ends with the app as well as with the Cancel button. The
  // button's callback and the task both hold it, and whichever lives longer keeps it valid.
  auto wait = std::make_shared<base::CancelableContext>(base::WithCancel(ctx));
  auto label = toolkit::NewLabel("Starting uploads…");
  auto dialog = std::make_shared<std::weak_ptr<toolkit::Dialog>>();
  // Only the waiting ends: Settings stays on screen.
  auto cancel =
      closingButton("Cancel", toolkit::Importance::kMedium, dialog, [wait] { wait->cancel(); });
  auto content = toolkit::NewVBox({label, toolkit::NewProgressBarEndless(), cancel});
  auto d = toolkit::NewCustomWithoutButtons("Uploading to Nimbo", content, win.get());
  *dialog = d;
  showOver(d, kProgressWidth);

  agent::Agent* a = rt->Agent.get();
  spawn([this, a, wait, label, d, removeData] {
    base::Ignore(a->FlushUploads(wait->ctx).err);  // the wait that follows tells
    // Progress is reported from the task, so each new text is posted rather than set on the label
    // directly.
    base::Error err = a->WaitForUploads(wait->ctx, [this, label](int64_t files, int64_t bytes) {
      std::string text = fmt::format("{} file(s), {} remaining…", files, agent::HumanBytes(bytes));
      post([label, text] { label->SetText(text); });
    });
    // Releases the context when the uploads ended by themselves. After the Cancel button it is a
    // repeated call, and err is already taken, so the outcome can't change.
    wait->cancel();
    // A cancelled wait comes back as an error, so it only hides the dialog. The uninstall follows
    // when the wait ended without one.
    post([this, d, err, removeData] {
      d->Hide();
      if (!err) doUninstall(removeData, false);
    });
  });
}

// Runs the agent's uninstall in a task, then reports in a posted step. After a failure the app
// carries on and the user may try again. After a success uninstalling stays true for good, so the
// leaving thread is assigned only once; assigning over a running std::thread would terminate the
// process.
void ui::doUninstall(bool removeData, bool discard) {
  {
    // Test and set happen under one lock, so two calls can't both pass. The lock is released
    // before the task is spawned.
    base::MutexLock lock(mu);
    // A second click while one runs, or after it ended, starts nothing.
    if (uninstalling || quitting) return;
    uninstalling = true;
  }
  cli::Runtime* runtime = rt;
  spawn([this, runtime, removeData, discard] {
    base::CancelableContext limit = base::WithTimeout(ctx, kUninstallLimit);
    base::WithError<std::vector<std::string>> done =
        cli::UninstallForApp(limit.ctx, *runtime, removeData, discard);
    limit.cancel();
    post([this, done, removeData] {
      if (done.err) {
        {
          // Cleared first, so the uninstall can be tried again once the error is dismissed. The
          // scope drops the lock before logging and showing the dialog.
          base::MutexLock lock(mu);
          uninstalling = false;
        }
        logger().Error("uninstall", {{"err", done.err}});
        base::Error shown =
            base::Wrapf(done.err, "Nimbo Zovaz could not finish uninstalling: {}", done.err);
        showOver(toolkit::NewError(shown, win.get()), kUninstallWidth);
        return;
      }
      // Chosen only after the agent's part succeeded. A set makeSystemUninstaller takes the place
      // of the lookup beside the running program.
      systemUninstall system =
          makeSystemUninstaller ? makeSystemUninstaller() : systemUninstaller();
      std::string report;
      for (size_t i = 0; i < done.value.size(); i++) {
        // The steps carry no full stop of their own: "A" and "B" become "A.\nB.", then a blank
        // line and the system uninstaller's sentence.
        if (i > 0) report += ".\n";
        report += done.value[i];
      }
      report += ".\n\n" + system.sentence;
      showOver(toolkit::NewInformation("Nimbo Zovaz is uninstalled", report, win.get()),
               kUninstallWidth);
      // The tray's former entries would act on an app that is already uninstalled, so a single
      // disabled one replaces them.
      if (desk != nullptr)
        desk->SetSystemTrayMenu(
            {"Nimbo Zovaz", {{.Label = "Nimbo Zovaz is uninstalled", .Disabled = true}}});
      // Outside ctx and the app's task groups: they are stopped and joined
      // first, so that nothing mounts or writes into the app's folders again.
      leaving = std::thread([this, removeData, launch = system.launch] {
        if (stopBackground) stopBackground();
        base::Ignore(clock->Sleep(base::Context::Background(), kReportWait));  // never cut short
        if (launch) {
          // A launch that fails, for instance because elevation was declined, is only logged. The
          // app still ends, and the warning is written before the log's folder may be removed.
          if (base::Error err = launch()) logger().Warn("start system uninstaller", {{"err", err}});
        }
        post([this, removeData] {
          {
            base::MutexLock lock(mu);
            quitting = true;
          }
          if (removeData) {
            // By now the background work has stopped and the launch has been tried, so the folders
            // go last, just before the app quits.
            base::Ignore(cli::RemoveDataAndClose(*rt));  // nothing is left to tell it to
            // The log would open its file again.
            rt->Log = logging::Logger();
            // The runtime and the window each hold a logger, and either one could bring the file
            // back, so both are replaced.
            log = logging::Logger();
          }
          app->Quit();
        });
      });
    });
  });
}

}  // namespace davevizida::gui
