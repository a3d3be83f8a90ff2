/*
 * Turns the account records into JSON and back, describes this device and checks a sign-up form.
 * Records that can hold a time, directly or in a nested record, are written as a Result, because a
 * time may have no valid JSON form; the others give plain Json. Reading fills the caller's record
 * through one JsonReader, whose error is returned at the end. Members read before a failure may
 * already be set, so a record is usable only when the returned error is empty.
 */
#include "internal/apiv2/records.h"

#include <unistd.h>

#include <climits>

#include "internal/apiv2/errors.h"
#include "internal/apiv2/record_json.h"
#include "internal/base/text.h"
#include "internal/version/version.h"

namespace davevizida::apiv2 {

using namespace record_json;

DeviceInfo ThisDevice(std::string_view installID) {
  DeviceInfo d;
  d.InstallID = std::string(installID);
  // The buffer is zeroed and its last byte is kept from gethostname, which need not terminate a
  // name it cuts short. Reading it as a C string therefore stops inside the buffer.
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) == 0) d.Name = host;
  // Covers both a failed call and a host without a name, so the device has a name to show in
  // either case.
  if (d.Name.empty()) d.Name = "Nimbo Zovaz";
  d.Platform = "windows";
  d.AppVersion = version::Version();
  return d;
}

// The checks run one after another and the first failure is returned, so the user sees one message
// at a time; an empty error means that all passed. Name and email are trimmed for the checks
// alone, and the caller's own text keeps its spaces.
base::Error ValidateSignup(std::string_view name, std::string_view email, std::string_view password,
                           std::string_view confirmation, bool agreed) {
  // Counts characters and not bytes: a name of two Chinese characters passes on its count of 2,
  // though it takes six bytes in UTF-8, while " A " is trimmed to one and refused.
  if (base::RuneCount(base::TrimSpace(name)) < 2) return MakeInvalidInput("Enter your name.");
  std::string_view e = base::TrimSpace(email);
  // Splits at the last @ and wants text on both sides: in "a@b" it is at 1 and the last index is
  // 2, so it passes, while "@b" and "a@" fail. An empty address has no @ and is refused before
  // e.size() - 1, which would wrap around, can matter. The domain is not examined further.
  size_t at = e.rfind('@');
  if (at == std::string_view::npos || at == 0 || at == e.size() - 1 ||
      e.find_first_of(" \t") != std::string_view::npos) {
    return MakeInvalidInput("Enter a valid email address.");
  }
  // The password is not trimmed, so spaces at its ends count towards the eight and must be
  // repeated in the confirmation.
  if (base::RuneCount(password) < 8)
    return MakeInvalidInput("Choose a password of at least 8 characters.");
  if (password != confirmation) return MakeInvalidInput("The two passwords don't match.");
  if (!agreed) {
    return MakeInvalidInput(
        "To create an account, agree to the Terms of Service and Privacy Policy.");
  }
  return {};
}

base::Json ToJSON(const DeviceInfo& d) {
  base::Json j = base::Json::object();
  j["install_id"] = d.InstallID;
  j["name"] = d.Name;
  j["platform"] = d.Platform;
  // ThisDevice fills neither Model nor OSVersion; a value left empty gives no member at all, not
  // an empty string.
  base::SetOmitEmpty(j, "model", d.Model);
  base::SetOmitEmpty(j, "os_version", d.OSVersion);
  base::SetOmitEmpty(j, "app_version", d.AppVersion);
  return j;
}

base::Json ToJSON(const SignupRequest& r) {
  base::Json j = base::Json::object();
  j["email"] = r.Email;
  j["password"] = r.Password;
  j["name"] = r.Name;
  j["terms_version"] = r.TermsVersion;
  j["privacy_version"] = r.PrivacyVersion;
  // Written even when false, so a refusal is stated and not just missing.
  j["marketing_opt_in"] = r.MarketingOptIn;
  return j;
}

base::Result<base::Json> ToJSON(const Document& d) {
  base::Json j = base::Json::object();
  j["version"] = d.Version;
  j["title"] = d.Title;
  j["url"] = d.URL;
  // Null is put in first so that the member exists when there is no date; a date that can be
  // written replaces it below.
  j["effective_at"] = nullptr;
  if (d.EffectiveAt) {
    auto at = base::TimeJson(*d.EffectiveAt);
    // Fails the whole document, since a null here would read as if no date had been set.
    if (!at) return base::Fail(at.error());
    j["effective_at"] = std::move(*at);
  }
  j["summary_of_changes"] = d.SummaryOfChanges;
  return j;
}

