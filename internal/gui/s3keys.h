// The S3 keys window: the connection details an S3 app needs, the keys with
// their state, the dialogs that make, rename, re-date and revoke them, the
// one-time display of a new key's secret, and the "Advanced" section of
// restricted keys (s3keys_access.cpp).
#pragma once

#ifndef DZ_PACKAGE_GUI
#error "internal/gui/s3keys.h is private to the gui package"
#endif

#include <string.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/apiv2/s3access.h"
#include "internal/apiv2/s3keys.h"
#include "internal/apiv2/session.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/gui/ui.h"
#include "internal/toolkit/containers.h"
#include "internal/toolkit/dialog.h"
#include "internal/toolkit/widgets.h"

namespace davevizida::gui {

// The limit of every account call of the page.
inline constexpr base::Duration kS3CallLimit = std::chrono::seconds(45);
// How long a copy button reads "Copied".
inline constexpr base::Duration kCopiedFlash = std::chrono::seconds(2);

// The one-time display of a new key's secret. It lives as long as its
// dialog, and wipes the secret however it goes.
struct secretView {
  toolkit::WidgetPtr content;
  std::shared_ptr<toolkit::Label> secret;
  std::optional<apiv2::NewS3Key> key;  // none once wiped
  bool copied = false;

  secretView() = default;
  secretView(const secretView&) = delete;
  secretView& operator=(const secretView&) = delete;
  ~secretView() { wipe(); }
  void wipe();
};
std::shared_ptr<secretView> newSecretView(ui& u, apiv2::NewS3Key key);

// The expiry input of the new-key, change-expiry and restricted-key
// dialogs.
struct expiryPicker {
  std::shared_ptr<toolkit::Select> sel;
  std::shared_ptr<toolkit::Entry> date;

  toolkit::WidgetPtr widget() const;
  std::pair<std::string, std::string> value() const;
};
expiryPicker newExpiryPicker(const std::string& choice, const std::string& dateText);

// A word-wrapped label; a bold one.
std::shared_ptr<toolkit::Label> wrappedLabel(const std::string& text);
std::shared_ptr<toolkit::Label> boldLabel(const std::string& text);
// A word-wrapped label for in-dialog errors, hidden until used.
std::shared_ptr<toolkit::Label> errorLabel();
// "Copied" on the button, "Copy" again 2 s after each tap.
void flashCopied(ui& u, const std::shared_ptr<toolkit::Button>& button);
// The help text above the keys.
std::string s3Help(const apiv2::S3KeyList& list);
// When a revocation of these keys takes effect.
std::string revokedWhen(const std::vector<apiv2::S3Key>& keys);
// The "Restricted" tag of a key's row.
std::shared_ptr<toolkit::Label> restrictedLabel(const apiv2::S3Key& key);

// The labels of the rights of the "Custom" preset, in the order of the
// actions.
const std::vector<std::pair<std::string, std::string>>& accessRightLabels();

// The access form of a restricted key's dialogs.
struct accessForm {
  std::shared_ptr<toolkit::RadioGroup> preset;
  std::shared_ptr<toolkit::Label> help;
  std::shared_ptr<toolkit::Entry> folder;
  std::shared_ptr<toolkit::CheckGroup> allow;
  std::shared_ptr<toolkit::Entry> folders;
  std::shared_ptr<toolkit::Entry> ips;
  std::shared_ptr<toolkit::Button> myIP;
  std::shared_ptr<toolkit::Container> where;
  std::shared_ptr<toolkit::Container> folderRows;
  std::shared_ptr<toolkit::Container> customRows;
  std::shared_ptr<toolkit::Accordion> limits;
  std::optional<apiv2::S3KeyAccess> before;

  void layout();
  apiv2::S3PresetInfo chosen() const;
  base::Result<apiv2::S3Access> value() const;
};
std::shared_ptr<accessForm> newAccessForm(const std::string& preset, const std::string& folder,
                                          const std::vector<std::string>& allowed,
                                          const std::string& folders, const std::string& ips,
                                          std::optional<apiv2::S3KeyAccess> before);

// What a submitted restricted-key dialog hands to its request, copied when
// the request starts.
struct restrictedInput {
  std::string name;
  std::optional<base::Time> expires;
  std::string password;
  apiv2::S3Access access;

