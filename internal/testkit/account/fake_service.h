// A fake of the account service's REST API for tests: a loopback HTTP server
// that keeps accounts, passwords, two-step codes, sessions with rotating
// refresh tokens and the current legal documents, answers the sign-in,
// sign-up, password-reset and terms routes with the service's problem
// answers, logs every request, and lets a test override a route's answer or
// make it misbehave (slow, cut off, 5xx, unreadable).
//
// Beyond sign-in it keeps, per account, an activity log, plans, a checkout,
// the subscription and storage use, a change feed with cursors, a file tree
// by ID, the pages a search answers, and link shares; tests seed and read
// that state through UpdateAccount and the methods below.
//
// Growing it: a new route is one call in the constructor (or in a test),
// with a handler that reads the Call and returns a Reply; RouteSignedIn
// hands the handler the account that the bearer token belongs to:
//
//   RouteSignedIn("GET", "/account/usage", [](const Call&, Account& a) {
//     return Reply::JSON(200, {{"quota_bytes", a.quotaBytes}});
//   });
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/testkit/scripted_server.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace davevizida::testkit {
class LoopbackServer;
}

namespace davevizida::testkit::account {

using Json = nlohmann::ordered_json;

// One request as the fake received it: the kit's request record, with the
// path below the API base ("/files/a%2Fb") and the route's captures.
using Call = RecordedRequest;

// An answer.
struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";

  static Reply JSON(int status, const Json& body);
  static Reply Empty(int status = 204);
  // The service's problem record {"status", "code", "title", "detail",
  // "action"}; empty texts are left out.
  static Reply Problem(int status, const std::string& code, const std::string& title = "",
                       const std::string& detail = "", const std::string& action = "");
  static Reply Raw(int status, std::string body, std::string contentType = "text/plain");
};

// Misbehaviour injected into one route. The request is logged first. Unless
// `reply` is set the route still runs (after the delay, before the cut), so
// its state changes happen as they would when an answer is lost on the way.
struct Fault {
  // Wait this long before answering (cut short when the fake stops).
  std::chrono::milliseconds delay{0};
  // Answer this instead of the route's own answer (the route does not run).
  std::optional<Reply> reply;
  // Close the connection after this many bytes of the body; the headers
  // announce more than that (a body-less answer becomes a 200 with a
  // body). -1 sends the whole answer.
  int64_t cutAfter = -1;
  // How many requests it applies to; -1 until ClearFaults.
  int times = -1;

  static Fault Slow(std::chrono::milliseconds delay, int times = -1);
  static Fault Answer(Reply reply, int times = -1);
  static Fault Cut(int64_t afterBytes = 0, int times = -1);
};

struct Device {
  std::string installID, name, platform, model, osVersion, appVersion;
};

// One signed-in device: a login that has not been ended.
struct SessionRecord {
  std::string id;
  std::string email;
  Device device;
  std::string refreshToken;                    // the current one
  std::vector<std::string> usedRefreshTokens;  // rotated out; reuse revokes
  bool revoked = false;
  std::string createdAt;  // RFC 3339, in the order sessions began
};

// One stored file or folder. IDs and names may hold any bytes.
struct FileItem {
  std::string id;        // "" lets AddItem choose one
  std::string parentID;  // the folder it is in
  std::string name;
  std::string kind = "file";  // "folder" for folders
  int64_t size = 0;
  std::string modifiedAt = "2026-01-01T00:00:00Z";
};

// One share of an item.
struct ShareRecord {
  std::string id;  // "" lets AddShare choose one
  std::string kind = "link";
  std::string status = "active";  // "revoked" once revoked
  std::string itemID;
  std::string url;  // links get one when created through the API
  std::string permission = "view";
  std::string password;  // "" when none
  bool allowDownload = true;
  std::optional<std::string> expiresAt;
  std::optional<int64_t> maxDownloads;
  int64_t downloads = 0;
  int64_t views = 0;
  std::string recipientEmail;
  std::string message;
  std::string createdAt = "2026-01-01T00:00:00Z";
};

// One S3 access key of an account.
struct S3KeyRecord {
  std::string id;  // "" lets AddS3Key choose one
  std::string name;
  std::string accessKeyID;
  std::string secret;
  std::string status = "active";
  std::string createdAt = "2026-01-01T00:00:00Z";
  std::optional<std::string> expiresAt, revokedAt, revokeReason;
  // The limits of a restricted key ("allow", "prefixes", "source_ips",
  // "status"); null for an ordinary key.
  Json access;
};

