// S3 access keys: the key records and the list answer, the checks of a key's
// name and expiry, the texts of the keys page, and the one text for every
// error of the key calls. The endpoints are Session's (session.h); the
// limits of restricted keys and their form are in s3access.h.
//
// A new key's secret is answered once and lives only in the NewS3Key the
// create call returns: it is never copied silently, never part of a text,
// log or JSON form, and wiped from memory by Clear and on destruction.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/logging/logger.h"

namespace davevizida::apiv2 {

struct S3Connection {
  std::string Endpoint;    // "endpoint": the S3 endpoint address
  std::string Region;      // "region"
  std::string Bucket;      // "bucket"
  std::string Addressing;  // "addressing": "path" or empty is path-style

  // "Path-style" for "path" or nothing, else the style as it is.
  std::string AddressingText() const;
};

// A key's limits as the service answers them; a missing or null list reads
// as an empty one.
struct S3KeyAccess {
  std::vector<std::string> Allow;      // "allow": actions
  std::vector<std::string> Prefixes;   // "prefixes": one empty prefix is everywhere
  std::vector<std::string> SourceIPs;  // "source_ips"
  std::string Status;                  // "status": "pending" while a change applies
};

struct S3Key {
  std::string ID;                           // "id": the service's key ID
  std::string Name;                         // "name"
  std::string AccessKeyID;                  // "access_key_id"
  std::string Status;                       // "status": "active", "expired", "revoked", ...
  base::Time CreatedAt;                     // "created_at"
  std::optional<base::Time> ExpiresAt;      // "expires_at": none never expires
  std::optional<base::Time> RevokedAt;      // "revoked_at"
  std::optional<std::string> RevokeReason;  // "revoke_reason"
  std::optional<S3KeyAccess> Access;        // "access": restricted keys only

  bool Active() const { return Status == "active"; }
  // "Never expires", "Expires 7 Mar 2026", "Revoked 7 Mar 2026 (account
  // closed)", ...; dates in the local zone.
  std::string StatusText() const;
  // A key with limits.
  bool Restricted() const { return Access.has_value(); }
  // The limits in one line (s3access.cpp); empty without limits.
  std::string AccessText() const;
  // What to say once a change of the limits was saved (s3access.cpp).
  std::string AccessSavedText() const;
};

// Text that is wiped from memory when it is cleared, replaced or destroyed.
// It moves but never copies, so that no copy is left behind unseen.
class SecretText {
 public:
  SecretText() = default;
  // Takes the text over and wipes the caller's copy.
  explicit SecretText(std::string&& text);
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { Clear(); }

  std::string_view View() const { return text_; }
  bool empty() const { return text_.empty(); }
  void Clear();

 private:
  std::string text_;
};

// A key just created: the key, its one-time secret and how to connect.
class NewS3Key : public S3Key {
 public:
  NewS3Key() = default;
  NewS3Key(NewS3Key&&) = default;
  NewS3Key& operator=(NewS3Key&&) = default;

  SecretText SecretAccessKey;  // "secret_access_key"
  S3Connection Connection;     // "connection"

  // "S3 key \"<name>\" (<access key ID>, secret hidden)".
  std::string String() const;
  // The key in a log record: "<key>.id" and "<key>.access_key_id".
  std::vector<logging::Field> LogFields(std::string_view key) const;
  // Wipes the secret (once the user has seen it).
  void Clear() { SecretAccessKey.Clear(); }
};
std::ostream& operator<<(std::ostream& out, const NewS3Key& key);

struct S3KeyList {
  std::vector<S3Key> Keys;           // "keys"
  std::optional<int64_t> Limit;      // "limit": active keys the plan allows; none is no limit
  int64_t ActiveCount = 0;           // "active_count"
  S3Connection Connection;           // "connection"
  bool RestrictedAvailable = false;  // "restricted_available"

  bool AtLimit() const { return Limit && ActiveCount >= *Limit; }
  // "2 of 5 active keys", "1 active key".
  std::string CountText() const;
  // The keys page's help lines.
  std::vector<std::string> HelpLines() const;
};

// The typed password was not accepted; wrapped together with the service's
// "invalid_credentials" problem.
inline const base::Error ErrWrongPassword = base::New("wrong password");

// The error of a refused typed password: "wrong password: <problem>",
// wrapping both ErrWrongPassword and the service's problem.
base::Error wrongPassword(const base::Error& refused);

// The expiry choices offered, in order.
inline constexpr std::array<std::string_view, 5> expiryChoices = {"Never", "30 days", "90 days",
                                                                  "1 year", "Custom date\u2026"};

inline constexpr std::array<std::string_view, 4> s3HelpLines = {
    "Each key reaches all of your Nimbo storage, read and write.",
    "Make one key per app, so you can revoke one without touching the others.",
    "If a key leaks, revoke it at once.",
    "S3 apps must use path-style addressing.",
};

// JSON null without a time, else the time in UTC in whole seconds with "Z".
base::Json utcOrNil(const std::optional<base::Time>& t);
// Nothing, or an InvalidInput saying what is wrong with the name.
base::Error ValidateS3KeyName(std::string_view name);
// The expiry of a choice of expiryChoices ("" is "Never"); the custom date
// is YYYY-MM-DD, midnight in now's zone, after today and at most five years
// ahead. Failures are InvalidInputs.
base::Result<std::optional<base::Time>> S3ExpiryFor(std::string_view choice,
                                                    std::string_view custom, const base::Time& now);
// The choice and date that stand for an expiry: ("Never", "") or
// ("Custom date…", YYYY-MM-DD in the local zone).
std::pair<std::string, std::string> S3ExpiryChoiceOf(const std::optional<base::Time>& t);
// The user's text for an error of any S3 key call; empty for none.
std::string S3KeyErrorText(const base::Error& err);

base::Result<base::Json> ToJSON(const S3Key& k);
base::Json ToJSON(const S3Connection& c);
base::Json ToJSON(const S3KeyAccess& a);
// Leaves the secret out: this form may be logged or printed.
base::Result<base::Json> ToJSON(const NewS3Key& k);
base::Result<base::Json> ToJSON(const S3KeyList& l);

base::Error FromJSON(const base::Json& j, S3Connection& out);
base::Error FromJSON(const base::Json& j, S3KeyAccess& out);
base::Error FromJSON(const base::Json& j, S3Key& out);
base::Error FromJSON(const base::Json& j, NewS3Key& out);
base::Error FromJSON(const base::Json& j, S3KeyList& out);

}  // namespace davevizida::apiv2
