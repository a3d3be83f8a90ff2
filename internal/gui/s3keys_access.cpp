// The "Advanced" section of the S3 keys window: the active restricted keys,
// the access form with its presets, and the create and edit dialogs.
#include "internal/gui/s3keys.h"
#include "internal/toolkit/theme.h"

namespace davevizida::gui {

// Pairs the action names that requests carry with the texts the check group shows. newAccessForm
// goes from action to label to set the ticks and accessForm::value goes back from label to action,
// so the labels must stay distinct. The order here is also the order in which value lists the
// actions.
const std::vector<std::pair<std::string, std::string>>& accessRightLabels() {
  static const std::vector<std::pair<std::string, std::string>> labels = {
      {"list", "list (see file names)"},
      {"read", "read (download)"},
      {"write", "write (upload and replace)"},
      {"delete", "delete"},
  };
  return labels;
}

// The access form ---------------------------------------------------------------

std::shared_ptr<accessForm> newAccessForm(const std::string& preset, const std::string& folder,
                                          const std::vector<std::string>& allowed,
                                          const std::string& folders, const std::string& ips,
                                          std::optional<apiv2::S3KeyAccess> before) {
  auto f = std::make_shared<accessForm>();
  f->before = std::move(before);
  f->help = wrappedLabel("");
  f->folder = toolkit::NewEntry();
  f->folder->placeholder = "Everything, or a folder such as photos";
  f->folder->SetText(folder);
  f->folderRows = toolkit::NewVBox(
      {boldLabel("Folder"), f->folder,
       wrappedLabel(
           "Leave empty for everything. In your app, set this folder as the remote path.")});

  std::vector<std::string> rightLabels, ticked;
  for (const auto& [action, label] : accessRightLabels()) {
    rightLabels.push_back(label);
    if (std::find(allowed.begin(), allowed.end(), action) != allowed.end()) ticked.push_back(label);
  }
  f->allow = toolkit::NewCheckGroup(rightLabels, nullptr);
  f->allow->SetSelected(ticked);
  f->folders = toolkit::NewMultiLineEntry();
  f->folders->placeholder = "photos/";
  f->folders->lines = 3;
  f->folders->SetText(folders);
  f->customRows = toolkit::NewVBox(
      {boldLabel("Allowed"), f->allow, boldLabel("Folders, one on each line"), f->folders,
       wrappedLabel("Empty means everything. photos/ is the folder photos; without the slash it "
                    "also matches names such as photos2.")});
  f->where = toolkit::NewVBox({f->folderRows, f->customRows});

  f->ips = toolkit::NewMultiLineEntry();
  f->ips->placeholder = "Any address";
  f->ips->lines = 2;
  f->ips->SetText(ips);
  f->myIP = toolkit::NewButton("Use my current address", nullptr);
  f->limits = toolkit::NewAccordion();
  f->limits->Append(
      "More limits",
      toolkit::NewVBox({toolkit::NewLabel("Only from these addresses, one on each line"), f->ips,
                        toolkit::NewHBox({f->myIP})}));
  // Limits that already hold addresses start open, so that someone editing the key sees it is
  // bound to them; an empty field leaves the section folded.
  if (!ips.empty()) f->limits->Open(0);

  std::vector<std::string> presetLabels;
  for (const apiv2::S3PresetInfo& p : apiv2::S3Presets()) {
    presetLabels.push_back(p.Label);
  }
  f->preset = toolkit::NewRadioGroup(presetLabels, nullptr);
  for (const apiv2::S3PresetInfo& p : apiv2::S3Presets()) {
    if (p.Preset == preset) f->preset->SetSelected(p.Label);
  }
  // The form owns the radio group and the group owns this function, so a shared pointer here would
  // be a cycle that keeps the form alive for good.
  std::weak_ptr<accessForm> weak = f;
  f->preset->OnChanged = [weak](const std::string&) {
    if (auto form = weak.lock()) form->layout();
  };
  // The handler was set after the preset was selected, so the first arrangement is made by hand;
  // without it the help text would stay empty and neither box would be hidden.
  f->layout();
  return f;
}

// The radio group reports a label, so the preset is found by comparing labels. When none matches,
// an empty record comes back, and layout then shows no help text and the plain folder box.
apiv2::S3PresetInfo accessForm::chosen() const {
  for (const apiv2::S3PresetInfo& p : apiv2::S3Presets()) {
    if (p.Label == preset->Selected()) return p;
  }
  return {};
}

void accessForm::layout() {
  apiv2::S3PresetInfo row = chosen();
  help->SetText(row.Help);
  if (row.Preset == "custom") {
    folderRows->Hide();
    customRows->Show();
  } else {
    customRows->Hide();
    folderRows->Show();
  }
  where->Refresh();
}

// Reads the hidden box as well as the shown one and passes both on with the preset. The checks are
// left to S3AccessForm::Access, whose error text submit shows in the dialog.
base::Result<apiv2::S3Access> accessForm::value() const {
  apiv2::S3AccessForm form;
  form.Preset = chosen().Preset;
  form.Folder = folder->Text();
  std::vector<std::string> ticked = allow->Selected();
  // Walks the label table and not the ticks, so the actions come out in table order: ticking write
  // and then read gives read, write.
  for (const auto& [action, label] : accessRightLabels()) {
    if (std::find(ticked.begin(), ticked.end(), label) != ticked.end())
      form.Allow.push_back(action);
  }
  form.Folders = folders->Text();
  form.IPs = ips->Text();
  form.Before = before;
  return form.Access();
}

// The section -------------------------------------------------------------------

std::shared_ptr<toolkit::Accordion> s3Page::advanced() {
  std::weak_ptr<s3Page> weak = weak_from_this();
  newRestricted = toolkit::NewButton("New restricted key…", [weak] {
    if (auto p = weak.lock()) p->createRestricted();
  });
  newRestricted->icon = "+";
  restrictedStatus = wrappedLabel("");
  restrictedStatus->Hide();
  restrictedKeys = toolkit::NewVBox({});
  auto head =
      toolkit::NewBorder(nullptr, nullptr, nullptr, newRestricted, {boldLabel("Restricted keys")});
  adv = toolkit::NewAccordion();
  adv->Append(
      "Advanced",
      toolkit::NewVBox(
          {head,
           wrappedLabel("A normal S3 key can do everything in your storage. A restricted key can "
                        "do only what you choose, so if it leaks the damage stays inside those "
                        "limits."),
           restrictedStatus, restrictedKeys,
           wrappedLabel("Changes and revoking take effect within 5 minutes; expiry is exact. "
                        "Restricted keys need Signature Version 4, the default in current apps. "
                        "They are for S3 apps only.")}));
  // Stays hidden until fillAdvanced has a list that says restricted keys are offered, so the
  // section doesn't show during the first load.
  adv->Hide();
  return adv;
}

// Redraws the rows from list, so it has to run after a load. It leaves restrictedStatus alone,
// which lets the message about a saved edit outlast the reload that follows the save.
void s3Page::fillAdvanced() {
  restrictedKeys->SetObjects({});
  if (!list.RestrictedAvailable) {
    adv->Hide();
    return;
  }
  std::vector<toolkit::WidgetPtr> rows;
  for (const apiv2::S3Key& k : list.Keys) {
    if (k.Active() && k.Restricted()) rows.push_back(restrictedRow(k));
  }
  if (rows.empty()) rows.push_back(toolkit::NewLabel("You have no restricted keys."));
  restrictedKeys->SetObjects(std::move(rows));
  // Both branches are needed because the button outlives a reload: once a key is revoked at the
  // limit, the next fill must enable it again.
  if (list.AtLimit()) {
    newRestricted->Disable();
  } else {
    newRestricted->Enable();
  }
  adv->Show();
}

toolkit::WidgetPtr s3Page::restrictedRow(const apiv2::S3Key& key) {
  auto name = boldLabel(key.Name);
  name->ellipsis = true;
  std::weak_ptr<s3Page> weak = weak_from_this();
  // The handlers copy the key, because the reference points into list, which a reload can replace
  // while this row's buttons still exist.
  auto edit = toolkit::NewButton("Edit…", [weak, key] {
    if (auto p = weak.lock()) p->editRestricted(key);
  });
  auto revoke = toolkit::NewButton("Revoke…", [weak, key] {
    if (auto p = weak.lock()) p->confirmRevoke(key);
  });
  revoke->importance = toolkit::Importance::kDanger;
  auto id = toolkit::NewLabel(key.AccessKeyID);
  id->style = toolkit::TextStyle::kMonospace;
  return toolkit::NewVBox(
      {toolkit::NewBorder(nullptr, nullptr, nullptr, toolkit::NewHBox({edit, revoke}), {name}),
       wrappedLabel(key.AccessText()), toolkit::NewHBox({id, u.copyButton(key.AccessKeyID)})});
}

void s3Page::setRestrictedStatus(const std::string& text) {
  restrictedStatus->SetText(text);
  if (text.empty()) {
    restrictedStatus->Hide();
  } else {
    restrictedStatus->Show();
  }
}

// The dialogs -------------------------------------------------------------------

std::shared_ptr<restrictedDialog> s3Page::newRestrictedDialog(const std::string& title,
                                                              const std::string& submitText,
                                                              std::shared_ptr<accessForm> form,
                                                              bool creating) {
  // The form scrolls while the password, the error text and the buttons stay in view below it.
  // creating decides whether the name and expiry inputs exist; submit takes a null name and an
  // empty pick as fields to leave out. The caller must set save before the dialog can be
  // submitted, while saved may stay empty.
  auto r = std::make_shared<restrictedDialog>();
  r->p = shared_from_this();
  r->form = form;
  std::vector<toolkit::WidgetPtr> top{boldLabel("What should this key be able to do?"),
                                      form->preset, form->help};
  if (creating) {
    r->name = toolkit::NewEntry();
    r->name->placeholder = "e.g. Camera uploads";
    top.push_back(boldLabel("Name"));
    top.push_back(r->name);
  }
  top.push_back(form->where);
  if (creating) {
    r->pick = newExpiryPicker("1 year", "");
    top.push_back(boldLabel("Expires"));
    top.push_back(r->pick->sel);
    top.push_back(r->pick->date);
  }
  top.push_back(form->limits);
  auto scrolled = toolkit::NewVScroll(toolkit::NewPadded(toolkit::NewVBox(top)));
  scrolled->SetMinSize({0, 240});

  r->pw = toolkit::NewPasswordEntry();
  r->pw->placeholder = "Your Nimbo password";
  auto note = toolkit::NewLabel("Your password confirms it's you; it isn't saved.");
  note->importance = toolkit::Importance::kLow;
  r->errLbl = errorLabel();
  auto cancel = toolkit::NewButton("Cancel", nullptr);
  r->submitBt = toolkit::NewButton(submitText, nullptr);
  r->submitBt->importance = toolkit::Importance::kHigh;
  auto fixed = toolkit::NewVBox({toolkit::NewForm({{"Password", r->pw}}), note, r->errLbl,
                                 toolkit::NewGrid(2, {cancel, r->submitBt})});
  r->d = toolkit::NewCustomWithoutButtons(
      title, toolkit::NewBorder(nullptr, fixed, nullptr, nullptr, {scrolled}), u.win.get());

  // The widgets hold the dialog weakly; the window holds it while shown.
  std::weak_ptr<restrictedDialog> weak = r;
  r->pw->OnSubmitted = [weak](const std::string&) {
    if (auto self = weak.lock()) self->submit();
  };
  r->submitBt->OnTapped = [weak] {
    if (auto self = weak.lock()) self->submit();
  };
  form->myIP->OnTapped = [weak] {
    if (auto self = weak.lock()) self->useMyAddress();
  };
  cancel->OnTapped = [weak] {
    if (auto self = weak.lock()) {
      self->pw->Wipe();
      self->d->Hide();
    }
  };
  // The dialog's record lives as long as the dialog.
  r->d->SetOnClosed([r]() mutable { r.reset(); });
  // Takes the window's height less one padding above and one below, but no less than the content
  // needs: a height of 600 with a padding of 4 gives 592, and a minimum of 620 would win over
  // that.
  float height = u.win->GetSize().Height - 2 * toolkit::theme::Padding();
  r->d->Resize({520, std::max(height, r->d->MinSize().Height)});
  return r;
}

void restrictedDialog::fail(const std::string& text) {
  errLbl->SetText(text);
  errLbl->Show();
}

// Checks the name, the access, the expiry and the password in this order and stops at the first
// that fails, so a dialog with several gaps shows one message. The values are copied into in, so
// typing while the request runs doesn't change what is sent.
void restrictedDialog::submit() {
  // Enter in the password field comes here without going through the button, so its disabled state
  // is checked to stop a second request while one runs.
  if (submitBt->Disabled()) return;
  restrictedInput in;
  if (name) {
    if (base::Error bad = apiv2::ValidateS3KeyName(name->Text())) return fail(bad.Text());
    in.name = name->Text();
  }
  base::Result<apiv2::S3Access> access = form->value();
  if (!access) return fail(access.error().Text());
  in.access = *access;
  if (pick) {
    auto [choice, date] = pick->value();
    base::Result<std::optional<base::Time>> expiry =
        apiv2::S3ExpiryFor(choice, date, p->u.clock->Now());
    if (!expiry) return fail(expiry.error().Text());
    in.expires = *expiry;
  }
  if (pw->Text().empty()) {
    fail("Enter your Nimbo password to confirm.");
    pw->Focus();
    return;
  }
  in.password = pw->Text();
  submitBt->Disable();
  errLbl->Hide();
  // Both functions hold the record, so closing the dialog during the request doesn't take the
  // widgets away from the answer.
  auto self = shared_from_this();
  p->call(
      [self, in](const base::Context& ctx, apiv2::Session& s) { return self->save(ctx, s, in); },
      [self](const base::Error& err) {
        // Runs on success and failure alike: the button must work again for another try, and the
        // password has to be typed anew after an answer.
        self->submitBt->Enable();
        self->pw->Wipe();
        if (err) {
          self->fail(apiv2::S3KeyErrorText(err));
          if (base::Is(err, apiv2::ErrWrongPassword)) self->pw->Focus();
          return;
        }
        // Closes this dialog before saved runs, because for a new key saved opens the dialog with
        // the secret. The reload then brings the change into the rows.
        self->d->Hide();
        if (self->saved) self->saved();
        self->p->reload();
      });
}

// The work function can return only an error, so the address reaches the done function through a
// shared string. It replaces the whole field, including addresses typed before.
void restrictedDialog::useMyAddress() {
  form->myIP->Disable();
  auto address = std::make_shared<std::string>();
  auto self = shared_from_this();
  p->call(
      [address](const base::Context& ctx, apiv2::Session& s) {
        base::Result<std::string> got = s.CurrentAddress(ctx);
        if (!got) return got.error();
        *address = *got;
        return base::Error();
      },
      [self, address](const base::Error& err) {
        self->form->myIP->Enable();
        const std::string cant = "Your current address can't be shown right now. ";
        if (err) return self->fail(cant + apiv2::S3KeyErrorText(err));
        if (address->empty()) return self->fail(cant + "Enter it yourself.");
        self->form->ips->SetText(*address);
      });
}

std::shared_ptr<restrictedDialog> s3Page::restrictedCreateDialog() {
  auto r = newRestrictedDialog("New restricted key", "Create key",
                               newAccessForm("read", "", {}, "", "", std::nullopt), true);
  // save fills this and saved takes it out again, since save itself can hand back only an error.
  // It stays empty when the request fails, and saved doesn't run then.
  auto made = std::make_shared<apiv2::NewS3Key>();
  r->save = [made](const base::Context& ctx, apiv2::Session& s, const restrictedInput& in) {
    base::WithError<apiv2::NewS3Key> got =
        s.CreateRestrictedS3Key(ctx, in.name, in.expires, in.password, in.access);
    if (got.err) return got.err;
    *made = std::move(got.value);
    return base::Error();
  };
  std::weak_ptr<s3Page> weak = weak_from_this();
  r->saved = [weak, made] {
    if (auto p = weak.lock()) {
      p->setRestrictedStatus("");
      p->showSecret(std::move(*made));
    }
    // The secret now lives in the view alone.
    made->Clear();
  };
  return r;
}

// A key without an access record opens on the default one. The dialog has no name or expiry input,
// so in.name and in.expires stay empty and save sends just the password and the new access.
std::shared_ptr<restrictedDialog> s3Page::restrictedEditDialog(const apiv2::S3Key& key) {
  apiv2::S3AccessForm values = apiv2::S3AccessFormOf(key.Access.value_or(apiv2::S3KeyAccess{}));
  auto r = newRestrictedDialog("Edit \"" + key.Name + "\"", "Save",
                               newAccessForm(values.Preset, values.Folder, values.Allow,
                                             values.Folders, values.IPs, values.Before),
                               false);
  auto answered = std::make_shared<apiv2::S3Key>();
  r->save = [answered, id = key.ID](const base::Context& ctx, apiv2::Session& s,
                                    const restrictedInput& in) {
    base::WithError<apiv2::S3Key> got = s.SetS3KeyAccess(ctx, id, in.password, in.access);
    if (got.err) return got.err;
    *answered = std::move(got.value);
    return base::Error();
  };
  std::weak_ptr<s3Page> weak = weak_from_this();
  r->saved = [weak, answered] {
    if (auto p = weak.lock()) p->setRestrictedStatus(answered->AccessSavedText());
  };
  return r;
}

void s3Page::createRestricted() {
  std::shared_ptr<restrictedDialog> r = restrictedCreateDialog();
  r->d->Show();
  r->name->Focus();
}

// The returned pointer ends with this statement. The record lives on in the function given to
// SetOnClosed, and the record in turn holds the dialog.
void s3Page::editRestricted(const apiv2::S3Key& key) {
  restrictedEditDialog(key)->d->Show();
}

}  // namespace davevizida::gui
