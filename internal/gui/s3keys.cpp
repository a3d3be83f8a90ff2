// The S3 keys window: the page, its rows and dialogs, the one-time secret,
// the expiry picker and the copy buttons.
#include "internal/gui/s3keys.h"

#include <fmt/format.h>
#include <string.h>

#include "internal/base/text.h"
#include "internal/cli/cli.h"
#include "internal/clipboard/clipboard.h"

namespace davevizida::gui {

namespace {

// The other label makers and the page build on this when a label differs only in its text style.
std::shared_ptr<toolkit::Label> styled(const std::string& text, toolkit::TextStyle style) {
  auto l = toolkit::NewLabel(text);
  l->style = style;
  return l;
}

// The error of a call whose answer the page does not use.
template <class T>
base::Error errorOf(const base::Result<T>& r) {
  // Drops the value and keeps only the outcome: an empty error on success, otherwise the call's
  // own. It lets rename, expiry and revoke-all calls fit the work signature, which returns a
  // base::Error.
  return r ? base::Error() : r.error();
}

std::string shortDate(const base::Time& t) {
  return t.Local().Format("2 Jan 2006");
}

// The row filled by the first widget, the others at its right.
std::shared_ptr<toolkit::Container> fillRow(toolkit::WidgetPtr fill,
                                            std::vector<toolkit::WidgetPtr> right) {
  // An empty list passes nullptr for the right side instead of an empty box, so the fill widget
  // has no neighbour to make room for.
  return toolkit::NewBorder(nullptr, nullptr, nullptr,
                            right.empty() ? nullptr : toolkit::WidgetPtr(toolkit::NewHBox(right)),
                            {std::move(fill)});
}

// Keeps the page for as long as the window shows its widgets, which hold
// it only weakly (it holds them).
class pageKeeper : public toolkit::Rectangle {
 public:
  // Fully transparent and hidden from the start: it sits among the window's widgets for its
  // lifetime alone, not to be seen.
  explicit pageKeeper(std::shared_ptr<s3Page> page)
      : toolkit::Rectangle(toolkit::Color{0, 0, 0, 0}), page_(std::move(page)) {
    Hide();
  }

