// The fake's S3 key routes: a key list per account with a plan limit, the
// typed password checked on every create and every change of limits, and
// limits that can stay "pending" for a while.
#include <algorithm>
#include <string>

#include "internal/testkit/account/fake_service.h"

namespace davevizida::testkit::account {
namespace {

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Keeps the key in the answer with a null value, so a client can rely on it being there.
Json NullOr(const std::optional<std::string>& s) {
  return s ? Json(*s) : Json(nullptr);
}

Reply BadBody(const std::string& detail) {
  return Reply::Problem(400, "invalid_request", "The request could not be read", detail);
}

Reply WrongPassword() {
  return Reply::Problem(401, "invalid_credentials", "Wrong password", "The password is not right.",
                        "Enter the password you sign in with.");
}

// Counts by status alone. The expiry time plays no part, so a key holds its place under the plan
// limit until it is revoked.
int64_t ActiveCount(const Account& a) {
  return std::count_if(a.s3Keys.begin(), a.s3Keys.end(),
                       [](const S3KeyRecord& k) { return k.status == "active"; });
}

Json Connection() {
  return {{"endpoint", "https://s3.nimbo.test"},
          {"region", "eu-1"},
          {"bucket", "ana"},
          {"addressing", "path"}};
}

// A list of texts, or null when the key is missing or null; false for
// anything else.
bool TextList(const Json& body, const char* key, Json& out) {
  // Null and an empty list stay apart: a missing "allow" gives null, [] gives []. A list such as
  // ["a", 1] is refused and leaves out untouched. The contains() test must come first, since
  // operator[] on a const Json needs the key to exist.
  if (!body.contains(key) || body[key].is_null()) {
    out = nullptr;
    return true;
  }
  if (!body[key].is_array()) return false;
  for (const Json& v : body[key])
    if (!v.is_string()) return false;
  out = body[key];
  return true;
}

// "expires_at": null, or a UTC time in whole seconds ("2026-03-07T12:30:00Z").
bool Expiry(const Json& body, std::optional<std::string>& out) {
  // A missing key is refused, so a create must say null to get a key without expiry. The route
  // that changes a key calls this only when "expires_at" was sent.
  if (!body.contains("expires_at")) return false;
  const Json& v = body["expires_at"];
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return false;
  std::string t = v.get<std::string>();
  // A check of the shape: 10 characters of date, the T, 8 of time and the Z make 20, so a fraction
  // of a second or an offset like "+01:00" fails. On refusal out keeps its old value.
  if (t.size() != 20 || t[10] != 'T' || t.back() != 'Z') return false;
  out = t;
  return true;
}

}  // namespace

std::string FakeService::AddS3Key(const std::string& email, S3KeyRecord key) {
  std::lock_guard lock(mu_);
  Account* a = AccountByEmail(email);
  if (a == nullptr) return "";
  // Seeding skips the password check and the plan limit, so a test can start with more active keys
  // than the plan allows. Apart from a missing ID, nothing is filled in.
  if (key.id.empty()) key.id = NewToken("key_");
  a->s3Keys.push_back(key);
  return key.id;
}

std::vector<S3KeyRecord> FakeService::S3Keys(const std::string& email) const {
  std::lock_guard lock(mu_);
  auto it = accounts_.find(Lower(email));
  return it == accounts_.end() ? std::vector<S3KeyRecord>{} : it->second.s3Keys;
}

// The secret is left out here, so lists and changes do not show it; the create route adds it to
// its own answer. "access" appears only when limits have been set on the key.
Json FakeService::S3KeyJSON(const S3KeyRecord& k) const {
  Json j = Json::object();
  j["id"] = k.id;
  j["name"] = k.name;
  j["access_key_id"] = k.accessKeyID;
  j["status"] = k.status;
  j["created_at"] = k.createdAt;
  j["expires_at"] = NullOr(k.expiresAt);
  j["revoked_at"] = NullOr(k.revokedAt);
  j["revoke_reason"] = NullOr(k.revokeReason);
  if (!k.access.is_null()) j["access"] = k.access;
  return j;
}

void FakeService::AddS3Routes() {
  RouteSignedIn("GET", "/account/s3-keys", [this](const Call&, Account& a) {
    Json keys = Json::array();
    for (const S3KeyRecord& k : a.s3Keys) keys.push_back(S3KeyJSON(k));
    // A null "limit" means that there is none: the create route then skips its count.
    return Reply::JSON(200, {{"keys", keys},
                             {"limit", a.s3KeyLimit ? Json(*a.s3KeyLimit) : Json(nullptr)},
                             {"active_count", ActiveCount(a)},
                             {"connection", Connection()},
                             {"restricted_available", a.restrictedKeys}});
  });

  RouteSignedIn("DELETE", "/account/s3-keys", [](const Call&, Account& a) {
    int64_t revoked = 0;
    for (S3KeyRecord& k : a.s3Keys) {
      // Keys already revoked are passed over, so their first "revoked_at" stays and the number
      // returned is what this call changed. The fixed time keeps answers the same from run to run.
      if (k.status != "active") continue;
      k.status = "revoked";
      k.revokedAt = "2026-03-07T12:00:00Z";
      ++revoked;
    }
    return Reply::JSON(200, {{"revoked", revoked}});
  });

  // Both kinds of create: the ordinary one and, with "access", the
  // restricted one.
  auto create = [this](bool restricted) {
    // The inner handler captures this and the flag by value, because it is stored in the route
    // table and outlives both this function and the outer lambda.
    return [this, restricted](const Call& c, Account& a) {
      Json b = c.JSON();
      if (!b.is_object()) return BadBody("The body must be a JSON object.");
      // The password is checked before the rest of the body, so a wrong one gets a 401 even when
      // the name or the expiry is bad as well.
      if (!b.contains("password") || !b["password"].is_string() ||
          b["password"].get<std::string>() != a.password)
        return WrongPassword();
      S3KeyRecord k;
      if (!b.contains("name") || !b["name"].is_string() || b["name"].get<std::string>().empty())
        return BadBody("Give the key a name.");
      k.name = b["name"].get<std::string>();
      if (!Expiry(b, k.expiresAt)) return BadBody("\"expires_at\" must be null or a UTC time.");
      if (restricted) {
        // The plan is checked before the "access" object, so an account without restricted keys
        // gets the 403 whatever limits it sent.
        if (!a.restrictedKeys)
          return Reply::Problem(403, "forbidden", "Not on this plan",
                                "Restricted keys need a bigger plan.");
        const Json access = b.contains("access") ? b["access"] : Json();
        Json allow, prefixes, sources;
        if (!access.is_object() || !TextList(access, "allow", allow) ||
            !TextList(access, "prefixes", prefixes) || !TextList(access, "source_ips", sources))
          return BadBody("\"access\" must hold lists of texts.");
        k.access = {{"allow", allow}, {"prefixes", prefixes}, {"source_ips", sources}};
        // The status is fixed when the limits are stored. Changing the account's pending flag
        // later does not alter this key; a test has to set the limits again or edit the record.
        k.access["status"] = a.s3AccessPending ? "pending" : "active";
      }
      // Revoked keys do not count. With a limit of 2 and two active keys, 2 >= 2 refuses the
      // third; after one is revoked, 1 >= 2 is false and the create goes through.
      if (a.s3KeyLimit && ActiveCount(a) >= *a.s3KeyLimit) {
        return Reply::Problem(
            403, "s3_key_limit", "All keys in use",
            "Your plan allows " + std::to_string(*a.s3KeyLimit) + " active keys...");
      }
      k.id = NewToken("key_");
      // A token without prefix is 32 hex digits, so the access key ID is 5 + 15 = 20 characters
      // long and the secret 32 + 8 = 40.
      k.accessKeyID = "NIMBO" + NewToken("").substr(0, 15);
      k.secret = NewToken("") + NewToken("").substr(0, 8);
      a.s3Keys.push_back(k);
      Json j = S3KeyJSON(k);
      // Sent in this answer alone; a client that loses it cannot read it again over the API. The
      // record keeps it, so a test can compare through S3Keys().
      j["secret_access_key"] = k.secret;
      j["connection"] = Connection();
      return Reply::JSON(201, j);
    };
  };
  RouteSignedIn("POST", "/account/s3-keys", create(false));
  RouteSignedIn("POST", "/account/s3-keys/restricted", create(true));

  // Finds revoked keys too, so callers that care must check the status. The pointer leads into
  // a.s3Keys and holds only until that list grows.
  auto find = [](Account& a, const std::string& id) -> S3KeyRecord* {
    for (S3KeyRecord& k : a.s3Keys)
      if (k.id == id) return &k;
    return nullptr;
  };

  RouteSignedIn("PATCH", "/account/s3-keys/{}", [this, find](const Call& c, Account& a) {
    S3KeyRecord* k = find(a, c.params[0]);
    if (k == nullptr) return Reply::Problem(404, "not_found", "The key was not found");
    Json b = c.JSON();
    if (!b.is_object() || (!b.contains("name") && !b.contains("expires_at")))
      return BadBody("Send a name or an expiry.");
    if (b.contains("name")) {
      if (!b["name"].is_string() || b["name"].get<std::string>().empty())
        return BadBody("Give the key a name.");
      k->name = b["name"].get<std::string>();
    }
    // Leaving "expires_at" out keeps the present expiry, while an explicit null removes it.
    if (b.contains("expires_at") && !Expiry(b, k->expiresAt))
      return BadBody("\"expires_at\" must be null or a UTC time.");
    return Reply::JSON(200, S3KeyJSON(*k));
  });

  RouteSignedIn("DELETE", "/account/s3-keys/{}", [find](const Call& c, Account& a) {
    S3KeyRecord* k = find(a, c.params[0]);
    // Unlike the route that revokes all keys, a repeat here is a 404, the same answer as for an
    // unknown ID.
    if (k == nullptr || k->status == "revoked")
      return Reply::Problem(404, "not_found", "The key was not found");
    k->status = "revoked";
    k->revokedAt = "2026-03-07T12:00:00Z";
    return Reply::Empty(204);
  });

  RouteSignedIn("PUT", "/account/s3-keys/{}/access", [this, find](const Call& c, Account& a) {
    S3KeyRecord* k = find(a, c.params[0]);
    if (k == nullptr) return Reply::Problem(404, "not_found", "The key was not found");
    Json b = c.JSON();
    if (!b.is_object()) return BadBody("The body must be a JSON object.");
    if (!b.contains("password") || !b["password"].is_string() ||
        b["password"].get<std::string>() != a.password)
      return WrongPassword();
    Json allow, prefixes, sources;
    if (!TextList(b, "allow", allow) || !TextList(b, "prefixes", prefixes) ||
        !TextList(b, "source_ips", sources))
      return BadBody("The limits must be lists of texts.");
    // Replaces the limits as a whole: a list left out of the request becomes null and does not
    // keep its old value. A key created without limits gains an "access" object this way.
    k->access = {{"allow", allow},
                 {"prefixes", prefixes},
                 {"source_ips", sources},
                 {"status", a.s3AccessPending ? "pending" : "active"}};
    return Reply::JSON(200, S3KeyJSON(*k));
  });
}

}  // namespace davevizida::testkit::account
