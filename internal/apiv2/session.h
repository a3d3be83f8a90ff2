// The signed-in side of the account service: a Session keeps a short-lived
// access token and a long-lived refresh token, renews them on demand, and
// falls back to the saved password (and a two-step code when the account
// asks for one). It stores nothing itself: its builder fills in the hooks.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apiv2/badges.h"
#include "internal/apiv2/client.h"
#include "internal/apiv2/records.h"
#include "internal/apiv2/s3access.h"
#include "internal/apiv2/s3keys.h"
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

  // Activity and devices (activity.cpp) ---------------------------------------

  // One page of the activity feed, newest first. category "" means all (else
  // one of ActivityCategories); cursor "" means the first page; limit 0 or
  // less leaves the page size to the service. Paging is the caller's: pass
  // the answered NextCursor back until it is absent or empty.
  base::Result<ActivityPage> Activity(const base::Context& ctx, std::string_view category,
                                      std::string_view cursor, int64_t limit);
  // The account's signed-in devices; the caller's own is marked Current.
  base::Result<std::vector<SignedInDevice>> Sessions(const base::Context& ctx);
  // Signs one device out by its session ID; an unknown ID is the Problem
  // "not_found".
  base::Error RevokeSession(const base::Context& ctx, std::string_view id);
  // Signs every other device out; gives how many were.
  base::Result<int64_t> RevokeOtherSessions(const base::Context& ctx);

  // Plans and standing (plans.cpp) --------------------------------------------

  // A web checkout page for the plan ("" lets the service choose). An answer
  // whose URL is not https with a host is an Unreachable.
  base::Result<Checkout> WebCheckout(const base::Context& ctx, std::string_view planID);
  base::Result<apiv2::Subscription> Subscription(const base::Context& ctx);
  base::Result<apiv2::Usage> Usage(const base::Context& ctx);

  // The entitlement feed (entitlement.cpp) ------------------------------------

  // The change feed's current end, to wait from (take it before a checkout).
  base::Result<std::string> ChangesCursor(const base::Context& ctx);
  // Reads the change feed from cursor ("" is sent as it is) page after page:
  // whether an entitlement changed, and the newest cursor. A failure comes
  // with the flag found so far and the cursor of the failed request. Reading
  // stops at a page that brings no new cursor, and after a bounded number of
  // pages, as a success the next call goes on from.
  base::WithError<EntitlementResult> EntitlementChanged(const base::Context& ctx,
                                                        std::string_view cursor);
  // Reads the feed every interval until an entitlement changed (success), a
  // fresh cursor after "cursor_expired" cannot be had (that error), or the
  // context ends (its error). Other failures only delay it. Waits on clock.
  base::Error WaitEntitlementChange(const base::Context& ctx, std::string_view cursor,
                                    base::Duration interval,
                                    base::Clock& clock = base::SystemClock());

  // Search (search.cpp) ---------------------------------------------------------

  // One page of results. Refused without a request (InvalidInput) when there
  // are neither words nor a filter, or more than 200 characters of words.
  base::Result<SearchPage> Search(const base::Context& ctx, const SearchQuery& query);

  // Path resolution (resolve.cpp) ------------------------------------------------

  // The top folder of the storage.
  base::Result<Item> Root(const base::Context& ctx);
  // The child of a folder with this name: the one named so byte for byte,
  // else the only one whose name matches ignoring case; none when there is
  // none or several.
  base::Result<std::optional<Item>> child(const base::Context& ctx, std::string_view parentID,
                                          std::string_view name);
  // The item at a storage path typed by the user ("Photos/2024", "\" and "/"
  // both separate): the root for an empty path; NotFoundError for a missing
  // or ambiguous part; an error for ".." (before any request) or a part below
  // a file.
  base::Result<Item> Resolve(const base::Context& ctx, std::string_view path);

  // Link shares (shares.cpp) ----------------------------------------------------

  // Creates a share (Kind "" means "link"). A password must have 6 to 256
  // characters (InvalidInput, no request); an answer without ID, or a link
  // share without URL, is an Unreachable.
  base::Result<Share> CreateShare(const base::Context& ctx, ShareCreate create);
  // Every share of the item ("" means all shares), all pages; a failure on
  // any page gives no shares.
  base::Result<std::vector<Share>> ListShares(const base::Context& ctx, std::string_view itemID);
  // Ends a share. A blank ID is refused without a request.
  base::Error RevokeShare(const base::Context& ctx, std::string_view shareID);
  // The item's link: an active link share it has (reused), else a new one.
  base::Result<LinkResult> LinkForItem(const base::Context& ctx, std::string_view itemID);

  // Badges (badges.cpp) ---------------------------------------------------------

  // The account's earned badges and progress.
  base::Result<BadgesResponse> Badges(const base::Context& ctx);
  // Marks these earned badges as seen; no IDs means all of them.
  base::Error MarkBadgesSeen(const base::Context& ctx, const std::vector<std::string>& ids);

  // S3 access keys (s3keys.cpp, s3access.cpp) ------------------------------------

  // The account's keys, the plan's limit and how to connect.
  base::Result<S3KeyList> S3Keys(const base::Context& ctx);
  // Revokes every key; gives how many were.
  base::Result<int64_t> RevokeAllS3Keys(const base::Context& ctx);
  // A new key (name trimmed; no expiry is never). The password, typed again
  // by the user, goes only into the request body, after a sign-in that
  // worked. A refused password wraps ErrWrongPassword and the service's
  // problem; an answer without access key ID or secret is an Unreachable.
  base::WithError<NewS3Key> CreateS3Key(const base::Context& ctx, std::string_view name,
                                        const std::optional<base::Time>& expires,
                                        std::string_view password);
  // A new key limited in actions, folders and addresses; one answered
  // without its limits is an Unreachable.
  base::WithError<NewS3Key> CreateRestrictedS3Key(const base::Context& ctx, std::string_view name,
                                                  const std::optional<base::Time>& expires,
                                                  std::string_view password,
                                                  const S3Access& access);
  base::Result<S3Key> RenameS3Key(const base::Context& ctx, std::string_view id,
                                  std::string_view name);
  base::Result<S3Key> SetS3KeyExpiry(const base::Context& ctx, std::string_view id,
                                     const std::optional<base::Time>& expires);
  // Changes a key's limits; needs the password as CreateS3Key does.
  base::WithError<S3Key> SetS3KeyAccess(const base::Context& ctx, std::string_view id,
                                        std::string_view password, const S3Access& access);
  base::Error RevokeS3Key(const base::Context& ctx, std::string_view id);
  // The address the service sees this session come from ("" when it does
  // not say), to offer as an allowed address.
  base::Result<std::string> CurrentAddress(const base::Context& ctx);
  // POSTs a key-creating body to path, after a sign-in that worked.
  base::WithError<NewS3Key> createS3Key(const base::Context& ctx, std::string_view path,
                                        const base::Json& body);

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
