// Leaving the app while uploads wait: quitting, logging out and installing
// an update first read the pending list, and with files waiting offer to
// upload them first, to go on and upload at the next start, or (when
// logging out) to discard them after a second confirmation.
#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/agent/errors.h"
#include "internal/cli/runtime.h"
#include "internal/gui/ui.h"

namespace davevizida::gui {

namespace {

// Only widths are fixed here; the progress dialog takes its height from its own minimum size.
// kConfirmWidth also serves the error dialogs of a log-out that fails.
constexpr float kPendingWidth = 440;
constexpr float kConfirmWidth = 420;
constexpr float kProgressWidth = 420;

// Breaks lines between words, since the paragraphs below are far longer than the dialogs are wide.
std::shared_ptr<toolkit::Label> wrappedText(const std::string& text) {
  auto l = toolkit::NewLabel(text);
  l->wrapping = toolkit::Wrapping::kWord;
  return l;
}

}  // namespace

// Lets the first answer through and drops later ones, whichever value they carry: after a yes, a
// later no does nothing. The flag sits behind a shared pointer because copies of the returned
// function must share it; a plain captured bool would give each copy its own first answer. It is
// set before fn runs, so an answer given from inside fn is dropped too.
std::function<void(bool)> onceAnswer(std::function<void(bool)> fn) {
  auto fired = std::make_shared<bool>(false);
  return [fired, fn = std::move(fn)](bool yes) {
    if (*fired) return;
    *fired = true;
    fn(yes);
  };
}

// The buttons are part of a dialog's content and so are built before the dialog. They share a slot
// that the caller fills once the dialog exists. The slot holds a weak pointer, since a strong one
// would let dialog, content and button keep each other alive. A press does nothing while the slot
// is empty, after the dialog is gone or once it is hidden.
std::shared_ptr<toolkit::Button> closingButton(
    const std::string& label, toolkit::Importance importance,
    std::shared_ptr<std::weak_ptr<toolkit::Dialog>> dialog, std::function<void()> action) {
  auto b = toolkit::NewButton(label, [dialog, action = std::move(action)] {
    auto d = dialog->lock();
    if (!d || !d->Showing()) return;
    // Hiding comes first: the action may open the next dialog, and a second press then fails the
    // Showing test above.
    d->Hide();
    if (action) action();
  });
  b->importance = importance;
  return b;
}

// Lower-case words that fit inside a sentence, as in "Upload now, then quit". askPending
// capitalises the first letter for a button label, so a new action needs a non-empty text here.
std::string pendingWords(pendingAction action) {
  switch (action) {
    case pendingAction::kQuit:
      return "quit";
    case pendingAction::kLogout:
      return "log out";
    case pendingAction::kInstallUpdate:
      return "install the update";
  }
  return "";
}

// Reads the list in a spawned task and posts the decision back, where dialogs are shown. A list
// that cannot be read counts as empty, so otherwise runs and a failing backend does not keep the
// user from quitting; logout decides the opposite way.
void ui::unlessPending(pendingAction action, std::function<void()> otherwise) {
  agent::Agent* a = rt->Agent.get();
  spawn([this, a, action, otherwise = std::move(otherwise)] {
    base::Result<std::vector<rclone::QueueItem>> pending = a->Pending(ctx);
    base::Error summary = pending && !pending->empty() ? pendingErr(*pending) : base::Error();
    post([this, summary, action, otherwise] {
      if (const auto* p = base::As<agent::PendingUploadsError>(summary)) {
        askPending(*p, action);
      } else {
        otherwise();
      }
    });
  });
}

void ui::quit() {
  unlessPending(pendingAction::kQuit, [this] { shutdownAndQuit(); });
}

// Does not go through unlessPending, because a failed read must stop here: logging out removes
// cached files, so an unknown list cannot pass for an empty one. Waiting files open the choice, a
// read error is shown and ends the attempt, and an empty list leads to a plain confirmation.
void ui::logout() {
  agent::Agent* a = rt->Agent.get();
  spawn([this, a] {
    base::Result<std::vector<rclone::QueueItem>> pending = a->Pending(ctx);
    base::Error outcome = !pending           ? pending.error()
                          : pending->empty() ? base::Error()
                                             : pendingErr(*pending);
    post([this, outcome] {
      if (const auto* p = base::As<agent::PendingUploadsError>(outcome)) {
        askPending(*p, pendingAction::kLogout);
      } else if (outcome) {
        auto d = toolkit::NewError(outcome, win.get());
        presentModal(d, d->Content(), kConfirmWidth);
      } else {
        confirmLogout();
      }
    });
  });
}

void ui::confirmLogout() {
  auto content = wrappedText(
      "Nimbo Zovaz will disconnect the drive and remove this account's cached files from this "
      "computer. Your files stay safe in Nimbo.");
  auto d = toolkit::NewCustomConfirm("Log out of Nimbo?", "Log Out", "Cancel", content,
                                     onceAnswer([this](bool yes) {
                                       if (yes) {
                                         doLogout(false);
                                       } else {
                                         win->Hide();
                                       }
                                     }),
                                     win.get());
  presentModal(d, content, kConfirmWidth);
}

// With discard false the agent refuses while files wait, and that refusal is shown like any other
// error, without moving to the sign-in page. The status message is read in the task, right after a
// successful Logout, and joins the notice when it is not empty.
void ui::doLogout(bool discard) {
  agent::Agent* a = rt->Agent.get();
  spawn([this, a, discard] {
    base::Error err = a->Logout(ctx, discard);
    std::string message = err ? "" : a->Status().Message;
    post([this, err, message] {
      if (err) {
        auto d = toolkit::NewError(err, win.get());
        presentModal(d, d->Content(), kConfirmWidth);
        return;
      }
      std::string text = "You have logged out of Nimbo Zovaz.";
      if (!message.empty()) text += " " + message;
      notify(text);
      showLoginAs("", "");
    });
  });
}

// Cancel hides the window without acting. For quitting and updating the second button goes
// straight to finish; for logging out it leads to one more question first.
void ui::askPending(const agent::PendingUploadsError& summary, pendingAction action) {
  std::string words = pendingWords(action);
  std::string text = fmt::format("{} file(s) ({}) haven't finished uploading to Nimbo yet.",
                                 summary.Files, agent::HumanBytes(summary.Bytes));
  auto dialog = std::make_shared<std::weak_ptr<toolkit::Dialog>>();
  std::shared_ptr<toolkit::Button> second;
  if (action != pendingAction::kLogout) {
    text += "\n\nIf you " + words +
            " now, nothing is lost: they stay on this computer and finish uploading "
            "automatically the next time Nimbo Zovaz starts.";
    std::string label = words;
    // toupper is undefined for a negative char, hence the cast through unsigned char. "quit" gives
    // the label "Quit now, upload later".
    label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
    second = closingButton(label + " now, upload later", toolkit::Importance::kMedium, dialog,
                           [this, action] { finish(action); });
  } else {
    std::string confirmTitle, confirmText;
    // The mode changes only the wording: both branches share the same button, and a yes ends in
    // doLogout(true) either way.
    if (agent::KeepsUnsyncedOnLogout(rt->Agent->Settings().Mode)) {
      text +=
          "\n\nIf you log out now, they are not uploaded: they are moved to Documents\\Nimbo "
          "Zovaz leftovers on this computer.";
      confirmTitle = "Log out without uploading?";
      confirmText =
          fmt::format("{} file(s) will not be uploaded to Nimbo; they are moved to Documents\\{}.",
                      summary.Files, "Nimbo Zovaz leftovers");
    } else {
      text +=
          "\n\nLogging out removes this account's cached files from this computer, so files "
          "that haven't uploaded would be lost.";
      confirmTitle = "Discard unsaved files?";
      confirmText =
          fmt::format("{} file(s) will be permanently lost. This cannot be undone.", summary.Files);
    }
    second = closingButton("Discard them and log out…", toolkit::Importance::kDanger, dialog,
                           [this, confirmTitle, confirmText] {
                             auto c = toolkit::NewConfirm(confirmTitle, confirmText,
                                                          onceAnswer([this](bool yes) {
                                                            if (yes) {
                                                              doLogout(true);
                                                            } else {
                                                              win->Hide();
                                                            }
                                                          }),
                                                          win.get());
                             presentModal(c, c->Content(), kConfirmWidth);
                           });
  }
  auto first = closingButton("Upload now, then " + words, toolkit::Importance::kHigh, dialog,
                             [this, action] { uploadThen(action); });
  auto cancel =
      closingButton("Cancel", toolkit::Importance::kMedium, dialog, [this] { win->Hide(); });
  auto content = toolkit::NewVBox({wrappedText(text), toolkit::NewVBox({first, second, cancel})});
  // The slot is filled as soon as the dialog exists and before it is shown, so a press on the
  // visible dialog finds it.
  auto d = toolkit::NewCustomWithoutButtons("Files are still uploading", content, win.get());
  *dialog = d;
  presentModal(d, content, kPendingWidth);
}

// The wait runs on a context derived from ctx, so Cancel ends this wait alone and leaves ctx
// usable for later tasks.
void ui::uploadThen(pendingAction action) {
  auto wait = std::make_shared<base::CancelableContext>(base::WithCancel(ctx));
  auto label = toolkit::NewLabel("Starting uploads…");
  auto dialog = std::make_shared<std::weak_ptr<toolkit::Dialog>>();
  auto cancel = closingButton("Cancel", toolkit::Importance::kMedium, dialog, [this, wait] {
    wait->cancel();
    win->Hide();
  });
  auto content = toolkit::NewVBox({label, toolkit::NewProgressBarEndless(), cancel});
  auto d = toolkit::NewCustomWithoutButtons("Uploading to Nimbo", content, win.get());
  *dialog = d;
  d->Resize({kProgressWidth, d->MinSize().Height});
  d->Show();

  agent::Agent* a = rt->Agent.get();
  spawn([this, a, wait, label, d, action] {
    // What the backend says is seen in the wait that follows.
    base::Ignore(a->FlushUploads(wait->ctx).err);
    // Progress is reported from within the task, so the label is changed through post.
    base::Error err = a->WaitForUploads(wait->ctx, [this, label](int64_t files, int64_t bytes) {
      std::string text = fmt::format("{} file(s), {} remaining…", files, agent::HumanBytes(bytes));
      post([label, text] { label->SetText(text); });
    });
    wait->cancel();
    post([this, d, err, action] {
      // Read before Hide: if the user cancelled, closingButton has already hidden the dialog. The
      // window was hidden then too, and hiding it again could close one the user has since
      // reopened.
      bool open = d->Showing();
      d->Hide();
      if (!err) {
        finish(action);
      } else if (open) {
        win->Hide();
      }
    });
  });
}

// Reached after an upload wait that ended without error, or at once from the "upload later"
// button. That button is offered only for quitting and updating, so a log-out gets here only after
// a wait.
void ui::finish(pendingAction action) {
  switch (action) {
    case pendingAction::kQuit:
      shutdownAndQuit();
      return;
    case pendingAction::kLogout:
      // Not forced: files added during the upload are refused by the agent.
      doLogout(false);
      return;
    case pendingAction::kInstallUpdate:
      applyUpdate();
      return;
  }
}

}  // namespace davevizida::gui
