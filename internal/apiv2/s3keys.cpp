/*
 * Turns S3 key records into display texts, checks the name and expiry a user types, and calls the
 * account service to list, create, change and revoke keys. A call sends a JSON body through Do and
 * gets back a record, and the ToJSON and FromJSON functions at the end map those records to and
 * from their wire form. The endpoint methods do not run ValidateS3KeyName or S3ExpiryFor
 * themselves, so a caller that wants those checks runs them first. A new key's secret travels in a
 * SecretText, which wipes its bytes at each hand-over, and errors of the calls become user text in
 * S3KeyErrorText.
 */
#include "internal/apiv2/s3keys.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "internal/apiv2/errors.h"
#include "internal/apiv2/record_json.h"
#include "internal/apiv2/session.h"
#include "internal/base/context.h"
#include "internal/base/text.h"

namespace davevizida::apiv2 {

using namespace record_json;

namespace {

// Counted in characters (runes), not bytes, after the spaces around the name are trimmed.
constexpr size_t kMaxKeyName = 64;
constexpr int kMaxKeyYears = 5;

// "7 Mar 2026" in the computer's zone, English whatever the locale.
std::string ShortDate(const base::Time& t) {
  // The layout is itself a sample date: "2" is the day without a leading zero, "Jan" the short
  // month, "2006" the full year.
  return t.Local().Format("2 Jan 2006");
}

// True for the control characters 0 to 31, for DEL (127) and for 128 to 159.
bool ControlRune(char32_t r) {
  return r <= 31 || (r >= 127 && r <= 159);
}

// YYYY-MM-DD with exactly those digits, a real day of that month, at its
// midnight in the offset given (in the local zone when local is set).
std::optional<base::Time> ReadDay(std::string_view s, int offset, bool local) {
  // The length is tested first, which makes the fixed positions read here and below valid.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  // std::stoi would accept a sign or leading spaces and throw on letters, so each of the eight
  // positions must be a digit before it runs.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  int year = std::stoi(std::string(s.substr(0, 4)));
  int month = std::stoi(std::string(s.substr(5, 2)));
  int day = std::stoi(std::string(s.substr(8, 2)));
  // The offset is the caller's, which may not be the one in force on that day. Asked in January at
  // +01:00 for a July day, in a zone with summer time, t starts as midnight at +01:00 and is then
  // built again at +02:00.
  base::Time t = base::Time::Date(year, month, day, 0, 0, 0, 0, offset);
  // A time read in the local zone keeps to it: that day's midnight may lie
  // on the other side of a change of summer time.
  if (local && t.Local().Offset() != offset)
    t = base::Time::Date(year, month, day, 0, 0, 0, 0, t.Local().Offset());
  // Date carries 30 February into March: such a day does not exist.
  if (t.Year() != year || t.Month() != month || t.Day() != day) return std::nullopt;
  // Months 00 and 13 and day 00 fail the same comparison, since a real time does not report such
  // values.
  return t;
}

}  // namespace

// Secrets ------------------------------------------------------------------------

// A moved std::string may leave a short text's bytes behind in its own
// buffer, so the bytes are copied and the source wiped instead.
SecretText::SecretText(std::string&& text) : text_(text) {
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
  // again. It must follow the copy into text_, which the initializer list has already made.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

// Starts from an empty text through the default constructor, because the assignment it hands over
// to clears text_ first.
SecretText::SecretText(SecretText&& other) noexcept : SecretText() {
  *this = std::move(other);
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  // Without this test, assigning an object to itself would wipe the text before it could be
  // copied.
  if (this != &other) {
    // Wiping comes before the copy: a shorter new text would otherwise overwrite only the start of
    // the old one and leave its tail in the buffer.
    Clear();
    text_ = other.text_;
    other.Clear();
  }
  return *this;
}

void SecretText::Clear() {
  // The wipe needs the length, so it comes before clear(), which only resets that length and
  // leaves the bytes in place. A second call finds an empty text and does nothing.
  if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
  text_.clear();
}

std::string NewS3Key::String() const {
  return fmt::format("S3 key {} ({}, secret hidden)", base::Quote(Name), AccessKeyID);
}

// With key "s3" the fields are "s3.id" and "s3.access_key_id"; the name and the secret stay out.
std::vector<logging::Field> NewS3Key::LogFields(std::string_view key) const {
  return {{std::string(key) + ".id", ID}, {std::string(key) + ".access_key_id", AccessKeyID}};
}

// Goes through String, so streaming a key shows the same text without the secret.
std::ostream& operator<<(std::ostream& out, const NewS3Key& key) {
  return out << key.String();
}

// Texts --------------------------------------------------------------------------

std::string S3Connection::AddressingText() const {
  return Addressing.empty() || Addressing == "path" ? "Path-style" : Addressing;
}

// The status picks which date is shown, and a status not handled here is returned as it is.
std::string S3Key::StatusText() const {
  if (Status == "active") return ExpiresAt ? "Expires " + ShortDate(*ExpiresAt) : "Never expires";
  if (Status == "expired") {
    // The planned expiry wins over the time of revocation; RevokedAt only stands in when no expiry
    // is recorded.
    if (ExpiresAt) return "Expired " + ShortDate(*ExpiresAt);
    if (RevokedAt) return "Expired " + ShortDate(*RevokedAt);
    return "Expired";
  }
  if (Status == "revoked") {
    std::string text = "Revoked";
    if (RevokedAt) text += " " + ShortDate(*RevokedAt);
    // A missing or unknown reason adds nothing. With "create_failed" and 7 March 2026 the text is
    // "Revoked 7 Mar 2026 (not created)".
    std::string reason = RevokeReason.value_or("");
    if (reason == "create_failed") text += " (not created)";
    if (reason == "account_closed") text += " (account closed)";
    if (reason == "account_deleted") text += " (account deleted)";
    return text;
  }
  return Status;
}

std::string S3KeyList::CountText() const {
  // Tests whether a limit is present, not its value: a limit of 0 gives "0 of 0 active keys". The
  // noun follows the limit here, as in "1 of 5 active keys", and the count when there is no limit.
  if (Limit)
    return fmt::format("{} of {} active {}", ActiveCount, *Limit, *Limit == 1 ? "key" : "keys");
  return fmt::format("{} active {}", ActiveCount, ActiveCount == 1 ? "key" : "keys");
}

std::vector<std::string> S3KeyList::HelpLines() const {
  std::vector<std::string> lines(s3HelpLines.begin(), s3HelpLines.end());
  if (RestrictedAvailable) {
    // The first line says that each key reaches everything, which stops being true once restricted
    // keys exist. It is replaced by position, so it must stay first in s3HelpLines.
    lines[0] =
        "A normal key reaches all of your Nimbo storage, read and write. Advanced has keys that "
        "reach less.";
  }
  return lines;
}

base::Json utcOrNil(const std::optional<base::Time>& t) {
  if (!t) return nullptr;
  // The "Z" claims UTC, so the conversion has to come before formatting: 07:00 at +01:00 is
  // written as 06:00:00Z.
  return t->UTC().Format("2006-01-02T15:04:05Z");
}

base::Error ValidateS3KeyName(std::string_view name) {
  // CreateS3Key and RenameS3Key trim the name in the same way, so what is measured here is what
  // they send.
  std::string_view n = base::TrimSpace(name);
  if (n.empty()) return MakeInvalidInput("Give the key a name, such as the app that will use it.");
  // The encoding is checked before the loop below decodes it. The limit allows 64 two-byte
  // letters, although they take 128 bytes.
  if (!base::ValidUTF8(n) || base::RuneCount(n) > kMaxKeyName)
    return MakeInvalidInput(fmt::format("Key names can be at most {} characters.", kMaxKeyName));
  // Steps by whole characters, because single bytes would mislead: "À" is stored as 195 and 128,
  // and 128 alone would look like a control character.
  for (size_t i = 0; i < n.size();) {
    size_t width = 1;
    if (ControlRune(base::DecodeRune(n, i, &width)))
      return MakeInvalidInput("Key names can't contain control characters.");
    i += width;
  }
  return {};
}

// Choices are matched by their position in expiryChoices, so reordering that array changes what
// each branch means.
base::Result<std::optional<base::Time>> S3ExpiryFor(std::string_view choice,
                                                    std::string_view custom,
                                                    const base::Time& now) {
  // An empty optional inside a successful result means no expiry; a failure is a separate outcome.
  if (choice.empty() || choice == expiryChoices[0]) return std::optional<base::Time>();
  if (choice == expiryChoices[1]) return std::optional(now.AddDate(0, 0, 30));
  if (choice == expiryChoices[2]) return std::optional(now.AddDate(0, 0, 90));
  if (choice == expiryChoices[3]) return std::optional(now.AddDate(1, 0, 0));
  if (choice != expiryChoices[4])
    return base::Fail(MakeInvalidInput("Choose when the key expires."));
  // The local flag is set only when now carries the computer's current offset. A now in UTC on a
  // computer at +02:00 therefore gives midnight UTC, with no summer time correction.
  std::optional<base::Time> day =
      ReadDay(base::TrimSpace(custom), now.Offset(), now.Local().Offset() == now.Offset());
  if (!day) {
    // The sample lies six months ahead, so it is a date the checks below would accept: on 10 March
    // 2026 it reads 2026-09-10.
    return base::Fail(MakeInvalidInput("Enter the date as YYYY-MM-DD, for example " +
                                       now.AddDate(0, 6, 0).Format("2006-01-02") + "."));
  }
  // The day stands for its midnight, which for today is already past or is now itself, so tomorrow
  // is the earliest date accepted.
  if (!day->After(now)) return base::Fail(MakeInvalidInput("Choose a date after today."));
  // Compared with the exact moment five years on. At 15:00 on 10 March 2026, 2031-03-10 passes and
  // 2031-03-11 is refused.
  if (day->After(now.AddDate(kMaxKeyYears, 0, 0))) {
    return base::Fail(MakeInvalidInput(
        fmt::format("A key can last at most {} years. Choose an earlier date.", kMaxKeyYears)));
  }
  return day;
}

// A set expiry maps to the custom date even if it was picked as "30 days", since only the time is
// known here. The time of day is dropped, so passing the pair to S3ExpiryFor yields a midnight.
std::pair<std::string, std::string> S3ExpiryChoiceOf(const std::optional<base::Time>& t) {
  if (!t) return {std::string(expiryChoices[0]), ""};
  return {std::string(expiryChoices[4]), t->Local().Format("2006-01-02")};
}

// The order of the tests matters, because one error can wrap several others and the first match
// decides the text.
std::string S3KeyErrorText(const base::Error& err) {
  if (!err) return "";
  // Tested ahead of the codes below: wrongPassword also wraps the service's "invalid_credentials"
  // problem, which would otherwise choose the text.
  if (base::Is(err, ErrWrongPassword))
    return "That password isn't right. Enter the password you use to sign in to Nimbo.";
  if (base::Is(err, ErrNeedsTerminal) || base::Is(err, ErrNotSignedIn)) return err.Text();
  if (base::Is(err, base::ErrDeadlineExceeded))
    return "Nimbo took too long to answer. Check your internet connection and try again.";
  const Problem* p = base::As<Problem>(err);
  // An Unreachable may carry a Problem as well; that means there is something more exact to say
  // than that the connection failed.
  if (base::As<Unreachable>(err) != nullptr) {
    if (p != nullptr && !p->Detail.empty()) return p->Detail;
    if (p != nullptr) return "S3 keys can't be changed right now. Try again in a moment.";
    return "Nimbo can't be reached right now. Check your internet connection and try again.";
  }
  if (p == nullptr) return err.Text();
  if (p->Code == "forbidden")
    return !p->Detail.empty() ? p->Detail : "This account can't make S3 keys.";
  if (p->Code == "not_found") return "That key no longer exists.";
  if (p->Code == "rate_limited") return "Too many attempts. Wait a few minutes and try again.";
  if (p->Code == "s3_key_limit") {
    // Final dots are removed because the sentence added below begins with one: "Limit reached."
    // becomes "Limit reached. Revoke a key...", not "Limit reached.. Revoke a key...".
    std::string text = !p->Detail.empty() ? p->Detail : "Your plan's S3 keys are all in use.";
    while (!text.empty() && text.back() == '.') text.pop_back();
    return text + ". Revoke a key you no longer use, or upgrade your plan for more.";
  }
  if (p->Code == "session_revoked" || p->Code == "invalid_credentials") return p->Text();
  return !p->Detail.empty() ? p->Detail : p->Text();
}

// Endpoints -------------------------------------------------------------------------

base::Result<S3KeyList> Session::S3Keys(const base::Context& ctx) {
  S3KeyList out;
  // The answer is decoded into out during the call; on failure the list is dropped and only the
  // error is returned.
  if (base::Error err = Do(ctx, "GET", "/account/s3-keys", std::nullopt, Into(out)))
    return base::Fail(err);
  return out;
}

base::Result<int64_t> Session::RevokeAllS3Keys(const base::Context& ctx) {
  int64_t revoked = 0;
  // Writes to revoked by reference, so that variable has to outlive the call that runs the
  // decoder.
  Decoder decode = [&revoked](const base::Json& j) {
    base::JsonReader r(j, "revoked keys");
    r.Get("revoked", revoked);
    return r.Err();
  };
  if (base::Error err = Do(ctx, "DELETE", "/account/s3-keys", std::nullopt, decode))
    return base::Fail(err);
  return revoked;
}

base::Error wrongPassword(const base::Error& refused) {
  return base::Errorf({ErrWrongPassword, refused},
                      fmt::format("{}: {}", ErrWrongPassword.Text(), refused.Text()));
}

// Returns a key and an error side by side, so a caller must look at the error before using the
// key.
base::WithError<NewS3Key> Session::createS3Key(const base::Context& ctx, std::string_view path,
                                               const base::Json& body) {
  // A sign-in that fails is reported before the typed password travels.
  if (base::Result<std::string> tok = token(ctx); !tok) return {NewS3Key(), tok.error()};
  NewS3Key key;
  base::Error err = Do(ctx, "POST", path, body, Into(key));
  // The sign-in was already checked above, so this code is taken to mean the typed password and is
  // reported as ErrWrongPassword.
  if (IsCode(err, "invalid_credentials")) {
    return {NewS3Key(), wrongPassword(err)};
  }
  if (err) return {std::move(key), err};
  // The secret is answered only once, so a key without it or without its access key ID is of no
  // use and counts as a failed call.
  if (key.AccessKeyID.empty() || key.SecretAccessKey.empty()) {
    return {NewS3Key(), MakeUnreachable(base::New("the new key came back incomplete"), kStartPage)};
  }
  return {std::move(key), {}};
}

base::WithError<NewS3Key> Session::CreateS3Key(const base::Context& ctx, std::string_view name,
                                               const std::optional<base::Time>& expires,
                                               std::string_view password) {
  base::Json body = base::Json::object();
  body["name"] = std::string(base::TrimSpace(name));
  // Without an expiry the member is still sent, as an explicit null.
  body["expires_at"] = utcOrNil(expires);
  body["password"] = std::string(password);
  return createS3Key(ctx, "/account/s3-keys", body);
}

base::Result<S3Key> Session::RenameS3Key(const base::Context& ctx, std::string_view id,
                                         std::string_view name) {
  if (UnusableID(id)) return base::Fail(MakeInvalidInput("Give the ID of the S3 key."));
  S3Key key;
  // Only the name is sent; SetS3KeyExpiry patches the same path with only the expiry, so neither
  // call sends a value for the other's member.
  base::Json body = {{"name", std::string(base::TrimSpace(name))}};
  // Escaping keeps a slash or question mark in the ID from changing which path is addressed.
  if (base::Error err =
          Do(ctx, "PATCH", "/account/s3-keys/" + base::PathEscape(id), body, Into(key)))
    return base::Fail(err);
  return key;
}

base::Result<S3Key> Session::SetS3KeyExpiry(const base::Context& ctx, std::string_view id,
                                            const std::optional<base::Time>& expires) {
  if (UnusableID(id)) return base::Fail(MakeInvalidInput("Give the ID of the S3 key."));
  S3Key key;
  // Passing no time sends null, the form in which key records express that a key does not expire.
  base::Json body = {{"expires_at", utcOrNil(expires)}};
  if (base::Error err =
          Do(ctx, "PATCH", "/account/s3-keys/" + base::PathEscape(id), body, Into(key)))
    return base::Fail(err);
  return key;
}

base::Error Session::RevokeS3Key(const base::Context& ctx, std::string_view id) {
  // Without its ID segment this would be the path that RevokeAllS3Keys deletes, so the ID is
  // checked before a request goes out.
  if (UnusableID(id)) return MakeInvalidInput("Give the ID of the S3 key.");
  return Do(ctx, "DELETE", "/account/s3-keys/" + base::PathEscape(id));
}

// Finds the address in the list of signed-in devices, as the last IP of the entry marked current.
// If no entry is marked, the result is an empty string and not an error.
base::Result<std::string> Session::CurrentAddress(const base::Context& ctx) {
  base::Result<std::vector<SignedInDevice>> devices = Sessions(ctx);
  if (!devices) return base::Fail(devices.error());
  for (const SignedInDevice& d : *devices)
    if (d.Current) return d.LastIP;
  return std::string();
}

// JSON -------------------------------------------------------------------------------

base::Json ToJSON(const S3Connection& c) {
  base::Json j = base::Json::object();
  j["endpoint"] = c.Endpoint;
  j["region"] = c.Region;
  j["bucket"] = c.Bucket;
  j["addressing"] = c.Addressing;
  return j;
}

base::Json ToJSON(const S3KeyAccess& a) {
  base::Json j = base::Json::object();
  j["allow"] = a.Allow;
  j["prefixes"] = a.Prefixes;
  j["source_ips"] = a.SourceIPs;
  j["status"] = a.Status;
  return j;
}

namespace {

// The members of S3Key, which NewS3Key shares at the same level.
base::Result<base::Json> KeyMembers(const S3Key& k) {
  Writer w;
  base::Json j = base::Json::object();
  j["id"] = k.ID;
  j["name"] = k.Name;
  j["access_key_id"] = k.AccessKeyID;
  j["status"] = k.Status;
  j["created_at"] = w.Time(k.CreatedAt);
  j["expires_at"] = w.Time(k.ExpiresAt);
  j["revoked_at"] = w.Time(k.RevokedAt);
  j["revoke_reason"] = OptionalText(k.RevokeReason);
  // Left out for a key without limits. A key whose limits are empty lists still gets the member,
  // so the two stay distinct.
  if (k.Access) j["access"] = ToJSON(*k.Access);
  return w.Done(std::move(j));
}

// Reads on without stopping at a failure and asks the reader for its error at the end. The reader
// belongs to the caller, which lets NewS3Key read its further members from the same object.
base::Error ReadKeyMembers(base::JsonReader& r, S3Key& out) {
  r.Get("id", out.ID).Get("name", out.Name).Get("access_key_id", out.AccessKeyID);
  r.Get("status", out.Status).Get("created_at", out.CreatedAt);
  GetOptional(r, "expires_at", out.ExpiresAt);
  GetOptional(r, "revoked_at", out.RevokedAt);
  GetOptional(r, "revoke_reason", out.RevokeReason);
  if (r.Has("access")) {
    // Decoded into a local first, so that out.Access is not set from a record that failed to read;
    // a key with Access set counts as restricted.
    S3KeyAccess access;
    r.Get("access", access, [](const base::Json& v, S3KeyAccess& a) { return FromJSON(v, a); });
    if (!r.Err()) out.Access = std::move(access);
  }
  return r.Err();
}

}  // namespace

base::Result<base::Json> ToJSON(const S3Key& k) {
  return KeyMembers(k);
}

base::Result<base::Json> ToJSON(const NewS3Key& k) {
  base::Result<base::Json> j = KeyMembers(k);
  // Adds the connection to the shared members and nothing for SecretAccessKey, which is how the
  // secret stays out of this form.
  if (j) (*j)["connection"] = ToJSON(k.Connection);
  return j;
}

base::Result<base::Json> ToJSON(const S3KeyList& l) {
  Writer w;
  base::Json keys = base::Json::array();
  for (const S3Key& k : l.Keys) keys.push_back(w.Take(ToJSON(k)));
  base::Json j = base::Json::object();
  j["keys"] = std::move(keys);
  // A plan without a limit is written as null, which differs from a limit of 0.
  j["limit"] = l.Limit ? base::Json(*l.Limit) : base::Json(nullptr);
  j["active_count"] = l.ActiveCount;
  j["connection"] = ToJSON(l.Connection);
  j["restricted_available"] = l.RestrictedAvailable;
  return w.Done(std::move(j));
}

base::Error FromJSON(const base::Json& j, S3Connection& out) {
  base::JsonReader r(j, "S3 connection");
  r.Get("endpoint", out.Endpoint).Get("region", out.Region).Get("bucket", out.Bucket);
  r.Get("addressing", out.Addressing);
  return r.Err();
}

base::Error FromJSON(const base::Json& j, S3KeyAccess& out) {
  base::JsonReader r(j, "S3 key access");
  r.Get("allow", out.Allow).Get("prefixes", out.Prefixes).Get("source_ips", out.SourceIPs);
  r.Get("status", out.Status);
  return r.Err();
}

base::Error FromJSON(const base::Json& j, S3Key& out) {
  base::JsonReader r(j, "S3 key");
  return ReadKeyMembers(r, out);
}

base::Error FromJSON(const base::Json& j, NewS3Key& out) {
  base::JsonReader r(j, "new S3 key");
  // A record whose shared members fail is given up here, before its secret is read into memory of
  // its own.
  if (base::Error err = ReadKeyMembers(r, out)) return err;
  std::string secret;
  r.Get("secret_access_key", secret);
  // Building the SecretText wipes the plain string, and assigning it wipes the temporary, which
  // leaves out as the holder of the secret among these objects.
  out.SecretAccessKey = SecretText(std::move(secret));
  r.Get("connection", out.Connection,
        [](const base::Json& v, S3Connection& c) { return FromJSON(v, c); });
  return r.Err();
}

base::Error FromJSON(const base::Json& j, S3KeyList& out) {
  base::JsonReader r(j, "S3 keys");
  // The type of the lambda's second parameter selects the FromJSON overload for a single key.
  r.GetList("keys", out.Keys, [](const base::Json& v, S3Key& k) { return FromJSON(v, k); });
  GetOptional(r, "limit", out.Limit);
  r.Get("active_count", out.ActiveCount);
  r.Get("connection", out.Connection,
        [](const base::Json& v, S3Connection& c) { return FromJSON(v, c); });
  r.Get("restricted_available", out.RestrictedAvailable);
  return r.Err();
}

}  // namespace davevizida::apiv2