  restrictedInput() = default;
  restrictedInput(const restrictedInput&) = default;
  ~restrictedInput() {
    if (!password.empty()) explicit_bzero(password.data(), password.size());
  }
};

struct s3Page;

// One open create or edit dialog of a restricted key.
struct restrictedDialog : std::enable_shared_from_this<restrictedDialog> {
  std::shared_ptr<s3Page> p;
  std::shared_ptr<toolkit::Dialog> d;
  std::shared_ptr<accessForm> form;
  std::shared_ptr<toolkit::Entry> name;
  std::optional<expiryPicker> pick;
  std::shared_ptr<toolkit::Entry> pw;
  std::shared_ptr<toolkit::Label> errLbl;
  std::shared_ptr<toolkit::Button> submitBt;
  std::function<base::Error(const base::Context&, apiv2::Session&, const restrictedInput&)> save;
  std::function<void()> saved;

  void fail(const std::string& text);
  void submit();
  void useMyAddress();
};

// One opened S3 keys page; each opening makes a new one. Its tasks hold it,
// so a page another one replaced still finishes its calls on its own
// widgets.
struct s3Page : std::enable_shared_from_this<s3Page> {
  using work = std::function<base::Error(const base::Context&, apiv2::Session&)>;
  using doneFn = std::function<void(const base::Error&)>;

  explicit s3Page(ui& app) : u(app) {}

  ui& u;
  base::Mutex mu;
  std::shared_ptr<apiv2::Session> sess GUARDED_BY(mu);
  std::shared_ptr<toolkit::Label> help;
  std::shared_ptr<toolkit::Scroll> scroll;
  std::shared_ptr<toolkit::Label> status;
  std::shared_ptr<toolkit::Container> conn;
  std::shared_ptr<toolkit::Container> keys;
  std::shared_ptr<toolkit::Button> newKey;
  std::shared_ptr<toolkit::Button> revokeAll;
  apiv2::S3KeyList list;
  std::atomic<int> calls{0};
  std::shared_ptr<toolkit::Accordion> adv;
  std::shared_ptr<toolkit::Container> restrictedKeys;
  std::shared_ptr<toolkit::Label> restrictedStatus;
  std::shared_ptr<toolkit::Button> newRestricted;

  // Built by at most one task at a time.
  base::Mutex building;

  void show();
  base::Result<std::shared_ptr<apiv2::Session>> session() EXCLUDES(mu, building);
  void call(work fn, doneFn done);
  void reload();
  void fill();
  toolkit::WidgetPtr keyRow(const apiv2::S3Key& key);
  void rename(const apiv2::S3Key& key);
  void changeExpiry(const apiv2::S3Key& key);
  void confirmRevoke(const apiv2::S3Key& key);
  void confirmRevokeAll();
  void create();
  void showSecret(apiv2::NewS3Key key);
  doneFn done(const std::string& prefix);

  // The "Advanced" section (s3keys_access.cpp).
  std::shared_ptr<toolkit::Accordion> advanced();
  void fillAdvanced();
  toolkit::WidgetPtr restrictedRow(const apiv2::S3Key& key);
  void setRestrictedStatus(const std::string& text);
  void createRestricted();
  void editRestricted(const apiv2::S3Key& key);
  std::shared_ptr<restrictedDialog> restrictedCreateDialog();
  std::shared_ptr<restrictedDialog> restrictedEditDialog(const apiv2::S3Key& key);
  std::shared_ptr<restrictedDialog> newRestrictedDialog(const std::string& title,
                                                        const std::string& submitText,
                                                        std::shared_ptr<accessForm> form,
                                                        bool creating);

  // Shows a dialog of the page over the window at the width.
  void showDialog(const std::shared_ptr<toolkit::Dialog>& dialog, float width);
};

}  // namespace davevizida::gui