struct Mail {
  std::string kind;  // "confirmation" or "password_reset"
  std::string email;
};

struct Account {
  std::string email;
  std::string password;
  std::string name;
  bool confirmed = true;
  // The two-step code that the account's authenticator shows now; empty
  // when two-step sign-in is off.
  std::string mfaCode;
  std::vector<std::string> recoveryCodes;  // each works once
  // Accepted document versions; AddAccount fills in the current ones when
  // left empty.
  std::string termsVersion;
  std::string privacyVersion;
  bool marketingOptIn = false;

  // Activity records as the service sends them, newest first; each needs
  // a "category" to be found by a filter.
  std::vector<Json> activity;
  // The answer of "/billing/subscription"; null answers the free plan.
  Json subscription;
  int64_t quotaBytes = 0;
  int64_t usedBytes = 0;
  // The change feed: the kinds of its records in order
  // ("entitlement_changed", "file_changed", ...).
  std::vector<std::string> changes;
  int changeEpoch = 0;  // raised by ExpireChangeCursors
  // The file tree; the root is made on first use.
  std::vector<FileItem> files;
  std::string rootID;
  // The pages a search answers, in order: objects with "items" and
  // "index"; the fake links them with "next_cursor".
  std::vector<Json> searchPages;
  std::vector<ShareRecord> shares;
  // Earned badge records as the service sends them ("id", "level",
  // "earned_at", "seen", "period"); "/account/badges/seen" sets "seen".
  std::vector<Json> badges;
  // Progress records ("id", "next_level", "current", "target", "unit").
  std::vector<Json> badgeProgress;
  // S3 keys, the plan's limit of active keys (none: no limit), whether
  // restricted keys are on offer, and whether new limits are answered as
  // "pending" (being applied).
  std::vector<S3KeyRecord> s3Keys;
  std::optional<int64_t> s3KeyLimit;
  bool restrictedKeys = true;
  bool s3AccessPending = false;
};

struct Document {
  std::string version, title, url, effectiveAt, summaryOfChanges;
};

class FakeService {
 public:
  // Starts serving on 127.0.0.1 with a free port.
  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // The API base ("http://127.0.0.1:<port>/v2").
  std::string BaseURL() const;

  // State --------------------------------------------------------------------
  void AddAccount(Account account);
  std::optional<Account> FindAccount(const std::string& email) const;
  void ConfirmEmail(const std::string& email);
  // New current documents; accounts that accepted older ones are asked to
  // accept again ("terms_required").
  void SetLegal(Document terms, Document privacy);
  Document Terms() const;
  Document Privacy() const;
  // The "expires_in" of new access tokens; 0 leaves the key out.
  void SetAccessLifetime(int64_t seconds);
  // Signs the account in as a device would and returns the session's
  // refresh token (for a test that starts with a saved token).
  std::string IssueRefreshToken(const std::string& email);
  // Makes every access token issued so far unusable (401 "token_expired").
  void ExpireAccessTokens();
  std::vector<SessionRecord> Sessions(const std::string& email) const;
  std::vector<Mail> Outbox() const;
  // Changes an account's state in place (activity, subscription, usage,
  // changes, search pages, shares, ...); false when there is no such account.
  bool UpdateAccount(const std::string& email, const std::function<void(Account&)>& change);

  // Plans, checkout, change feed ----------------------------------------------
  // The "plans" list that "/plans" answers.
  void SetPlans(Json plans);
  // The URL that a checkout answers.
  void SetCheckoutURL(std::string url);
  // How many records one page of the change feed holds.
  void SetChangesPageSize(size_t n);
  // Appends a record of this kind to the account's change feed.
  void AddChange(const std::string& email, const std::string& kind);
  // Every cursor handed out so far answers "cursor_expired".
  void ExpireChangeCursors(const std::string& email);

  // Files, shares ----------------------------------------------------------------
  // The ID of the account's top folder.
  std::string RootID(const std::string& email);
  // Adds a file or folder (parentID "" means the root); returns its ID.
  std::string AddItem(const std::string& email, FileItem item);
  // How many children one page holds at most (the request's limit too).
  void SetChildrenPageSize(size_t n);
  // Whether the children listing honours "name" (ignoring ASCII case); off
  // lists every child, for tests of the client's own matching.
  void SetNameFilter(bool on);
  // Adds a share as it stands (no checks); returns its ID.
  std::string AddShare(const std::string& email, ShareRecord share);
  std::vector<ShareRecord> Shares(const std::string& email) const;

