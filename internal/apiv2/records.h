// The records that travel to and from the account service, with their JSON
// forms: sign-in, sessions, legal documents and sign-up; activity, devices,
// plans, subscription and usage; items, search pages and link shares.
//
// The JSON forms are also the command line's JSON output: keys come out in
// the service's order, keys marked "left out when empty" are dropped when
// empty, an optional value that is absent is written as null, and a list read
// as null (an absent std::optional) is written back as null, an empty one as
// [].
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace davevizida::apiv2 {

// This computer, sent with each password sign-in.
struct DeviceInfo {
  std::string InstallID;   // "install_id"
  std::string Name;        // "name"
  std::string Platform;    // "platform"
  std::string Model;       // "model", left out when empty
  std::string OSVersion;   // "os_version", left out when empty
  std::string AppVersion;  // "app_version", left out when empty
};

struct Tokens {
  std::string AccessToken;   // "access_token"
  std::string RefreshToken;  // "refresh_token"
  std::string TokenType;     // "token_type"
  int64_t ExpiresIn = 0;     // "expires_in", seconds
};

struct LoginResult {
  bool MFARequired = false;          // "mfa_required"
  std::string MFAToken;              // "mfa_token"
  apiv2::Tokens Tokens;              // "tokens"
  bool TermsUpdateRequired = false;  // "terms_update_required"
};

struct Document {
  std::string Version;                    // "version"
  std::string Title;                      // "title"
  std::string URL;                        // "url"
  std::optional<base::Time> EffectiveAt;  // "effective_at", absent or null when none
  std::string SummaryOfChanges;           // "summary_of_changes"
};

struct Legal {
  Document Terms;    // "terms"
  Document Privacy;  // "privacy"
};

struct SignupRequest {
  std::string Email;            // "email"
  std::string Password;         // "password"
  std::string Name;             // "name"
  std::string TermsVersion;     // "terms_version"
  std::string PrivacyVersion;   // "privacy_version"
  bool MarketingOptIn = false;  // "marketing_opt_in"
};

// Activity, devices, plans ---------------------------------------------------

// One entry of the account's activity feed.
struct ActivityEvent {
  std::string ID;               // "id"
  base::Time At;                // "at"
  std::string Action;           // "action": a code such as "sign_in"
  std::string Category;         // "category": one of ActivityCategories
  std::string ItemID;           // "item_id", left out when empty
  std::string ItemName;         // "item_name", left out when empty
  std::string SessionID;        // "session_id", left out when empty
  bool CurrentSession = false;  // "current_session": from this very session
  std::string DeviceName;       // "device_name", left out when empty
  std::string Platform;         // "platform", left out when empty
  std::string IP;               // "ip", left out when empty
  std::string UserAgent;        // "user_agent", left out when empty
  std::string MFAMethod;        // "mfa_method", left out when empty
  int64_t Count = 0;            // "count", left out when 0
  std::string Detail;           // "detail"

  // One line for people: "Signed in", "Uploaded: report.pdf",
  // "3 items deleted"; "Other activity" for an action this program does not
  // know.
  std::string Label() const;
  // Where it happened: "This device · windows · 192.0.2.1 · with
  // authenticator code"; empty when nothing is known.
  std::string Where() const;
};

struct ActivityPage {
  std::optional<std::vector<ActivityEvent>> Events;  // "events"
  std::optional<std::string> NextCursor;             // "next_cursor"
};

// One signed-in device: a service-side session of the account.
struct SignedInDevice {
  std::string ID;         // "id": the session ID, for RevokeSession
  DeviceInfo Device;      // "device"
  base::Time CreatedAt;   // "created_at"
  base::Time LastSeenAt;  // "last_seen_at"
  std::string LastIP;     // "last_ip"
  bool Current = false;   // "current": the calling session
};

struct Plan {
  std::string ID;                                    // "id"
  std::string Name;                                  // "name"
  int64_t QuotaBytes = 0;                            // "quota_bytes"
  std::string Price;                                 // "price", shown as it is
  std::string Currency;                              // "currency"
  std::string Period;                                // "period"
  bool WebAvailable = false;                         // "web_available"
  std::optional<std::vector<std::string>> Features;  // "features"
};

// A web checkout page, usable until ExpiresAt.
struct Checkout {
  std::string URL;       // "url"
  base::Time ExpiresAt;  // "expires_at"
};

struct Subscription {
  apiv2::Plan Plan;                       // "plan"
  std::string Status;                     // "status": "free", "active", "grace", ...
  std::string Source;                     // "source": "apple", "google", "web"
  int64_t QuotaBytes = 0;                 // "quota_bytes"
  bool AutoRenew = false;                 // "auto_renew"
  std::optional<base::Time> RenewsAt;     // "renews_at"
  std::optional<base::Time> ExpiresAt;    // "expires_at"
  std::optional<base::Time> GraceEndsAt;  // "grace_ends_at"
  std::optional<base::Time> DowngradeAt;  // "downgrade_at"
  std::optional<std::string> ManageURL;   // "manage_url"

  // The standing in one line: "Free plan", "Renews on 5 March 2027",
  // "Paused; becomes the free plan on 1 April 2027". Dates are in the
  // computer's local zone, month names in English.
  std::string StatusText() const;
  // Where it was bought: "App Store", "Google Play", the web site's name, or
  // "" when unknown.
  std::string SourceText() const;
};

struct Usage {
  int64_t QuotaBytes = 0;  // "quota_bytes"
  int64_t UsedBytes = 0;   // "used_bytes"
};

// The outcome of reading the change feed: whether an entitlement changed and
// the newest cursor, from which the next read goes on.
struct EntitlementResult {
  bool Changed = false;
  std::string Cursor;
};

// Items, search and shares ----------------------------------------------------

// A stored file or folder as the account service sees it.
struct Item {
  std::string ID;          // "id"
  std::string ParentID;    // "parent_id"
  std::string Name;        // "name"
  std::string Path;        // "path"
  std::string Kind;        // "kind": "folder" for folders
  int64_t Size = 0;        // "size", bytes
  base::Time ModifiedAt;   // "modified_at"
  bool Shared = false;     // "shared"
  std::string ShareID;     // "share_id", left out when empty
  std::string Permission;  // "permission", left out when empty

  bool IsFolder() const { return Kind == "folder"; }
};

struct ItemPage {
  std::optional<std::vector<Item>> Items;  // "items"
  std::optional<std::string> NextCursor;   // "next_cursor"
};

// How far the service's search index has come.
struct SearchIndex {
  std::string State;                    // "state"
  bool Complete = false;                // "complete"
  int64_t FoldersIndexed = 0;           // "folders_indexed"
  int64_t FoldersPending = 0;           // "folders_pending"
  std::optional<base::Time> UpdatedAt;  // "updated_at"

  // Complete and "ready": the results leave nothing out.
  bool Done() const { return Complete && State == "ready"; }
};

struct SearchPage {
  std::optional<std::vector<Item>> Items;  // "items"
  std::optional<std::string> NextCursor;   // "next_cursor"
  SearchIndex Index;                       // "index"
};

// A search, turned into query keys (never sent as JSON). Paging is the
// caller's: pass the answered next cursor back in Cursor.
struct SearchQuery {
  std::string Text;                   // the words, "q" (trimmed)
  std::vector<std::string> Types;     // "type", of SearchTypes, joined by ","
  std::vector<std::string> Exts;      // "ext", joined by ","
  std::string FolderID;               // "folder"; "" or "root" is no filter
  base::Time ModifiedAfter;           // "modified_after"; the zero time is none
  base::Time ModifiedBefore;          // "modified_before"; the zero time is none
  std::optional<int64_t> MinSize;     // "min_size"
  std::optional<int64_t> MaxSize;     // "max_size"
  bool Trashed = false;               // "trashed"
  std::optional<bool> IncludeShared;  // "include_shared"
  std::string Sort;                   // "sort"
  std::string Order;                  // "order"
  std::string Cursor;                 // "cursor"
  int64_t Limit = 0;                  // "limit"; 0 or less is none

  // Whether anything besides the words narrows the search.
  bool HasFilter() const;
};

struct Share {
  std::string ID;                       // "id"
  std::string Kind;                     // "kind": "link", ...
  std::string Status;                   // "status": "" or "active" while usable
  std::string ItemID;                   // "item_id"
  std::optional<apiv2::Item> Item;      // "item"
  std::string URL;                      // "url"
  std::string Permission;               // "permission"
  bool AllowDownload = false;           // "allow_download"
  bool HasPassword = false;             // "has_password"
  std::optional<base::Time> ExpiresAt;  // "expires_at"
  std::optional<int64_t> MaxDownloads;  // "max_downloads"
  int64_t Downloads = 0;                // "downloads"
  int64_t Views = 0;                    // "views"
  std::string RecipientEmail;           // "recipient_email"
  base::Time CreatedAt;                 // "created_at"
};

// A new share. The password travels only in the request body: String() and
// printing never show it.
struct ShareCreate {
  std::string ItemID;                   // "item_id"
  std::string Kind;                     // "kind"; "" means "link"
  std::optional<bool> AllowDownload;    // "allow_download", left out when absent
  std::optional<std::string> Password;  // "password", left out when absent
  std::optional<base::Time> ExpiresAt;  // "expires_at", left out when absent
  std::optional<int64_t> MaxDownloads;  // "max_downloads", left out when absent
  std::string Message;                  // "message", left out when empty

  // "ShareCreate{item <id>, kind <kind>, password true|false}".
  std::string String() const;
};
std::ostream& operator<<(std::ostream& out, const ShareCreate& create);

// An item's link and whether it was an existing share.
struct LinkResult {
  apiv2::Share Share;
  bool Reused = false;
};

// This computer: the install ID, the host name ("Nimbo Zovaz" when it has
// none), platform "windows" and the program version.
DeviceInfo ThisDevice(std::string_view installID);

// The sign-up form's checks, in order; the first failure is an
// InvalidInput with the text to show. Lengths count Unicode code points.
base::Error ValidateSignup(std::string_view name, std::string_view email, std::string_view password,
                           std::string_view confirmation, bool agreed);

base::Json ToJSON(const DeviceInfo& d);
base::Json ToJSON(const SignupRequest& r);
// A record whose time Go's encoder refuses fails, as json.Marshal does.
base::Result<base::Json> ToJSON(const Document& d);
base::Result<base::Json> ToJSON(const Legal& l);
base::Result<base::Json> ToJSON(const ActivityEvent& e);
base::Result<base::Json> ToJSON(const ActivityPage& p);
base::Result<base::Json> ToJSON(const SignedInDevice& d);
base::Json ToJSON(const Plan& p);
base::Result<base::Json> ToJSON(const Checkout& c);
base::Result<base::Json> ToJSON(const Subscription& s);
base::Json ToJSON(const Usage& u);
base::Result<base::Json> ToJSON(const Item& i);
base::Result<base::Json> ToJSON(const ItemPage& p);
base::Result<base::Json> ToJSON(const SearchIndex& i);
base::Result<base::Json> ToJSON(const SearchPage& p);
base::Result<base::Json> ToJSON(const Share& s);
// The request body; it holds the password when one is set.
base::Result<base::Json> ToJSON(const ShareCreate& c);

// Decoders as Go's encoding/json reads: unknown keys ignored, missing or
// null keys leave the zero value, a wrong type fails.
base::Error FromJSON(const base::Json& j, DeviceInfo& out);
base::Error FromJSON(const base::Json& j, Tokens& out);
base::Error FromJSON(const base::Json& j, LoginResult& out);
base::Error FromJSON(const base::Json& j, Document& out);
base::Error FromJSON(const base::Json& j, Legal& out);
base::Error FromJSON(const base::Json& j, ActivityEvent& out);
base::Error FromJSON(const base::Json& j, ActivityPage& out);
base::Error FromJSON(const base::Json& j, SignedInDevice& out);
base::Error FromJSON(const base::Json& j, Plan& out);
base::Error FromJSON(const base::Json& j, Checkout& out);
base::Error FromJSON(const base::Json& j, Subscription& out);
base::Error FromJSON(const base::Json& j, Usage& out);
base::Error FromJSON(const base::Json& j, Item& out);
base::Error FromJSON(const base::Json& j, ItemPage& out);
base::Error FromJSON(const base::Json& j, SearchIndex& out);
base::Error FromJSON(const base::Json& j, SearchPage& out);
base::Error FromJSON(const base::Json& j, Share& out);

}  // namespace davevizida::apiv2
