// Sign-in and sign-out: binding the agent to one storage account and
// releasing it again.
#include "internal/agent/agent.h"
#include "internal/agent/internal.h"
#include "internal/apiv2/client.h"
#include "internal/apiv2/session.h"
#include "internal/base/text.h"
#include "internal/version/version.h"

namespace davevizida::agent {

using namespace std::chrono_literals;

namespace {

// Ending the account API session at sign-out never takes longer.
constexpr base::Duration kAPISignOutLimit = 5s;

std::string firstNonEmpty(std::string_view a, std::string_view b) {
  return std::string(a.empty() ? b : a);
}

}  // namespace

// The password is written before the settings, so an error on the way out of the settings write
// leaves it in the store. The steps before the store write change nothing, so a refusal there
// leaves the old sign-in as it was.
base::Error Agent::SaveLogin(const base::Context& ctx, std::string_view email,
                             std::string_view password, std::string_view mountPoint) {
  // Only the address is trimmed. The password goes on as typed, since spaces may belong to it.
  std::string address(base::TrimSpace(email));
  if (address.empty() || password.empty()) return base::New("enter your Nimbo email and password");
  nimbo::Account acc{address, std::string(password)};
  // The check runs before op is taken, so waiting for the service does not hold up other
  // operations. Its error goes back unwrapped, which lets callers compare it with
  // nimbo::ErrBadLogin.
  if (base::Result<nimbo::Info> info = deps.Probe(ctx, deps.AuthURL, acc); !info)
    return info.error();

  // Held until the settings and the status are written: two sign-ins as
  // different accounts must not both pass the address check.
  if (base::Error err = op.Lock(ctx)) return err;
  OpHold hold(op);

  config::Settings saved = Settings();
  if (!saved.Email.empty() && !base::EqualFold(saved.Email, address))
    return base::Newf("already signed in as {}; log out first", saved.Email);

  std::string kind = firstNonEmpty(saved.CredentialStore, deps.CredentialStore);
  std::unique_ptr<creds::Store> store = openStore(kind);
  base::Error err = store->Set(address, password);
  // The file is a fallback only when neither the settings nor deps name a kind. A named kind is
  // kept to, and its failure ends the sign-in.
  if (err && kind.empty() && store->Kind() == "keyring") {
    log.Warn("OS keyring refused the password; using the owner-only file", {{"err", err}});
    store = openStore("file");
    err = store->Set(address, password);
  }
  if (err) return base::Wrapf(err, "save password: {}", err);
  if (store->Kind() == "file")
    log.Warn("no OS keyring available; password stored in owner-only file",
             {{"path", dirs.CredentialsFile()}});
  // After the check above, the two addresses can differ only in letter case here.
  if (!saved.Email.empty() && saved.Email != address)
    moveOldForm(*store, saved.Email, saved.CredentialStore, address);

  {
    base::MutexLock lock(mu);
    account = std::make_shared<const nimbo::Account>(acc);
  }
  // The kind actually used is recorded, so after a fallback "file" is saved and loadAccount and
  // Logout open the store that holds the password.
  std::string storeKind = store->Kind();
  if (base::Error err = UpdateSettings([&](config::Settings& s) {
        s.Email = address;
        s.CredentialStore = storeKind;
        if (!mountPoint.empty()) s.MountPoint = mountPoint;
      }))
    return err;
  setStatus([&](agent::Status& s) {
    s.State = kStateStopped;
    s.Email = address;
    s.Message.clear();
  });
  return {};
}

// Carries the refresh token over to the new form of the address and deletes the entries of the old
// one. The new password is already saved by then, so failures are only logged and the sign-in goes
// on.
void Agent::moveOldForm(creds::Store& saved, std::string_view oldEmail, std::string_view oldKind,
                        std::string_view email) {
  std::unique_ptr<creds::Store> old = openStore(oldKind);
  // Keyring targets compare without regard to letter case: there the old
  // form is the very entry just saved, and deleting it would lose it.
  if (old->Kind() == "keyring" && saved.Kind() == "keyring") return;

  std::string newToken = creds::RefreshTokenKey(email);
  std::string oldToken = creds::RefreshTokenKey(oldEmail);
  // Set when the token could not be read or copied: the old entry is then the only copy, and
  // deleting it would lose the session.
  bool keepOldToken = false;
  if (base::Result<std::string> have = saved.Get(newToken);
      !have && base::Is(have.error(), creds::ErrNoPassword)) {
    base::Result<std::string> token = old->Get(oldToken);
    if (token) {
      if (base::Error err = saved.Set(newToken, *token)) {
        log.Warn("move saved API session", {{"err", err}});
        keepOldToken = true;
      }
    } else if (!base::Is(token.error(), creds::ErrNoPassword)) {
      log.Warn("move saved API session", {{"err", token.error()}});
      keepOldToken = true;
    }
  }
  if (base::Error err = old->Delete(oldEmail))
    log.Warn("remove saved password of the old address form", {{"err", err}});
  if (!keepOldToken) {
    if (base::Error err = old->Delete(oldToken))
      log.Warn("remove saved API session of the old address form", {{"err", err}});
  }
}

// A failed mount is returned, but the login saved before it stays, so mounting again needs no new
// sign-in.
base::Error Agent::Login(const base::Context& ctx, std::string_view email,
                         std::string_view password, std::string_view mountPoint) {
  if (base::Error err = SaveLogin(ctx, email, password, mountPoint)) return err;
  return Mount(ctx);
}

base::Result<nimbo::Account> Agent::Account() {
  return loadAccount();
}

// Answers from the account in memory, or else reads the password from the store and keeps the
// result. A missing address and a missing password both count as signed out; other store errors
// are passed on.
base::Result<nimbo::Account> Agent::loadAccount() {
  config::Settings s;
  {
    base::MutexLock lock(mu);
    if (account) return *account;
    // The settings are copied so that the store can be read without holding mu.
    s = settings;
  }
  if (s.Email.empty()) return base::Fail(ErrSignedOut);
  base::Result<std::string> password = openStore(s.CredentialStore)->Get(s.Email);
  if (!password) {
    if (base::Is(password.error(), creds::ErrNoPassword)) return base::Fail(ErrSignedOut);
    return base::Fail(base::Wrapf(password.error(), "read saved password: {}", password.error()));
  }
  auto acc = std::make_shared<const nimbo::Account>(nimbo::Account{s.Email, *password});
  base::MutexLock lock(mu);
  // A sign-out that finished meanwhile has dropped the account: keep it out.
  if (settings.Email == s.Email && !account) account = acc;
  return *acc;
}

// The saved address is the key to the secrets, so it is cleared only after they are deleted. A
// return for pending files or a failed password removal comes before Forget and leaves the address
// in place, so the sign-out can be repeated.
base::Error Agent::Logout(const base::Context& ctx, bool force) {
  if (base::Error err = op.Lock(ctx)) return err;
  OpHold hold(op);
  if (!force) {
    if (base::Error err = checkPending(ctx)) return err;
  }
  bool wanted = false;
  {
    base::MutexLock lock(mu);
    // The earlier wish is remembered so that keepWhenPending can bring the drive back if the
    // sign-out is given up.
    wanted = wantMounted;
    wantMounted = false;
  }
  if (base::Error err = stopBackend(ctx, kStateSignedOut))
    log.Warn("unmount during logout", {{"err", err}});
  // Files may have been written into the drive while it was stopping; they
  // would go with the local data below.
  if (!force) {
    if (base::Error err = keepWhenPending(ctx, wanted)) return err;
  }

  config::Settings s = Settings();
  if (!s.Email.empty()) {
    std::unique_ptr<creds::Store> store = openStore(s.CredentialStore);
    // This must come before the deletions below, because the refresh token is read from the store.
    endAPISession(ctx, *store, s);
    if (base::Error err = store->Delete(s.Email))
      return base::Wrapf(err, "remove saved password: {}", err);
    if (base::Error err = store->Delete(creds::RefreshTokenKey(s.Email)))
      log.Warn("remove saved API session", {{"err", err}});
  }
  std::shared_ptr<Backend> b = be();
  if (base::Error err = b->Forget(ctx)) log.Warn("clear local data", {{"err", err}});
  std::string note;
  if (auto* noter = AbilityOf<logoutNoter>(b.get())) note = noter->LogoutNote();
  releaseOthers(ctx, s.Email);
  forgetPins();
  {
    base::MutexLock lock(mu);
    account.reset();
  }
  if (base::Error err = UpdateSettings([](config::Settings& x) {
        // Mount point, API address and the other settings stay for the next sign-in, which also
        // chooses its store afresh.
        x.Email.clear();
        x.CredentialStore.clear();
      }))
    return err;
  setStatus([&](agent::Status& st) {
    st = agent::Status{};
    st.State = kStateSignedOut;
    st.Message = note;
    st.Version = version::Version();
    st.Since = clock().Now();
  });
  return {};
}

// Best effort: without a readable token there is nothing to send, and a failed call is logged
// without stopping the sign-out.
void Agent::endAPISession(const base::Context& ctx, creds::Store& store,
                          const config::Settings& s) {
  std::string key = creds::RefreshTokenKey(s.Email);
  base::Result<std::string> token = store.Get(key);
  if (!token || token->empty()) return;  // no session to end

  apiv2::Session session;
  session.Client = apiv2::New(apiv2::BaseURL(s.APIURL));
  session.Email = s.Email;
  session.LoadRefresh = [&store, key]() -> std::string {
    base::Result<std::string> t = store.Get(key);
    return t ? *t : std::string();
  };
  // The saved token is deleted by the sign-out itself.
  session.SaveRefresh = [](const std::string&) {};
  // The limit is laid over ctx, so a caller's earlier cancellation still ends the call sooner.
  auto [limited, cancel] = base::WithTimeout(ctx, kAPISignOutLimit);
  base::Error err = session.Logout(limited);
  cancel();
  if (err) {
    log.Warn("could not end the Nimbo API session; it will expire on its own", {{"err", err}});
  } else {
    log.Info("signed out of the Nimbo API");
  }
}

}  // namespace davevizida::agent