base::Result<base::Json> ToJSON(const Legal& l) {
  // Both documents are converted before the object is built. When both fail, the error of the
  // terms is the one returned.
  auto terms = ToJSON(l.Terms);
  if (!terms) return terms;
  auto privacy = ToJSON(l.Privacy);
  if (!privacy) return privacy;
  base::Json j = base::Json::object();
  j["terms"] = std::move(*terms);
  j["privacy"] = std::move(*privacy);
  return j;
}

base::Error FromJSON(const base::Json& j, DeviceInfo& out) {
  base::JsonReader r(j, "device");
  r.Get("install_id", out.InstallID).Get("name", out.Name).Get("platform", out.Platform);
  r.Get("model", out.Model).Get("os_version", out.OSVersion).Get("app_version", out.AppVersion);
  return r.Err();
}

base::Error FromJSON(const base::Json& j, Tokens& out) {
  base::JsonReader r(j, "tokens");
  r.Get("access_token", out.AccessToken).Get("refresh_token", out.RefreshToken);
  r.Get("token_type", out.TokenType).Get("expires_in", out.ExpiresIn);
  return r.Err();
}

// The sign-in flags and the tokens are read independently, and nothing here checks that they fit
// together. A caller has to look at MFARequired before it relies on Tokens.
base::Error FromJSON(const base::Json& j, LoginResult& out) {
  base::JsonReader r(j, "login result");
  r.Get("mfa_required", out.MFARequired).Get("mfa_token", out.MFAToken);
  r.Get("tokens", out.Tokens, [](const base::Json& v, Tokens& t) { return FromJSON(v, t); });
  r.Get("terms_update_required", out.TermsUpdateRequired);
  return r.Err();
}

base::Error FromJSON(const base::Json& j, Document& out) {
  base::JsonReader r(j, "document");
  r.Get("version", out.Version).Get("title", out.Title).Get("url", out.URL);
  // The date is read into a local, so a malformed one never leaves EffectiveAt set. Err covers the
  // whole reader, so an earlier member that failed keeps the date unset too.
  if (r.Has("effective_at")) {
    base::Time t;
    r.Get("effective_at", t);
    if (!r.Err()) out.EffectiveAt = t;
  }
  r.Get("summary_of_changes", out.SummaryOfChanges);
  return r.Err();
}

base::Error FromJSON(const base::Json& j, Legal& out) {
  base::JsonReader r(j, "legal documents");
  auto doc = [](const base::Json& v, Document& d) { return FromJSON(v, d); };
  r.Get("terms", out.Terms, doc).Get("privacy", out.Privacy, doc);
  return r.Err();
}

// Activity, devices, plans ---------------------------------------------------

base::Result<base::Json> ToJSON(const ActivityEvent& e) {
  Writer w;
  base::Json j = base::Json::object();
  j["id"] = e.ID;
  // A time that cannot be written leaves null here and its error in the writer. Done then returns
  // that error in place of the object, so a record built with a Writer must always leave through
  // Done, or the null would pass for a real value.
  j["at"] = w.Time(e.At);
  j["action"] = e.Action;
  j["category"] = e.Category;
  base::SetOmitEmpty(j, "item_id", e.ItemID);
  base::SetOmitEmpty(j, "item_name", e.ItemName);
  base::SetOmitEmpty(j, "session_id", e.SessionID);
  // Written even when false, while the optional texts around it are dropped when empty.
  j["current_session"] = e.CurrentSession;
  base::SetOmitEmpty(j, "device_name", e.DeviceName);
  base::SetOmitEmpty(j, "platform", e.Platform);
  base::SetOmitEmpty(j, "ip", e.IP);
  base::SetOmitEmpty(j, "user_agent", e.UserAgent);
  base::SetOmitEmpty(j, "mfa_method", e.MFAMethod);
  base::SetOmitEmpty(j, "count", e.Count);
  j["detail"] = e.Detail;
  return w.Done(std::move(j));
}