  // S3 keys -------------------------------------------------------------------
  // Adds a key as it stands (no checks); returns its ID.
  std::string AddS3Key(const std::string& email, S3KeyRecord key);
  std::vector<S3KeyRecord> S3Keys(const std::string& email) const;

  // Badges and other files -----------------------------------------------------
  // The catalog that "/badges/catalog" answers (its "catalog_version" is
  // also the one "/account/badges" names); null answers an empty object.
  void SetBadgeCatalog(Json catalog);
  // Answers GET of this path on the fake's host (the whole path, escaped,
  // "/v2/badges/icons/a.svg" or "/icons/a.svg"), whatever the query; ahead
  // of every route.
  void ServeFile(std::string path, Reply reply);

  // Request log ---------------------------------------------------------------
  std::vector<Call> Requests() const;
  // How many requests had this method and path (below the base, escaped).
  size_t Count(const std::string& method, const std::string& path) const;
  void ClearRequests();

  // Faults ---------------------------------------------------------------------
  // Applies to requests whose method and path (below the base, escaped) are
  // these; an empty method matches every method.
  void Inject(std::string method, std::string path, Fault fault);
  void ClearFaults();

  // Routes ---------------------------------------------------------------------
  // Handlers run one at a time under the fake's lock, so they may read and
  // change its state freely, but must not call the public methods above.
  using Handler = std::function<Reply(const Call&)>;
  using SignedInHandler = std::function<Reply(const Call&, Account&)>;
  // pattern: the path below the base in its escaped form, where "{}"
  // stands for one path segment ("/files/{}/children"); the segments it
  // stands for become Call::params, decoded. A later route for the same
  // method and pattern replaces the earlier one.
  void Route(std::string method, std::string pattern, Handler handler);
  // A route that needs a valid bearer token; the account must have accepted
  // the current documents unless termsExempt.
  void RouteSignedIn(std::string method, std::string pattern, SignedInHandler handler,
                     bool termsExempt = false);

 private:
  struct RouteEntry {
    std::string method;
    std::string pattern;
    Handler handler;
  };
  struct FaultEntry {
    std::string method, path;
    Fault fault;
  };
  struct AccessToken {
    std::string sessionID;
    bool expired = false;
  };
  struct MFAPending {
    std::string email;
    Device device;
    int tries = 0;
  };

  // Runs on the server's threads.
  void Serve(const httplib::Request& req, httplib::Response& res);
  void AddRoutes();
  // The routes of activity, devices, plans, entitlement, files, search and
  // shares (fake_account_routes.cpp).
  void AddAccountRoutes();
  // Everything below runs with mu_ held.
  // The session of the call's bearer token, or nullptr with the refusal.
  SessionRecord* Authenticate(const Call& c, Reply& refusal);
  Json TokensFor(SessionRecord& s);
  SessionRecord& NewSession(const std::string& email, Device device);
  bool TermsCurrent(const Account& a) const;
  Json LoginResult(SessionRecord& s, const Account& a);
  std::string NewToken(const std::string& prefix);
  Account* AccountByEmail(const std::string& email);
  FileItem& RootOf(Account& a);
  Json ItemJSON(const Account& a, const FileItem& item) const;
  Json ShareJSON(const Account& a, const ShareRecord& share) const;
  Json S3KeyJSON(const S3KeyRecord& key) const;
  // The S3 key routes (fake_s3_routes.cpp).
  void AddS3Routes();

  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;

  std::vector<RouteEntry> routes_;
  std::vector<FaultEntry> faults_;
  std::vector<Call> log_;

  std::map<std::string, Account> accounts_;        // by lower-cased e-mail
  std::map<std::string, SessionRecord> sessions_;  // by ID
  std::map<std::string, AccessToken> access_;
  std::map<std::string, MFAPending> mfa_;
  std::vector<Mail> outbox_;
  Document terms_, privacy_;
  int64_t accessLifetime_ = 900;
  int64_t sessionsBegun_ = 0;
  Json plans_;
  std::string checkoutURL_ = "https://checkout.nimbo.test/pay/c_1";
  size_t changesPageSize_ = 100;
  size_t childrenPageSize_ = 1000;
  bool nameFilter_ = true;
  Json badgeCatalog_;
  std::map<std::string, Reply> files_;
  std::mt19937_64 rng_;

  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace davevizida::testkit::account