 private:
  // A strong hold, needed because the page's button callbacks keep only weak ones. When the window
  // drops its content, this goes with it, and the page can then end once no running call holds it
  // either.
  std::shared_ptr<s3Page> page_;
};

}  // namespace

// Copying ---------------------------------------------------------------------

void flashCopied(ui& u, const std::shared_ptr<toolkit::Button>& button) {
  // The label is put back to a fixed "Copy", not to whatever it was before, so pass only buttons
  // that normally read "Copy".
  button->SetText("Copied");
  button->Refresh();
  // Held weakly because the page may be replaced or the dialog closed during the wait; the button
  // is then free to go and the reset does nothing.
  std::weak_ptr<toolkit::Button> weak = button;
  ui* app = &u;
  u.spawnTimer([app, weak] {
    // Cut short by the quit: nothing is shown any more.
    if (app->clock->Sleep(app->ctx, kCopiedFlash)) return;
    // The timer's work runs apart from the interface, so the widget is changed in a posted
    // function and not straight after the sleep.
    app->post([weak] {
      if (auto b = weak.lock()) {
        b->SetText("Copy");
        b->Refresh();
      }
    });
  });
}

std::shared_ptr<toolkit::Button> ui::copyButton(const std::string& text) {
  // Made without an action first, because the action needs a pointer to the button itself. That
  // pointer is weak: a strong one would make the button own itself through its own callback and
  // never be freed.
  auto b = toolkit::NewButton("Copy", nullptr);
  std::weak_ptr<toolkit::Button> weak = b;
  b->OnTapped = [this, weak, text] {
    auto self = weak.lock();
    if (!self) return;
    app->SetClipboard(text);
    flashCopied(*this, self);
  };
  return b;
}

toolkit::WidgetPtr ui::copyRow(const std::string& text) {
  auto label = styled(text, toolkit::TextStyle::kMonospace);
  // Only the shown text is shortened. The button gets the full string, so a long endpoint is still
  // copied whole.
  label->ellipsis = true;
  return fillRow(label, {copyButton(text)});
}

base::Error ui::copySensitive(std::string_view text) {
  // Kept apart from the plain copy in copyButton, which reports nothing: this one can fail, and
  // the caller must handle the error before telling the user that the text was copied.
  return clipboard::WriteSensitive(text);
}

// Texts -----------------------------------------------------------------------

std::string s3Help(const apiv2::S3KeyList& list) {
  std::string text =
      "S3 keys let backup tools and other S3 apps (rclone, Cyberduck, the AWS CLI) use your Nimbo "
      "storage.";
  // Each help line becomes its own bullet, so two lines give the opening sentence and two bullets
  // below it. With no lines, the opening sentence stands alone.
  for (const std::string& line : list.HelpLines()) text += "\n• " + line;
  return text;
}

std::string revokedWhen(const std::vector<apiv2::S3Key>& keys) {
  for (const apiv2::S3Key& k : keys) {
    // One active restricted key sets the slower answer for the whole set, since the sentence
    // covers all keys at once. With one plain active key and one restricted active key the result
    // is "within 5 minutes"; if the restricted one is already revoked, it is skipped and the
    // result is "at once".
    if (k.Active() && k.Restricted()) return "within 5 minutes";
  }
  return "at once";
}

std::shared_ptr<toolkit::Label> restrictedLabel(const apiv2::S3Key& key) {
  auto l = toolkit::NewLabel("Restricted");
  // The mark stands out on a working key and fades on a revoked or expired one, in step with the
  // rest of its row in keyRow.
  l->importance = key.Active() ? toolkit::Importance::kHigh : toolkit::Importance::kLow;
  return l;
}

std::shared_ptr<toolkit::Label> wrappedLabel(const std::string& text) {
  auto l = toolkit::NewLabel(text);
  l->wrapping = toolkit::Wrapping::kWord;
  return l;
}

std::shared_ptr<toolkit::Label> boldLabel(const std::string& text) {
  return styled(text, toolkit::TextStyle::kBold);
}

std::shared_ptr<toolkit::Label> errorLabel() {
  auto l = wrappedLabel("");
  l->importance = toolkit::Importance::kDanger;
  // Hidden while empty, so it takes no notice in the dialog. Callers must set the text and then
  // call Show.
  l->Hide();
  return l;
}

// The expiry picker -------------------------------------------------------------

expiryPicker newExpiryPicker(const std::string& choice, const std::string& dateText) {
  expiryPicker p;
  p.date = toolkit::NewEntry();
  p.date->placeholder = "YYYY-MM-DD";
  p.date->SetText(dateText);
  // The entry starts hidden and already filled, before the select exists, so that the selection
  // made at the end of this function has the last word on whether it shows.
  p.date->Hide();
  std::vector<std::string> options(apiv2::expiryChoices.begin(), apiv2::expiryChoices.end());
  // The select's callback refers to the entry weakly; the picker and the dialog's content own both
  // widgets.
  std::weak_ptr<toolkit::Entry> date = p.date;
  p.sel = toolkit::NewSelect(options, [date](const std::string& selected) {
    auto d = date.lock();
    if (!d) return;
    // The custom date is recognised by its place, not its text: it must stay the last item of
    // expiryChoices, or the entry would show for the wrong choice.
    if (selected == apiv2::expiryChoices.back()) {
      d->Show();
    } else {
      d->Hide();
    }
  });
  // Selecting runs the reaction: "Custom date…" shows the entry.
  if (contains(options, choice)) p.sel->SetSelected(choice);
  return p;
}

toolkit::WidgetPtr expiryPicker::widget() const {
  return toolkit::NewVBox({sel, date});
}

std::pair<std::string, std::string> expiryPicker::value() const {
  // The date text is returned even while the entry is hidden, for instance after switching from a
  // custom date to a fixed choice. The caller passes both parts to S3ExpiryFor, which gets the
  // choice to decide by.
  return {sel->Selected(), date->Text()};
}

// The secret ---------------------------------------------------------------------

void secretView::wipe() {
  // Both places that hold the secret are cleared: the label that shows it and the key record
  // behind the copy button. A second call is harmless, because the key is reset by the first and
  // skipped from then on.
  if (secret) secret->Wipe();
  if (key) {
    key->Clear();
    key.reset();
  }
}

std::shared_ptr<secretView> newSecretView(ui& u, apiv2::NewS3Key key) {
  auto v = std::make_shared<secretView>();
  auto warning = wrappedLabel(
      "Copy the secret key now. You won't see it again: Nimbo doesn't keep it. If you lose it, "
      "revoke this key and make a new one.");
  warning->importance = toolkit::Importance::kWarning;
  auto keyID = styled(key.AccessKeyID, toolkit::TextStyle::kMonospace);
  v->secret = styled(std::string(key.SecretAccessKey.View()), toolkit::TextStyle::kMonospace);
  auto copy = toolkit::NewButton("Copy", nullptr);
  // The button sits inside the view's own content, so a strong pointer to the view here would be a
  // cycle that keeps the secret in memory after the dialog is gone.
  std::weak_ptr<secretView> weakView = v;
  std::weak_ptr<toolkit::Button> weakCopy = copy;
  ui* app = &u;
  copy->OnTapped = [app, weakView, weakCopy] {
    auto view = weakView.lock();
    auto button = weakCopy.lock();
    // After wipe() the key is gone, so a late tap finds nothing to copy and stops here instead of
    // putting an empty text on the clipboard.
    if (!view || !button || !view->key || view->key->SecretAccessKey.empty()) return;
    if (base::Error err = app->copySensitive(view->key->SecretAccessKey.View())) {
      // Taken before the error dialog is shown, since showing it replaces the current one. Holding
      // it strongly keeps the secret's dialog alive until the error is closed.
      auto shown = app->win->CurrentDialog();
      auto d = toolkit::NewError(base::Wrapf(err, "could not copy the secret key: {}", err),
                                 app->win.get());
      // The window shows one dialog: the secret's comes back after the error.
      d->SetOnClosed([app, shown] {
        if (shown && shown->Showing()) app->win->ShowDialog(shown);
      });
      d->Show();
      return;
    }
    // Set only after the copy succeeded. The Done button in showSecret reads it to decide whether
    // to ask before closing, so a failed copy still brings the question.
    view->copied = true;
    flashCopied(*app, button);
  };
  std::string expires = key.StatusText();
  std::string where = fmt::format(
      "In your S3 app use endpoint {}, region {}, bucket {}, and path-style addressing.",
      key.Connection.Endpoint, key.Connection.Region, key.Connection.Bucket);
  auto form = toolkit::NewForm({
      {"Name", toolkit::NewLabel(key.Name)},
      {"Access key ID", fillRow(keyID, {u.copyButton(key.AccessKeyID)})},
      {"Secret access key", fillRow(v->secret, {copy})},
      {"Expires", toolkit::NewLabel(expires)},
  });
  // The key is moved last: the labels, the copy button for the ID and the connection text above
  // all read from it, and would find a moved-from record if this came earlier.
  v->key.emplace(std::move(key));
  v->content = toolkit::NewVBox({warning, form, wrappedLabel(where)});
  return v;
}

// The page -----------------------------------------------------------------------

void ui::showS3Keys() {
  // The page must be owned by a shared_ptr, because show() and call() take shared and weak
  // pointers to it. show() comes before reload(), as the answer is written into widgets that
  // show() makes.
  auto p = std::make_shared<s3Page>(*this);
  p->show();
  p->reload();
}

void s3Page::show() {
  // The list is still the default one here; fill() writes the help again once the real list has
  // arrived.
  help = wrappedLabel(s3Help(list));
  conn = toolkit::NewVBox({});
  keys = toolkit::NewVBox({});
  status = wrappedLabel("Loading your S3 keys…");
  // The page owns these buttons, so their actions hold it weakly. A strong pointer would form a
  // cycle and the page would outlive its window content.
  std::weak_ptr<s3Page> weak = weak_from_this();
  newKey = toolkit::NewButton("New key…", [weak] {
    if (auto p = weak.lock()) p->create();
  });
  newKey->icon = "+";
  newKey->importance = toolkit::Importance::kHigh;
  // No key can be made until a list has loaded and fill() has checked the plan's limit. If the
  // first load fails, the button stays disabled.
  newKey->Disable();
  revokeAll = toolkit::NewButton("Revoke all keys…", [weak] {
    if (auto p = weak.lock()) p->confirmRevokeAll();
  });
  revokeAll->importance = toolkit::Importance::kDanger;
  revokeAll->Hide();
  auto revokeRow = toolkit::NewHBox({revokeAll});
  auto yourKeys = fillRow(styled("Your keys", toolkit::TextStyle::kBold), {newKey});
  auto middle =
      toolkit::NewVBox({styled("Connection details", toolkit::TextStyle::kBold), conn,
                        toolkit::NewSeparator(), yourKeys, status, keys, revokeRow, advanced()});
  scroll = toolkit::NewVScroll(middle);
  scroll->SetMinSize({600, 380});
  ui* app = &u;
  auto back = toolkit::NewButton("Back to Settings", [app] { app->showSettings(); });
  // Without this, the page would end as soon as showS3Keys returned and no call was running, and
  // the buttons' weak pointers would find nothing.
  auto keeper = std::make_shared<pageKeeper>(shared_from_this());
  u.present("Nimbo Zovaz — S3 keys",
            toolkit::NewVBox({help, scroll, toolkit::NewHBox({back}), keeper}), 640);
}

base::Result<std::shared_ptr<apiv2::Session>> s3Page::session() {
  // Two locks with two jobs, taken in this order: this one lets a single caller at a time build
  // the session, while mu guards the pointer itself and is not held during the slow part. If two
  // calls start together, the second waits here and then finds the finished session below.
  base::MutexLock one(building);
  {
    base::MutexLock lock(mu);
    if (sess) return sess;
  }
  base::Result<std::unique_ptr<apiv2::Session>> made = cli::APISession();
  // A failure is not remembered: sess stays empty, so the next call tries to build a session
  // again.
  if (!made) return base::Fail(made.error());
  std::shared_ptr<apiv2::Session> s = std::move(*made);
  base::MutexLock lock(mu);
  sess = s;
  return s;
}

// Runs fn as spawned work with a session and a time limit, then posts doneFunc with the outcome.
// The done function runs on failure too, including when no session could be made, in which case fn
// is never run.
void s3Page::call(work fn, doneFn doneFunc) {
  calls++;
  // The strong pointer keeps the page through the work and the done function. That is why reload()
  // and done() may capture a plain this in their done functions.
  auto self = shared_from_this();
  u.spawn([self, fn = std::move(fn), doneFunc = std::move(doneFunc)]() mutable {
    base::Error err;
    {
      // The limit hangs on the application's context, so quitting cancels the call as well. It
      // starts before the session is fetched, so time spent waiting for one is taken from what fn
      // has left.
      base::CancelableContext limit = base::WithTimeout(self->u.ctx, kS3CallLimit);
      base::Result<std::shared_ptr<apiv2::Session>> s = self->session();
      err = s ? fn(limit.ctx, **s) : s.error();
    }
    // The work goes with its records before the result is posted.
    fn = nullptr;
    // Taken before the post below, which moves self into the posted function; reaching the ui
    // through self inside that same statement would depend on the order of evaluation.
    ui& app = self->u;
    app.post([self = std::move(self), doneFunc = std::move(doneFunc), err] {
      // The count drops after the done function, not before. If that function reloads, a count of
      // 1 goes to 2 and back to 1, so it never touches 0 between the two calls.
      doneFunc(err);
      self->calls--;
    });
  });
}

void s3Page::reload() {
  // Shared between the work, which fills it, and the done function, which reads it. No lock is
  // needed, because the result is posted only after the work has returned.
  auto loaded = std::make_shared<apiv2::S3KeyList>();
  std::weak_ptr<s3Page> weak = weak_from_this();
  call(
      [loaded](const base::Context& ctx, apiv2::Session& s) {
        base::Result<apiv2::S3KeyList> got = s.S3Keys(ctx);
        if (!got) return got.error();
        *loaded = std::move(*got);
        return base::Error();
      },
      [this, loaded](const base::Error& err) {
        if (err) {
          // Only the status text changes on a failed load. The list, rows and buttons stay as they
          // were, so after an earlier success the old keys remain visible.
          status->SetText("Your S3 keys can't be shown right now. " + apiv2::S3KeyErrorText(err));
          return;
        }
        list = std::move(*loaded);
        fill();
      });
}

// Redraws the page from list alone and replaces the old rows and connection form whole, so it can
// run after every load without leaving anything behind.
void s3Page::fill() {
  help->SetText(s3Help(list));
  auto addressing =
      toolkit::NewLabel(list.Connection.AddressingText() + " (also called \"force path style\")");
  conn->SetObjects({toolkit::NewForm({
      {"Endpoint", u.copyRow(list.Connection.Endpoint)},
      {"Region", u.copyRow(list.Connection.Region)},
      {"Bucket", u.copyRow(list.Connection.Bucket)},
      {"Addressing", addressing},
  })});

  std::vector<apiv2::S3Key> active, others;
  // Splits the keys while keeping their order within each group: active A, revoked B, active C
  // gives A, C above and B below the separator.
  for (const apiv2::S3Key& k : list.Keys) (k.Active() ? active : others).push_back(k);
  std::string text;
  if (active.empty()) {
    text =
        "You have no active S3 keys. Make one for each app that should reach your Nimbo storage.";
  } else {
    text = list.CountText() + ".";
    if (list.AtLimit()) {
      text +=
          " Your plan allows no more. Revoke a key you no longer use, or upgrade your plan for "
          "more.";
    }
  }
  status->SetText(text);
  std::vector<toolkit::WidgetPtr> rows;
  for (const apiv2::S3Key& k : active) rows.push_back(keyRow(k));
  if (!others.empty()) {
    rows.push_back(toolkit::NewSeparator());
    rows.push_back(styled("Revoked and expired", toolkit::TextStyle::kBold));
    for (const apiv2::S3Key& k : others) rows.push_back(keyRow(k));
  }
  keys->SetObjects(std::move(rows));
  // Set in both directions, since a revoke or an expiry can bring the count back under the limit
  // between two loads.
  if (list.AtLimit()) {
    newKey->Disable();
  } else {
    newKey->Enable();
  }
  if (list.ActiveCount > 0) {
    revokeAll->Show();
  } else {
    revokeAll->Hide();
  }
  fillAdvanced();
}

toolkit::WidgetPtr s3Page::keyRow(const apiv2::S3Key& key) {
  bool active = key.Active();
  auto low = toolkit::Importance::kLow;
  auto name = toolkit::NewLabel(key.Name);
  name->ellipsis = true;
  if (active) {
    name->style = toolkit::TextStyle::kBold;
  } else {
    name->importance = low;
  }
  auto id = styled(key.AccessKeyID, toolkit::TextStyle::kMonospace);
  if (!active) id->importance = low;
  auto state = toolkit::NewLabel(key.StatusText() + " · made " + shortDate(key.CreatedAt));
  state->importance = low;
  if (!active) {
    std::vector<toolkit::WidgetPtr> second{id, state};
    if (key.Restricted()) second.push_back(restrictedLabel(key));
    return toolkit::NewVBox({name, toolkit::NewHBox(second)});
  }
  std::weak_ptr<s3Page> weak = weak_from_this();
  // Turns a member function into a button action: on(&s3Page::rename) gives a callback that calls
  // rename with this row's key. The key is copied, because a reload replaces the list, and the
  // page is held weakly, because it owns the row.
  auto on = [weak, key](void (s3Page::*action)(const apiv2::S3Key&)) {
    return [weak, key, action] {
      if (auto p = weak.lock()) ((*p).*action)(key);
    };
  };
  std::vector<toolkit::WidgetPtr> buttons;
  if (key.Restricted()) buttons.push_back(restrictedLabel(key));
  buttons.push_back(toolkit::NewButton("Rename…", on(&s3Page::rename)));
  buttons.push_back(toolkit::NewButton("Expiry…", on(&s3Page::changeExpiry)));
  auto revoke = toolkit::NewButton("Revoke…", on(&s3Page::confirmRevoke));
  revoke->importance = toolkit::Importance::kDanger;
  buttons.push_back(revoke);
  return toolkit::NewVBox(
      {fillRow(name, buttons), toolkit::NewHBox({id, u.copyButton(key.AccessKeyID), state})});
}

void s3Page::showDialog(const std::shared_ptr<toolkit::Dialog>& dialog, float width) {
  // Only the width is chosen; the height is the least the content needs.
  dialog->Resize({width, dialog->MinSize().Height});
  dialog->Show();
}

s3Page::doneFn s3Page::done(const std::string& prefix) {
  // Wraps the outcome for the actions on existing keys. The error reads like "Could not rename the
  // key: " followed by the reason.
  return [this, prefix](const base::Error& err) {
    if (err) {
      auto d = toolkit::NewError(base::Wrapf(err, "{}: {}", prefix, apiv2::S3KeyErrorText(err)),
                                 u.win.get());
      d->Show();
    }
    // Reloads after a failure as well: a call that ran out of time may still have taken effect,
    // and the rows should show what the service now holds.
    reload();
  };
}

void s3Page::rename(const apiv2::S3Key& key) {
  auto entry = toolkit::NewEntry();
  entry->SetText(key.Name);
  entry->Validator = [](const std::string& text) { return apiv2::ValidateS3KeyName(text); };
  std::weak_ptr<s3Page> weak = weak_from_this();
  std::weak_ptr<toolkit::Entry> weakEntry = entry;
  auto d = toolkit::NewForm(
      "Rename S3 key", "Rename", "Cancel", {{"Name", entry}},
      [weak, weakEntry, key](bool confirmed) {
        auto p = weak.lock();
        auto e = weakEntry.lock();
        if (!confirmed || !p || !e) return;
        std::string name = e->Text();
        // Compared without outer spaces, so changing "NAS" to " NAS " counts as no change and
        // makes no call.
        if (base::TrimSpace(name) == key.Name) return;
        p->call(
            [id = key.ID, name](const base::Context& ctx, apiv2::Session& s) {
              return errorOf(s.RenameS3Key(ctx, id, name));
            },
            p->done("Could not rename the key"));
      },
      u.win.get());
  showDialog(d, 440);
}

void s3Page::changeExpiry(const apiv2::S3Key& key) {
  auto [choice, dateText] = apiv2::S3ExpiryChoiceOf(key.ExpiresAt);
  expiryPicker pick = newExpiryPicker(choice, dateText);
  auto err = errorLabel();
  auto cancel = toolkit::NewButton("Cancel", nullptr);
  auto save = toolkit::NewButton("Save", nullptr);
  save->importance = toolkit::Importance::kHigh;
  auto content = toolkit::NewVBox({wrappedLabel("When should \"" + key.Name +
                                                "\" stop working? Apps using it are refused from "
                                                "then on."),
                                   pick.widget(), err, toolkit::NewGrid(2, {cancel, save})});
  auto d = toolkit::NewCustomWithoutButtons("Change expiry", content, u.win.get());
  std::weak_ptr<toolkit::Dialog> weakD = d;
  cancel->OnTapped = [weakD] {
    if (auto dd = weakD.lock()) dd->Hide();
  };
  std::weak_ptr<s3Page> weak = weak_from_this();
  std::weak_ptr<toolkit::Label> weakErr = err;
  // The picker is captured by value and owns its two widgets. That makes no cycle, since neither
  // of them refers back to this button.
  save->OnTapped = [weak, weakD, weakErr, pick, id = key.ID] {
    auto p = weak.lock();
    auto dd = weakD.lock();
    auto e = weakErr.lock();
    if (!p || !dd || !e) return;
    auto [selected, text] = pick.value();
    // Worked out against the clock at the moment of saving, not when the dialog opened, so a
    // dialog left open for long is still judged by the current time.
    base::Result<std::optional<base::Time>> expiry =
        apiv2::S3ExpiryFor(selected, text, p->u.clock->Now());
    if (!expiry) {
      // A bad date keeps the dialog open with the reason under the picker. Once the date is
      // accepted, the dialog closes before the call, and later errors come in a dialog of their
      // own through done().
      e->SetText(expiry.error().Text());
      e->Show();
      return;
    }
    dd->Hide();
    p->call(
        [id, when = *expiry](const base::Context& ctx, apiv2::Session& s) {
          return errorOf(s.SetS3KeyExpiry(ctx, id, when));
        },
        p->done("Could not change the expiry"));
  };
  showDialog(d, 440);
}

void s3Page::confirmRevoke(const apiv2::S3Key& key) {
  std::weak_ptr<s3Page> weak = weak_from_this();
  auto d = toolkit::NewConfirm(
      "Revoke \"" + key.Name + "\"?",
      "Apps using this key (" + key.AccessKeyID + ") stop reaching your Nimbo storage " +
          revokedWhen({key}) + ". This can't be undone; you can make a new key.",
      [weak, id = key.ID](bool yes) {
        auto p = weak.lock();
        if (!yes || !p) return;
        p->call(
            [id](const base::Context& ctx, apiv2::Session& s) { return s.RevokeS3Key(ctx, id); },
            p->done("Could not revoke the key"));
      },
      u.win.get());
  d->Show();
}

void s3Page::confirmRevokeAll() {
  std::weak_ptr<s3Page> weak = weak_from_this();
  // One active key gets its own wording; with three the title is "Revoke all 3 S3 keys?". The
  // revoke button is hidden at zero, so that count is not offered.
  std::string title = list.ActiveCount == 1
                          ? "Revoke your S3 key?"
                          : fmt::format("Revoke all {} S3 keys?", list.ActiveCount);
  auto d = toolkit::NewConfirm(
      title,
      "Every app using an S3 key stops reaching your Nimbo storage " + revokedWhen(list.Keys) +
          ". This can't be undone; you can make new keys.",
      [weak](bool yes) {
        auto p = weak.lock();
        if (!yes || !p) return;
        p->call([](const base::Context& ctx,
                   apiv2::Session& s) { return errorOf(s.RevokeAllS3Keys(ctx)); },
                p->done("Could not revoke every key"));
      },
      u.win.get());
  d->Show();
}

void s3Page::create() {
  auto name = toolkit::NewEntry();
  name->placeholder = "The app that will use it, e.g. Backup NAS";
  expiryPicker pick = newExpiryPicker("1 year", "");
  auto pw = toolkit::NewPasswordEntry();
  pw->placeholder = "Your Nimbo password";
  auto note = toolkit::NewLabel("Your password confirms it's you; it isn't saved.");
  note->importance = toolkit::Importance::kLow;
  auto err = errorLabel();
  auto cancel = toolkit::NewButton("Cancel", nullptr);
  auto submitBt = toolkit::NewButton("Create key", nullptr);
  submitBt->importance = toolkit::Importance::kHigh;
  auto content = toolkit::NewVBox(
      {toolkit::NewForm({{"Name", name}, {"Expires", pick.widget()}, {"Password", pw}}), note, err,
       toolkit::NewGrid(2, {cancel, submitBt})});
  auto d = toolkit::NewCustomWithoutButtons("New S3 key", content, u.win.get());
  // The widgets are the dialog's; the actions hold them weakly.
  std::weak_ptr<toolkit::Dialog> weakD = d;
  std::weak_ptr<toolkit::Entry> weakName = name, weakPw = pw;
  std::weak_ptr<toolkit::Label> weakErr = err;
  std::weak_ptr<toolkit::Button> weakBt = submitBt;
  std::weak_ptr<s3Page> weak = weak_from_this();
  cancel->OnTapped = [weakD, weakPw] {
    // Cancel clears the password entry before the dialog goes, so the text does not linger in a
    // widget that something else may still hold.
    if (auto e = weakPw.lock()) e->Wipe();
    if (auto dd = weakD.lock()) dd->Hide();
  };
  auto submit = [weak, weakD, weakName, weakPw, weakErr, weakBt, pick] {
    auto p = weak.lock();
    auto dd = weakD.lock();
    auto nameE = weakName.lock();
    auto pwE = weakPw.lock();
    auto e = weakErr.lock();
    auto bt = weakBt.lock();
    // The disabled check matters for the Enter key: it calls submit directly, without the button,
    // and would otherwise send a second request while the first is running.
    if (!p || !dd || !nameE || !pwE || !e || !bt || bt->Disabled()) return;
    auto fail = [e](const std::string& text) {
      e->SetText(text);
      e->Show();
    };
    // Checks run in the order of the fields and stop at the first failure, so one message shows at
    // a time and nothing is sent until all three pass.
    if (base::Error bad = apiv2::ValidateS3KeyName(nameE->Text())) return fail(bad.Text());
    auto [selected, dateText] = pick.value();
    base::Result<std::optional<base::Time>> expiry =
        apiv2::S3ExpiryFor(selected, dateText, p->u.clock->Now());
    if (!expiry) return fail(expiry.error().Text());
    if (pwE->Text().empty()) {
      fail("Enter your Nimbo password to confirm.");
      pwE->Focus();
      return;
    }
    // Disabled until the answer arrives. The dialog stays open meanwhile, unlike the rename and
    // expiry ones, so that a wrong password can be corrected without typing the name again.
    bt->Disable();
    e->Hide();
    auto made = std::make_shared<apiv2::NewS3Key>();
    restrictedInput in;
    // The fields are read here and carried by value, because the work runs apart from the
    // interface and must not touch the widgets.
    in.name = nameE->Text();
    in.expires = *expiry;
    in.password = pwE->Text();
    p->call(
        [made, in](const base::Context& ctx, apiv2::Session& s) {
          base::WithError<apiv2::NewS3Key> got =
              s.CreateS3Key(ctx, in.name, in.expires, in.password);
          if (got.err) return got.err;
          *made = std::move(got.value);
          return base::Error();
        },
        [weak, weakD, weakPw, weakErr, weakBt, made](const base::Error& err) {
          auto p = weak.lock();
          // Enabled again on either outcome, so after an error the user can submit once more.
          if (auto b = weakBt.lock()) b->Enable();
          auto pwE = weakPw.lock();
          // The password is cleared whether or not the key was made; a new attempt needs it typed
          // again.
          if (pwE) pwE->Wipe();
          if (err) {
            if (auto e = weakErr.lock()) {
              e->SetText(apiv2::S3KeyErrorText(err));
              e->Show();
            }
            if (pwE && base::Is(err, apiv2::ErrWrongPassword)) pwE->Focus();
            made->Clear();
            return;
          }
          // Closed before the secret is shown, since the window shows one dialog at a time.
          if (auto dd = weakD.lock()) dd->Hide();
          if (!p) return;
          p->showSecret(std::move(*made));
          // The secret now lives in the view alone.
          made->Clear();
          // Reloaded directly rather than through done(), whose error dialog would not fit here:
          // failures were already shown inside the form above.
          p->reload();
        });
  };
  submitBt->OnTapped = submit;
  pw->OnSubmitted = [submit](const std::string&) { submit(); };
  showDialog(d, 480);
  name->Focus();
}

void s3Page::showSecret(apiv2::NewS3Key key) {
  std::shared_ptr<secretView> view = newSecretView(u, std::move(key));
  auto doneBt = toolkit::NewButton("Done", nullptr);
  doneBt->importance = toolkit::Importance::kHigh;
  auto d = toolkit::NewCustomWithoutButtons(
      "Your new S3 key", toolkit::NewVBox({view->content, toolkit::NewHBox({doneBt})}),
      u.win.get());
  // The window's close button closes the dialog first, so that the secret
  // goes with it; the window's own hook comes back with the close.
  std::weak_ptr<toolkit::Window> window = u.win;
  // The dialog owns the hooks and buttons below, so they refer to it weakly.
  std::weak_ptr<toolkit::Dialog> weakD = d;
  u.win->SetCloseIntercept([window, weakD] {
    if (auto dd = weakD.lock()) dd->Hide();
    if (auto w = window.lock()) w->Hide();
  });
  auto before = d->OnClosedHook();
  // The hook holds the view strongly and so keeps the secret available while the dialog is open.
  // Done, the confirmed question and the window's close button all end by hiding the dialog, which
  // brings them here to the wipe.
  d->SetOnClosed([before, view, window] {
    // A hook already set on the dialog is run first, because SetOnClosed would otherwise replace
    // it and its work would be lost.
    if (before) before();
    view->wipe();
    if (auto w = window.lock()) {
      // Put back to a plain hide, so closing the window later no longer goes through a dialog that
      // is finished.
      w->SetCloseIntercept([window] {
        if (auto again = window.lock()) again->Hide();
      });
    }
  });
  std::weak_ptr<secretView> weakView = view;
  ui* app = &u;
  doneBt->OnTapped = [app, weakD, weakView] {
    auto dd = weakD.lock();
    auto v = weakView.lock();
    if (!dd) return;
    // Closes without asking when the secret was copied, or when the view is already gone and there
    // is nothing left to lose.
    if (!v || v->copied) {
      dd->Hide();
      return;
    }
    auto ask = toolkit::NewConfirm(
        "Close without copying the secret?",
        "You won't be able to see this secret key again. If you close now, revoke this key and "
        "make a new one when you need it.",
        // Held here while this question replaces it in the window.
        [app, again = dd](bool yes) {
          if (yes) {
            again->Hide();
          } else if (again->Showing()) {
            // The window shows one dialog: the secret's comes back.
            app->win->ShowDialog(again);
          }
        },
        app->win.get());
    ask->Show();
  };
  showDialog(d, 560);
}

}  // namespace davevizida::gui
