// The signed-in side of the account service: a Session keeps a short-lived
// access token and a long-lived refresh token, renews them on demand, and
// falls back to the saved password (and a two-step code when the account
// asks for one). It stores nothing itself: its builder fills in the hooks.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/apiv2/client.h"
#include "internal/apiv2/records.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/time.h"

namespace davevizida::apiv2 {

// Shared by reference among all tasks of its builder. The hooks run with
// the session's lock held and must not call back into the session. Every
// hook may be left unset.
class Session {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  apiv2::Client Client;
  // The account; empty means none, and every signed-in call fails with
  // ErrNotSignedIn.
  std::string Email;
  // The saved password. An empty text means none is usable (ErrNotSignedIn);
  // an error is passed on unchanged.
  std::function<base::Result<std::string>()> Password;
  // This computer, sent with each password sign-in.
  DeviceInfo Device;
  // The saved refresh token, "" when there is none.
  std::function<std::string()> LoadRefresh;
  // Saves this refresh token; "" means forget the saved one.
  std::function<void(const std::string&)> SaveRefresh;
  // Asks the user for a two-step or recovery code; an error is passed on.
  std::function<base::Result<std::string>(const base::Context&)> MFACode;
  // An outer lock held around a renewal or a sign-out; it gives back its
  // release. Once it is held, the saved refresh token is read again.
  std::function<base::Result<std::function<void()>>(const base::Context&)> Lock;
  // The clock; the system clock when unset.
  std::function<base::Time()> Now;

  // A usable access token: the cached one, or one renewed through the
  // refresh token, the saved password and the two-step prompt, all under
  // the session's lock so that concurrent callers wait for one renewal.
  base::Result<std::string> token(const base::Context& ctx);

  // One signed-in request, repeated once after a 401 that a fresh token
  // may cure. Fallback: the dashboard's start page.
  base::Error Do(const base::Context& ctx, std::string_view method, std::string_view path,
                 const std::optional<base::Json>& body = std::nullopt,
                 const Decoder& out = nullptr);

  // Accepts the given versions of the terms and the privacy document.
  base::Error AcceptTerms(const base::Context& ctx, const Legal& legal);

  // Ends the service-side session and forgets both tokens, the saved
  // refresh token included.
  base::Error Logout(const base::Context& ctx);

 private:
  base::Time now() const;
  // Keeps new tokens.
  void store(const Tokens& tokens) REQUIRES(mu);

  base::Mutex mu;
  std::string access GUARDED_BY(mu);
  base::Time expires GUARDED_BY(mu);
  std::string refresh GUARDED_BY(mu);
};

}  // namespace davevizida::apiv2
