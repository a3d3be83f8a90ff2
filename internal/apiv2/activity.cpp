// Activity and devices: one page of the feed, its one-line texts, and the
// signed-in devices with signing them out.
#include "internal/apiv2/activity.h"

#include <map>

#include <fmt/format.h>

#include "internal/apiv2/session.h"
#include "internal/base/text.h"

namespace davevizida::apiv2 {
namespace {

// Looked up by an event's Action. An action that is not listed still gets a text, "Other
// activity", from Label.
const std::map<std::string, std::string, std::less<>> kActivityLabels = {
    {"sign_in", "Signed in"},
    {"sign_in_failed", "Sign-in failed"},
    {"sign_out", "Signed out"},
    {"session_revoked", "Device signed out"},
    {"password_changed", "Password changed"},
    {"mfa_enabled", "Two-step sign-in turned on"},
    {"mfa_disabled", "Two-step sign-in turned off"},
    {"device_registered", "New device"},
    {"terms_accepted", "Terms accepted"},
    {"account_deletion_requested", "Account deletion requested"},
    {"account_deletion_cancelled", "Account deletion cancelled"},
    {"share_created", "Shared"},
    {"share_revoked", "Sharing stopped"},
    {"share_received", "Shared with you"},
    {"file_request_created", "File request created"},
    {"s3_key_access_changed", "S3 key access changed"},
    {"plan_changed", "Plan changed"},
    {"payment", "Payment"},
    {"bulk_deleted", "Items deleted"},
    {"file_uploaded", "Uploaded"},
    {"file_downloaded", "Downloaded"},
    {"file_viewed", "Opened"},
    {"file_moved", "Moved"},
    {"file_renamed", "Renamed"},
    {"file_copied", "Copied"},
    {"file_trashed", "Moved to trash"},
    {"file_restored", "Restored from trash"},
    {"file_deleted", "Deleted permanently"},
    {"folder_created", "Folder created"},
    {"favorite_added", "Added to favorites"},
    {"favorite_removed", "Removed from favorites"},
};

// A method that is not listed adds nothing to the text of Where.
const std::map<std::string, std::string, std::less<>> kMFAMethods = {
    {"totp", "with authenticator code"},
    {"recovery_code", "with recovery code"},
};

}  // namespace

// The list is built on the first call and lives until the program ends, so the returned reference
// can be kept.
const std::vector<std::string>& ActivityCategories() {
  static const std::vector<std::string> categories = {"security", "sharing", "billing", "files"};
  return categories;
}

// A bulk deletion with a count drops the item name: a count of 3 gives "3 items deleted". With a
// count of 0 it falls through to the table and reads "Items deleted: " and the name, like any
// other action with an item.
std::string ActivityEvent::Label() const {
  if (Action == "bulk_deleted" && Count > 0) return fmt::format("{} items deleted", Count);
  auto it = kActivityLabels.find(Action);
  std::string label = it != kActivityLabels.end() ? it->second : "Other activity";
  if (ItemName.empty()) return label;
  return label + ": " + ItemName;
}

// "This device" takes the place of the device's name when the event came from the current session.
// Empty parts are left out before joining, so no separator stands alone, and an event with no
// details gives an empty string.
std::string ActivityEvent::Where() const {
  std::vector<std::string> parts;
  if (CurrentSession) {
    parts.push_back("This device");
  } else if (!DeviceName.empty()) {
    parts.push_back(DeviceName);
  }
  if (!Platform.empty()) parts.push_back(Platform);
  if (!IP.empty()) parts.push_back(IP);
  if (auto it = kMFAMethods.find(MFAMethod); it != kMFAMethods.end()) parts.push_back(it->second);
  return base::JoinStrings(parts, " \u00B7 ");
}

// Fetches one page; the caller passes the page's NextCursor back for the next. Empty arguments and
// a limit of 0 or less are not sent, which leaves the choice to the service. The "?" stays in the
// address even when the query is empty.
base::Result<ActivityPage> Session::Activity(const base::Context& ctx, std::string_view category,
                                             std::string_view cursor, int64_t limit) {
  base::Values query;
  if (!category.empty()) query["category"] = {std::string(category)};
  if (!cursor.empty()) query["cursor"] = {std::string(cursor)};
  if (limit > 0) query["limit"] = {std::to_string(limit)};
  ActivityPage page;
  if (base::Error err =
          Do(ctx, "GET", "/activity?" + base::EncodeQuery(query), std::nullopt, Into(page)))
    return base::Fail(err);
  return page;
}

base::Result<std::vector<SignedInDevice>> Session::Sessions(const base::Context& ctx) {
  std::vector<SignedInDevice> devices;
  // The decoder fills devices by reference, and devices is returned only when Do reports no error,
  // so a partly read list does not reach the caller.
  Decoder decode = [&devices](const base::Json& j) {
    base::JsonReader r(j, "sessions");
    r.GetList("sessions", devices,
              [](const base::Json& v, SignedInDevice& d) { return FromJSON(v, d); });
    return r.Err();
  };
  if (base::Error err = Do(ctx, "GET", "/auth/sessions", std::nullopt, decode))
    return base::Fail(err);
  return devices;
}

base::Error Session::RevokeSession(const base::Context& ctx, std::string_view id) {
  // "/auth/sessions/" with nothing after it is one slash away from the route
  // that signs every other device out: never send it.
  if (UnusableID(id)) {
    return MakeInvalidInput("Give the ID of the device to sign out.");
  }
  // Escaping keeps the ID one path segment: "a/b" is sent as "a%2Fb" and can't reach a different
  // route.
  return Do(ctx, "DELETE", "/auth/sessions/" + base::PathEscape(id));
}

// Uses the same path as Sessions, and the DELETE method alone makes it sign devices out. The
// result is the number the service gives in "revoked".
base::Result<int64_t> Session::RevokeOtherSessions(const base::Context& ctx) {
  int64_t revoked = 0;
  Decoder decode = [&revoked](const base::Json& j) {
    base::JsonReader r(j, "revoked sessions");
    r.Get("revoked", revoked);
    return r.Err();
  };
  if (base::Error err = Do(ctx, "DELETE", "/auth/sessions", std::nullopt, decode))
    return base::Fail(err);
  return revoked;
}

}  // namespace davevizida::apiv2