base::Result<base::Json> ToJSON(const ActivityPage& p) {
  Writer w;
  base::Json j = base::Json::object();
  // One event with an unwritable time fails the whole page and does not become a null entry in the
  // list.
  j["events"] = w.List(p.Events);
  j["next_cursor"] = OptionalText(p.NextCursor);
  return w.Done(std::move(j));
}

base::Result<base::Json> ToJSON(const SignedInDevice& d) {
  Writer w;
  base::Json j = base::Json::object();
  j["id"] = d.ID;
  // A DeviceInfo holds no time and its conversion cannot fail, so it needs no Take.
  j["device"] = ToJSON(d.Device);
  j["created_at"] = w.Time(d.CreatedAt);
  j["last_seen_at"] = w.Time(d.LastSeenAt);
  j["last_ip"] = d.LastIP;
  j["current"] = d.Current;
  return w.Done(std::move(j));
}

base::Json ToJSON(const Plan& p) {
  base::Json j = base::Json::object();
  j["id"] = p.ID;
  j["name"] = p.Name;
  j["quota_bytes"] = p.QuotaBytes;
  // The price stays text, such as "4.99", so no binary rounding can change it.
  j["price"] = p.Price;
  j["currency"] = p.Currency;
  j["period"] = p.Period;
  j["web_available"] = p.WebAvailable;
  j["features"] = base::StringList(p.Features);
  return j;
}

base::Result<base::Json> ToJSON(const Checkout& c) {
  Writer w;
  base::Json j = base::Json::object();
  j["url"] = c.URL;
  j["expires_at"] = w.Time(c.ExpiresAt);
  return w.Done(std::move(j));
}

base::Result<base::Json> ToJSON(const Subscription& s) {
  Writer w;
  base::Json j = base::Json::object();
  j["plan"] = ToJSON(s.Plan);
  j["status"] = s.Status;
  j["source"] = s.Source;
  j["quota_bytes"] = s.QuotaBytes;
  j["auto_renew"] = s.AutoRenew;
  // An absent date is written as null, so the four date members are present whatever the
  // subscription's state.
  j["renews_at"] = w.Time(s.RenewsAt);
  j["expires_at"] = w.Time(s.ExpiresAt);
  j["grace_ends_at"] = w.Time(s.GraceEndsAt);
  j["downgrade_at"] = w.Time(s.DowngradeAt);
  j["manage_url"] = OptionalText(s.ManageURL);
  return w.Done(std::move(j));
}

base::Json ToJSON(const Usage& u) {
  base::Json j = base::Json::object();
  j["quota_bytes"] = u.QuotaBytes;
  j["used_bytes"] = u.UsedBytes;
  return j;
}

base::Error FromJSON(const base::Json& j, ActivityEvent& out) {
  base::JsonReader r(j, "activity event");
  r.Get("id", out.ID).Get("at", out.At).Get("action", out.Action).Get("category", out.Category);
  r.Get("item_id", out.ItemID).Get("item_name", out.ItemName).Get("session_id", out.SessionID);
  r.Get("current_session", out.CurrentSession).Get("device_name", out.DeviceName);
  r.Get("platform", out.Platform).Get("ip", out.IP).Get("user_agent", out.UserAgent);
  r.Get("mfa_method", out.MFAMethod).Get("count", out.Count).Get("detail", out.Detail);
  return r.Err();
}

base::Error FromJSON(const base::Json& j, ActivityPage& out) {
  base::JsonReader r(j, "activity page");
  // Keeps a missing list apart from an empty one: null leaves Events unset and [] sets it to an
  // empty list, so writing the page again gives the same form.
  GetOptionalList(r, "events", out.Events);
  GetOptional(r, "next_cursor", out.NextCursor);
  return r.Err();
}

base::Error FromJSON(const base::Json& j, SignedInDevice& out) {
  base::JsonReader r(j, "signed-in device");
  // FromJSON is overloaded, so its bare name cannot be passed to a template; Decode wraps the
  // overload for the one type.
  r.Get("id", out.ID).Get("device", out.Device, Decode<DeviceInfo>());
  r.Get("created_at", out.CreatedAt).Get("last_seen_at", out.LastSeenAt);
  r.Get("last_ip", out.LastIP).Get("current", out.Current);
  return r.Err();
}

base::Error FromJSON(const base::Json& j, Plan& out) {
  base::JsonReader r(j, "plan");
  r.Get("id", out.ID).Get("name", out.Name).Get("quota_bytes", out.QuotaBytes);
  r.Get("price", out.Price).Get("currency", out.Currency).Get("period", out.Period);
  r.Get("web_available", out.WebAvailable);
  GetOptional(r, "features", out.Features);
  return r.Err();
}

base::Error FromJSON(const base::Json& j, Checkout& out) {
  base::JsonReader r(j, "checkout");
  r.Get("url", out.URL).Get("expires_at", out.ExpiresAt);
  return r.Err();
}

base::Error FromJSON(const base::Json& j, Subscription& out) {
  base::JsonReader r(j, "subscription");
  r.Get("plan", out.Plan, Decode<Plan>());
  r.Get("status", out.Status).Get("source", out.Source).Get("quota_bytes", out.QuotaBytes);
  r.Get("auto_renew", out.AutoRenew);
  // These dates have to stay unset when null, because StatusText chooses its wording by which are
  // present: with RenewsAt missing, an active plan reads "Paid until" its expiry.
  GetOptional(r, "renews_at", out.RenewsAt);
  GetOptional(r, "expires_at", out.ExpiresAt);
  GetOptional(r, "grace_ends_at", out.GraceEndsAt);
  GetOptional(r, "downgrade_at", out.DowngradeAt);
  GetOptional(r, "manage_url", out.ManageURL);
  return r.Err();
}

base::Error FromJSON(const base::Json& j, Usage& out) {
  base::JsonReader r(j, "usage");
  r.Get("quota_bytes", out.QuotaBytes).Get("used_bytes", out.UsedBytes);
  return r.Err();
}

// Items, search and shares ----------------------------------------------------

base::Result<base::Json> ToJSON(const Item& i) {
  Writer w;
  base::Json j = base::Json::object();
  j["id"] = i.ID;
  j["parent_id"] = i.ParentID;
  j["name"] = i.Name;
  j["path"] = i.Path;
  j["kind"] = i.Kind;
  j["size"] = i.Size;
  j["modified_at"] = w.Time(i.ModifiedAt);
  // Written for unshared items as well, whereas the two share members below are left out when
  // empty.
  j["shared"] = i.Shared;
  base::SetOmitEmpty(j, "share_id", i.ShareID);
  base::SetOmitEmpty(j, "permission", i.Permission);
  return w.Done(std::move(j));
}

base::Result<base::Json> ToJSON(const ItemPage& p) {
  Writer w;
  base::Json j = base::Json::object();
  j["items"] = w.List(p.Items);
  j["next_cursor"] = OptionalText(p.NextCursor);
  return w.Done(std::move(j));
}

base::Result<base::Json> ToJSON(const SearchIndex& i) {
  Writer w;
  base::Json j = base::Json::object();
  j["state"] = i.State;
  j["complete"] = i.Complete;
  j["folders_indexed"] = i.FoldersIndexed;
  j["folders_pending"] = i.FoldersPending;
  j["updated_at"] = w.Time(i.UpdatedAt);
  return w.Done(std::move(j));
}

base::Result<base::Json> ToJSON(const SearchPage& p) {
  Writer w;
  base::Json j = base::Json::object();
  j["items"] = w.List(p.Items);
  j["next_cursor"] = OptionalText(p.NextCursor);
  // Take unwraps the nested Result and keeps its error. The items were converted first, so an
  // error from one of them wins over one from the index.
  j["index"] = w.Take(ToJSON(p.Index));
  return w.Done(std::move(j));
}

base::Result<base::Json> ToJSON(const Share& s) {
  Writer w;
  base::Json j = base::Json::object();
  j["id"] = s.ID;
  j["kind"] = s.Kind;
  j["status"] = s.Status;
  j["item_id"] = s.ItemID;
  // item_id is written on its own above, so the share still names its item when the full record is
  // absent and this is null.
  j["item"] = s.Item ? w.Take(ToJSON(*s.Item)) : base::Json(nullptr);
  j["url"] = s.URL;
  j["permission"] = s.Permission;
  j["allow_download"] = s.AllowDownload;
  j["has_password"] = s.HasPassword;
  j["expires_at"] = w.Time(s.ExpiresAt);
  // Null stands for an absent limit and stays distinct from a limit of 0.
  j["max_downloads"] = s.MaxDownloads ? base::Json(*s.MaxDownloads) : base::Json(nullptr);
  j["downloads"] = s.Downloads;
  j["views"] = s.Views;
  j["recipient_email"] = s.RecipientEmail;
  j["created_at"] = w.Time(s.CreatedAt);
  return w.Done(std::move(j));
}

// An absent option gives no member here, unlike in Share, where it is written as null.
base::Result<base::Json> ToJSON(const ShareCreate& c) {
  Writer w;
  base::Json j = base::Json::object();
  j["item_id"] = c.ItemID;
  j["kind"] = c.Kind;
  // Set values travel even when false or 0: only absence leaves them out.
  if (c.AllowDownload) j["allow_download"] = *c.AllowDownload;
  // A password that is set but empty is still sent as "", while an empty message is left out.
  if (c.Password) j["password"] = *c.Password;
  if (c.ExpiresAt) j["expires_at"] = w.Time(*c.ExpiresAt);
  if (c.MaxDownloads) j["max_downloads"] = *c.MaxDownloads;
  base::SetOmitEmpty(j, "message", c.Message);
  return w.Done(std::move(j));
}

// Tells whether a password is set but not what it is, so a request can be printed without
// revealing it.
std::string ShareCreate::String() const {
  return "ShareCreate{item " + ItemID + ", kind " + Kind + ", password " +
         (Password ? "true" : "false") + "}";
}

// Goes through String, so streaming a request, as a test failure message may do, keeps the
// password out as well.
std::ostream& operator<<(std::ostream& out, const ShareCreate& create) {
  return out << create.String();
}

base::Error FromJSON(const base::Json& j, Item& out) {
  base::JsonReader r(j, "item");
  r.Get("id", out.ID).Get("parent_id", out.ParentID).Get("name", out.Name).Get("path", out.Path);
  r.Get("kind", out.Kind).Get("size", out.Size).Get("modified_at", out.ModifiedAt);
  r.Get("shared", out.Shared).Get("share_id", out.ShareID).Get("permission", out.Permission);
  return r.Err();
}

base::Error FromJSON(const base::Json& j, ItemPage& out) {
  base::JsonReader r(j, "item page");
  GetOptionalList(r, "items", out.Items);
  GetOptional(r, "next_cursor", out.NextCursor);
  return r.Err();
}

base::Error FromJSON(const base::Json& j, SearchIndex& out) {
  base::JsonReader r(j, "search index");
  r.Get("state", out.State).Get("complete", out.Complete);
  r.Get("folders_indexed", out.FoldersIndexed).Get("folders_pending", out.FoldersPending);
  // An index that has no update time yet sends null or nothing, and UpdatedAt then stays unset
  // instead of holding a zero time.
  GetOptional(r, "updated_at", out.UpdatedAt);
  return r.Err();
}

base::Error FromJSON(const base::Json& j, SearchPage& out) {
  base::JsonReader r(j, "search page");
  GetOptionalList(r, "items", out.Items);
  GetOptional(r, "next_cursor", out.NextCursor);
  r.Get("index", out.Index, Decode<SearchIndex>());
  return r.Err();
}

base::Error FromJSON(const base::Json& j, Share& out) {
  base::JsonReader r(j, "share");
  r.Get("id", out.ID).Get("kind", out.Kind).Get("status", out.Status);
  r.Get("item_id", out.ItemID);
  // The item is built in a local and moved in only while the reader has no error, so a failed read
  // never leaves the share with a half-filled item.
  if (r.Has("item")) {
    apiv2::Item item;
    r.Get("item", item, Decode<apiv2::Item>());
    if (!r.Err()) out.Item = std::move(item);
  }
  r.Get("url", out.URL).Get("permission", out.Permission);
  r.Get("allow_download", out.AllowDownload).Get("has_password", out.HasPassword);
  GetOptional(r, "expires_at", out.ExpiresAt);
  // Null leaves the limit unset, while 0 sets it to zero, matching the way ToJSON writes the two.
  GetOptional(r, "max_downloads", out.MaxDownloads);
  r.Get("downloads", out.Downloads).Get("views", out.Views);
  r.Get("recipient_email", out.RecipientEmail).Get("created_at", out.CreatedAt);
  return r.Err();
}

}  // namespace davevizida::apiv2
