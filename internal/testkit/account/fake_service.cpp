/*
 * Runs an HTTP server on the loopback that plays the account service, with its state in memory and
 * open to the tests. The constructor fills the route table and then starts the server; Serve logs
 * a request, applies an injected fault, and answers from a served file or from the newest matching
 * route. Handlers run with mu_ held and work directly on the stored accounts and sessions, while
 * the public methods take mu_ themselves, so the helpers under "With mu_ held" must not lock it.
 * Sign-in creates a session, TokensFor gives it tokens, and Authenticate leads from an access
 * token back to that session.
 */
#include "internal/testkit/account/fake_service.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "internal/testkit/loopback_server.h"

namespace davevizida::testkit::account {
namespace {

// Has no slash at the end. Route patterns, fault paths and the paths in the request log are all
// written without this part.
constexpr std::string_view kBase = "/v2";

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a path segment; a broken escape stays as it is.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text, so "100%" and "%2" stay as they are. "%2F" gives 2 *
    // 16 + 15 = 47, a slash, and the index then skips the two digits.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string Text(const Json& object, const char* key) {
  // Takes any JSON value, so a caller can pass something that may not be an object, such as the
  // "device" of a login. Missing, null and wrongly typed values all read as "".
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  // Text of nothing but white space has no first character to keep and becomes empty, so a name of
  // spaces fails the signup check.
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

Json DocumentJSON(const Document& d) {
  Json j = Json::object();
  j["version"] = d.version;
  j["title"] = d.title;
  j["url"] = d.url;
  j["effective_at"] = d.effectiveAt.empty() ? Json(nullptr) : Json(d.effectiveAt);
  j["summary_of_changes"] = d.summaryOfChanges;
  return j;
}

// Matches an escaped path against a pattern whose "{}" each stand for one
// non-empty segment; the segments go to params, decoded.
bool MatchPath(std::string_view pattern, std::string_view path, std::vector<std::string>& params) {
  std::vector<std::string> found;
  size_t p = 0, i = 0;
  while (p < pattern.size()) {
    // "{}" takes everything up to the next slash or the end: "/files/{}/children" against
    // "/files/fo_1/children" gives "fo_1". Decoding happens after the split, so an escaped slash
    // stays inside its segment. An empty segment does not match.
    if (pattern.compare(p, 2, "{}") == 0) {
      size_t end = path.find('/', i);
      if (end == std::string_view::npos) end = path.size();
      if (end == i) return false;
      found.push_back(Unescape(std::string(path.substr(i, end - i))));
      i = end;
      p += 2;
      continue;
    }
    if (i >= path.size() || path[i] != pattern[p]) return false;
    ++i;
    ++p;
  }
  // Path left over after the pattern is a mismatch, so "/plans/" does not match "/plans". params
  // is written only on success and keeps its content otherwise.
  if (i != path.size()) return false;
  params = std::move(found);
  return true;
}

Reply BadBody() {
  return Reply::Problem(400, "invalid_request", "The request could not be read",
                        "The body must be a JSON object.");
}

}  // namespace

// Reply and Fault ---------------------------------------------------------------

Reply Reply::JSON(int status, const Json& body) {
  // With the replace handler, bytes that are not valid UTF-8 become replacement characters. The
  // default handler would throw in the middle of answering a request.
  return Reply{status, body.dump(-1, ' ', false, Json::error_handler_t::replace),
               "application/json"};
}

Reply Reply::Empty(int status) {
  // With both body and content type empty, Serve sets no content at all.
  return Reply{status, "", ""};
}

Reply Reply::Problem(int status, const std::string& code, const std::string& title,
                     const std::string& detail, const std::string& action) {
  Json j = Json::object();
  j["status"] = status;
  j["code"] = code;
  // Empty texts are left out, so a client can be tested against answers that lack a title, a
  // detail or an action.
  if (!title.empty()) j["title"] = title;
  if (!detail.empty()) j["detail"] = detail;
  if (!action.empty()) j["action"] = action;
  Reply r = JSON(status, j);
  // JSON() set the plain JSON type; it is replaced because clients can tell a problem document by
  // its content type.
  r.contentType = "application/problem+json";
  return r;
}

Reply Reply::Raw(int status, std::string body, std::string contentType) {
  return Reply{status, std::move(body), std::move(contentType)};
}

Fault Fault::Slow(std::chrono::milliseconds delay, int times) {
  // Sets no reply, so after the delay the request is answered in the normal way.
  Fault f;
  f.delay = delay;
  f.times = times;
  return f;
}

Fault Fault::Answer(Reply reply, int times) {
  Fault f;
  f.reply = std::move(reply);
  f.times = times;
  return f;
}

Fault Fault::Cut(int64_t afterBytes, int times) {
  Fault f;
  // Counts bytes of the body, not of the headers; 0 breaks off before the first one. The normal
  // answer is still worked out and then cut.
  f.cutAfter = afterBytes;
  f.times = times;
  return f;
}

// Server -------------------------------------------------------------------------

FakeService::FakeService() : rng_(std::random_device{}()) {
  terms_ = {"2026-01", "Terms of Service", "https://nimbo.test/legal/terms", "2026-01-01T00:00:00Z",
            "First version."};
  privacy_ = {"2026-01", "Privacy Policy", "https://nimbo.test/legal/privacy",
              "2026-01-01T00:00:00Z", "First version."};
  // The routes are in place before the server starts, so the first request finds them all. Route
  // takes mu_ itself, so it must not be held here.
  AddRoutes();
  AddAccountRoutes();
  AddS3Routes();

  server_ = std::make_unique<LoopbackServer>(
      "fake account service",
      [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); }, 64);
}

FakeService::~FakeService() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that a delayed request cannot miss it between testing the flag and going to
    // sleep. Waking those requests comes before the server is torn down, so shutdown need not sit
    // out a long delay. The server goes first among the members, as its handler uses the others.
    stopping_ = true;
  }
  stopCv_.notify_all();
  server_.reset();
}

std::string FakeService::BaseURL() const {
  return server_->URL() + std::string(kBase);
}

void FakeService::Serve(const httplib::Request& req, httplib::Response& res) {
  Call call;
  call.method = req.method;
  call.target = req.target;
  std::string rawPath = req.target;
  if (size_t q = rawPath.find('?'); q != std::string::npos) {
    call.query = rawPath.substr(q + 1);
    rawPath.resize(q);
  }
  // The slash is part of the test, so "/v2x/plans" and a bare "/v2" count as outside the API. The
  // path stays percent-encoded; MatchPath decodes the segments.
  bool underBase = rawPath.rfind(std::string(kBase) + "/", 0) == 0;
  call.path = underBase ? rawPath.substr(kBase.size()) : rawPath;
  for (const auto& [k, v] : req.headers) {
    call.header.Add(k, v);
    call.rawHeaders.emplace_back(k, v);
  }
  call.body = req.body;

  Fault fault;
  {
    std::lock_guard lock(mu_);
    // Logged before a fault or a route is looked up, so requests that are delayed, cut or refused
    // count too. The copy is made before params is filled in.
    log_.push_back(call);
    for (FaultEntry& f : faults_) {
      // The first matching entry that has uses left wins. A count of 0 is used up, a positive one
      // goes down by one here, and a negative one stays for good. Two faults on one path with one
      // use each therefore apply to the first and the second request. An empty method matches all
      // methods.
      if (f.fault.times == 0) continue;
      if (!f.method.empty() && f.method != call.method) continue;
      if (f.path != call.path) continue;
      if (f.fault.times > 0) --f.fault.times;
      fault = f.fault;
      break;
    }
  }
  if (fault.delay.count() > 0) {
    std::unique_lock lock(mu_);
    // Waiting releases mu_, so other requests and the test itself go on meanwhile. The predicate
    // ends the wait early when the service is stopping.
    stopCv_.wait_for(lock, fault.delay, [this] { return stopping_; });
  }

  Reply reply;
  std::optional<Reply> file;
  if (call.method == "GET") {
    std::lock_guard lock(mu_);
    // Copied while mu_ is held, because ServeFile may replace the entry afterwards.
    if (auto it = files_.find(rawPath); it != files_.end()) file = it->second;
  }
  // An injected reply comes first, so the route does not run and the state stays as it was. A
  // fault that only delays or cuts still lets the route run: its changes are made even if the
  // client sees a broken answer.
  if (fault.reply) {
    reply = *fault.reply;
  } else if (file) {
    reply = *file;
  } else if (!underBase) {
    reply = Reply::Problem(404, "not_found", "Not found", "Nothing is served outside the API.");
  } else {
    std::lock_guard lock(mu_);
    bool pathKnown = false;
    bool answered = false;
    // Searched from the back, so a route added later wins over an older pattern that also fits. A
    // pattern that fits with another method is remembered, which is what separates the 405 below
    // from the 404.
    for (auto it = routes_.rbegin(); it != routes_.rend() && !answered; ++it) {
      std::vector<std::string> params;
      if (!MatchPath(it->pattern, call.path, params)) continue;
      pathKnown = true;
      if (!it->method.empty() && it->method != call.method) continue;
      call.params = std::move(params);
      reply = it->handler(call);
      answered = true;
    }
    if (!answered) {
      reply = pathKnown ? Reply::Problem(405, "method_not_allowed", "Method not allowed")
                        : Reply::Problem(404, "not_found", "Not found");
    }
  }

  res.status = reply.status;
  if (fault.cutAfter >= 0) {
    // Shared with the provider below, because httplib calls that while it writes the response,
    // after this function has returned.
    auto body = std::make_shared<std::string>(reply.body);
    size_t cut = static_cast<size_t>(fault.cutAfter);
    // The headers always promise more than is sent, also for an answer
    // that would have had no body.
    size_t announced = std::max(body->size(), cut + 1);
    // Padding fills the gap when the cut lies beyond the real body. With 10 bytes of body and a
    // cut at 4, 10 are announced and 4 sent; with a cut at 20, 21 are announced and 20 sent, the
    // last 10 of them spaces.
    body->resize(announced, ' ');
    // Answers with these statuses carry no body, so there would be nothing to cut.
    if (res.status == 204 || res.status == 304) res.status = 200;
    res.set_content_provider(
        announced, reply.contentType.empty() ? "application/octet-stream" : reply.contentType,
        [body, cut](size_t offset, size_t length, httplib::DataSink& sink) {
          // Returning false makes httplib give up on the response, which leaves the client short
          // of the announced length.
          if (offset >= cut) return false;
          sink.write(body->data() + offset, std::min(length, cut - offset));
          return true;
        });
  } else if (!reply.body.empty() || !reply.contentType.empty()) {
    res.set_content(reply.body, reply.contentType);
  }
}

// State ---------------------------------------------------------------------------

Account* FakeService::AccountByEmail(const std::string& email) {
  // The keys are trimmed or plain addresses in lower case, so the address is brought to the same
  // form first. The pointer leads into accounts_ and may be used only while mu_ is held.
  auto it = accounts_.find(Lower(Trim(email)));
  return it == accounts_.end() ? nullptr : &it->second;
}

void FakeService::AddAccount(Account account) {
  std::lock_guard lock(mu_);
  // An account without versions counts as having agreed to the current documents. To test the
  // "terms_required" answer, give it another version or call SetLegal afterwards.
  if (account.termsVersion.empty()) account.termsVersion = terms_.version;
  if (account.privacyVersion.empty()) account.privacyVersion = privacy_.version;
  std::string key = Lower(account.email);
  accounts_[key] = std::move(account);
}

std::optional<Account> FakeService::FindAccount(const std::string& email) const {
  std::lock_guard lock(mu_);
  auto it = accounts_.find(Lower(Trim(email)));
  if (it == accounts_.end()) return std::nullopt;
  // A copy, so later requests do not change what the test holds; to change the account itself, use
  // UpdateAccount.
  return it->second;
}

void FakeService::ConfirmEmail(const std::string& email) {
  std::lock_guard lock(mu_);
  if (Account* a = AccountByEmail(email)) a->confirmed = true;
}

void FakeService::SetLegal(Document terms, Document privacy) {
  std::lock_guard lock(mu_);
  // A new version puts existing accounts out of date at once: routes that need current terms
  // answer 403 until the account accepts both documents.
  terms_ = std::move(terms);
  privacy_ = std::move(privacy);
}

Document FakeService::Terms() const {
  std::lock_guard lock(mu_);
  return terms_;
}

Document FakeService::Privacy() const {
  std::lock_guard lock(mu_);
  return privacy_;
}

void FakeService::SetAccessLifetime(int64_t seconds) {
  std::lock_guard lock(mu_);
  // Only the "expires_in" value told to clients changes, and 0 leaves it out. Nothing here
  // measures time; tokens expire through ExpireAccessTokens.
  accessLifetime_ = seconds;
}

std::string FakeService::IssueRefreshToken(const std::string& email) {
  std::lock_guard lock(mu_);
  SessionRecord& s = NewSession(
      email, Device{"0123456789abcdef0123456789abcdef", "seeded device", "windows", "", "", ""});
  // Called for the refresh token it stores in the session; the access token in its result is not
  // used. The address is not checked against the accounts.
  TokensFor(s);
  return s.refreshToken;
}

void FakeService::ExpireAccessTokens() {
  std::lock_guard lock(mu_);
  // Marked and not erased, so the client is told "token_expired" instead of "invalid_token".
  // Refresh tokens still work, and tokens issued later are not affected.
  for (auto& [token, a] : access_) a.expired = true;
}

std::vector<SessionRecord> FakeService::Sessions(const std::string& email) const {
  std::lock_guard lock(mu_);
  std::vector<SessionRecord> out;
  for (const auto& [id, s] : sessions_)
    if (s.email == Lower(Trim(email))) out.push_back(s);
  return out;
}

std::vector<Mail> FakeService::Outbox() const {
  std::lock_guard lock(mu_);
  return outbox_;
}

std::vector<Call> FakeService::Requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

size_t FakeService::Count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mu_);
  return std::count_if(log_.begin(), log_.end(), [&](const Call& c) {
    // The path must be exactly as logged: without "/v2" and the query, and with its escapes. An
    // empty method counts all methods.
    return (method.empty() || c.method == method) && c.path == path;
  });
}

void FakeService::ClearRequests() {
  std::lock_guard lock(mu_);
  log_.clear();
}

void FakeService::Inject(std::string method, std::string path, Fault fault) {
  std::lock_guard lock(mu_);
  // Appended at the end, so faults for the same path take effect in the order they were injected.
  faults_.push_back({std::move(method), std::move(path), std::move(fault)});
}

void FakeService::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

void FakeService::Route(std::string method, std::string pattern, Handler handler) {
  std::lock_guard lock(mu_);
  for (RouteEntry& r : routes_) {
    // The same method and pattern replace the handler in its old place, which lets a test override
    // a built-in route. A new pattern goes to the end, where Serve looks first.
    if (r.method == method && r.pattern == pattern) {
      r.handler = std::move(handler);
      return;
    }
  }
  routes_.push_back({std::move(method), std::move(pattern), std::move(handler)});
}

void FakeService::RouteSignedIn(std::string method, std::string pattern, SignedInHandler handler,
                                bool termsExempt) {
  Route(std::move(method), std::move(pattern),
        [this, handler = std::move(handler), termsExempt](const Call& c) {
          Reply refusal;
          // The checks run in a fixed order: the token and its session, then the account, then the
          // terms. Authenticate knows only the session, so an account that is no longer there is
          // caught separately.
          SessionRecord* s = Authenticate(c, refusal);
          if (s == nullptr) return refusal;
          Account* a = AccountByEmail(s->email);
          if (a == nullptr) return Reply::Problem(401, "session_revoked", "This sign-in was ended");
          if (!termsExempt && !TermsCurrent(*a)) {
            return Reply::Problem(403, "terms_required", "New terms need your agreement",
                                  "The Terms of Service or Privacy Policy changed.",
                                  "Accept the new Terms of Service and Privacy Policy.");
          }
          // The handler gets the stored account itself, so its changes last. The reference is good
          // for this call only, while Serve holds mu_.
          return handler(c, *a);
        });
}

// With mu_ held -------------------------------------------------------------------

std::string FakeService::NewToken(const std::string& prefix) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string t = prefix;
  // 32 hex digits after the prefix. Drawing them changes rng_, so this too needs mu_.
  for (int i = 0; i < 32; ++i) t.push_back(kHex[rng_() % 16]);
  return t;
}

SessionRecord& FakeService::NewSession(const std::string& email, Device device) {
  SessionRecord s;
  s.id = NewToken("ses_");
  s.email = Lower(Trim(email));
  s.device = std::move(device);
  // Distinct, ordered times, a minute apart.
  int64_t n = sessionsBegun_++;
  char at[32];
  // The counter is read as minutes since the start of January 2026. For n = 1501 the day is 1 + 1
  // = 2, the hour 25 % 24 = 1 and the minute 1, giving "2026-01-02T01:01:00Z".
  std::snprintf(at, sizeof at, "2026-01-%02dT%02d:%02d:00Z", static_cast<int>(1 + n / 1440),
                static_cast<int>(n / 60 % 24), static_cast<int>(n % 60));
  s.createdAt = at;
  std::string id = s.id;
  return sessions_[id] = std::move(s);
}

Json FakeService::TokensFor(SessionRecord& s) {
  std::string access = NewToken("at_");
  access_[access] = AccessToken{s.id, false};
  // The old refresh token is remembered so that the refresh route can recognise it if it comes
  // back. A new session has none yet. Earlier access tokens of the session stay valid.
  if (!s.refreshToken.empty()) s.usedRefreshTokens.push_back(s.refreshToken);
  s.refreshToken = NewToken("rt_");
  Json j = Json::object();
  j["access_token"] = access;
  j["refresh_token"] = s.refreshToken;
  j["token_type"] = "Bearer";
  if (accessLifetime_ != 0) j["expires_in"] = accessLifetime_;
  return j;
}

bool FakeService::TermsCurrent(const Account& a) const {
  return a.termsVersion == terms_.version && a.privacyVersion == privacy_.version;
}

Json FakeService::LoginResult(SessionRecord& s, const Account& a) {
  Json j = Json::object();
  j["mfa_required"] = false;
  j["tokens"] = TokensFor(s);
  // Sign-in succeeds with outdated terms and only reports it here; the routes that need current
  // terms refuse until they are accepted.
  j["terms_update_required"] = !TermsCurrent(a);
  return j;
}

SessionRecord* FakeService::Authenticate(const Call& c, Reply& refusal) {
  std::string token = c.Bearer();
  if (token.empty()) {
    refusal = Reply::Problem(401, "unauthorized", "Sign in first");
    return nullptr;
  }
  auto it = access_.find(token);
  // Each failure has its own code, so a client can tell a token worth refreshing from a session
  // that is over. Expiry is tested first: an expired token of an ended session reads as
  // "token_expired", and the refresh that follows then fails.
  if (it == access_.end()) {
    refusal = Reply::Problem(401, "invalid_token", "This sign-in is not valid");
    return nullptr;
  }
  if (it->second.expired) {
    refusal = Reply::Problem(401, "token_expired", "This sign-in has expired");
    return nullptr;
  }
  auto s = sessions_.find(it->second.sessionID);
  // Ending a session leaves its access tokens in access_; this lookup is what makes them useless.
  if (s == sessions_.end() || s->second.revoked) {
    refusal =
        Reply::Problem(401, "session_revoked", "This sign-in was ended", "", "Sign in again.");
    return nullptr;
  }
  return &s->second;
}

void FakeService::AddRoutes() {
  Route("POST", "/auth/login", [this](const Call& c) {
    Json b = c.JSON();
    if (!b.is_object()) return BadBody();
    std::string email = Text(b, "email");
    std::string password = Text(b, "password");
    if (password.empty()) return Reply::Problem(400, "password_required", "Enter your password");
    Account* a = AccountByEmail(email);
    // An unknown address and a wrong password get the same answer. The unconfirmed state is told
    // only after the password was right.
    if (a == nullptr || a->password != password) {
      return Reply::Problem(401, "invalid_credentials", "Wrong email or password",
                            "The email address or the password is not right.",
                            "Check them and try again.");
    }
    if (!a->confirmed) {
      return Reply::Problem(403, "email_unconfirmed", "Confirm your email address first", "",
                            "Open the link in the email we sent you.");
    }
    Json d = b.contains("device") ? b["device"] : Json::object();
    Device device{Text(d, "install_id"), Text(d, "name"),       Text(d, "platform"),
                  Text(d, "model"),      Text(d, "os_version"), Text(d, "app_version")};
    if (!a->mfaCode.empty()) {
      std::string token = NewToken("mt_");
      // No session exists yet. The address and device wait under this token until the code arrives
      // at the next route.
      mfa_[token] = MFAPending{a->email, device, 0};
      return Reply::JSON(200, {{"mfa_required", true}, {"mfa_token", token}});
    }
    SessionRecord& s = NewSession(a->email, device);
    return Reply::JSON(200, LoginResult(s, *a));
  });

  Route("POST", "/auth/mfa", [this](const Call& c) {
    Json b = c.JSON();
    if (!b.is_object()) return BadBody();
    auto pending = mfa_.find(Text(b, "mfa_token"));
    if (pending == mfa_.end()) {
      return Reply::Problem(401, "mfa_expired", "The sign-in took too long", "", "Sign in again.");
    }
    Account* a = AccountByEmail(pending->second.email);
    std::string code = Text(b, "code");
    // The code must not be empty, or an account whose code was cleared in the meantime would
    // accept an empty one.
    bool ok = a != nullptr && !code.empty() && code == a->mfaCode;
    if (!ok && a != nullptr) {
      auto rc = std::find(a->recoveryCodes.begin(), a->recoveryCodes.end(), code);
      if (!code.empty() && rc != a->recoveryCodes.end()) {
        // A recovery code works once: it is removed as soon as it is used.
        a->recoveryCodes.erase(rc);
        ok = true;
      }
    }
    if (!ok) {
      // The fifth wrong code removes the pending sign-in but is itself still answered with
      // "mfa_invalid"; a sixth try finds nothing and gets "mfa_expired".
      if (++pending->second.tries >= 5) mfa_.erase(pending);
      return Reply::Problem(401, "mfa_invalid", "That code is not right", "",
                            "Enter the current code from your authenticator app.");
    }
    // Copied out before the erase, which ends the life of the pending entry. The account is not
    // null here, because ok is set only when one was found.
    Device device = pending->second.device;
    mfa_.erase(pending);
    SessionRecord& s = NewSession(a->email, device);
    return Reply::JSON(200, LoginResult(s, *a));
  });

  Route("POST", "/auth/refresh", [this](const Call& c) {
    Json b = c.JSON();
    if (!b.is_object()) return BadBody();
    std::string token = Text(b, "refresh_token");
    for (auto& [id, s] : sessions_) {
      if (token.empty()) break;
      // The current token is swapped for a new pair. For a revoked session the match does not
      // count, and the request ends in the 401 below.
      if (s.refreshToken == token && !s.revoked) return Reply::JSON(200, TokensFor(s));
      if (std::find(s.usedRefreshTokens.begin(), s.usedRefreshTokens.end(), token) !=
          s.usedRefreshTokens.end()) {
        // A rotated-out token coming back means it was copied: end the session.
        s.revoked = true;
        break;
      }
    }
    return Reply::Problem(401, "invalid_refresh_token", "This sign-in is no longer valid", "",
                          "Sign in again.");
  });

  Route("POST", "/auth/logout", [this](const Call& c) {
    Reply refusal;
    // Uses Authenticate directly and not RouteSignedIn, so a device can sign out even when the
    // account's terms are out of date.
    SessionRecord* s = Authenticate(c, refusal);
    if (s == nullptr) return refusal;
    s->revoked = true;
    return Reply::Empty(204);
  });

  Route("GET", "/legal/documents", [this](const Call&) {
    return Reply::JSON(200, {{"terms", DocumentJSON(terms_)}, {"privacy", DocumentJSON(privacy_)}});
  });

  RouteSignedIn(
      "POST", "/account/terms",
      [this](const Call& c, Account& a) {
        Json b = c.JSON();
        if (!b.is_object()) return BadBody();
        // Both versions must be the current ones. If the documents changed after the client read
        // them, it gets a 409 and has to show them again. The exemption passed below is needed
        // because this route is the way out of "terms_required".
        if (Text(b, "terms_version") != terms_.version ||
            Text(b, "privacy_version") != privacy_.version) {
          return Reply::Problem(409, "terms_changed", "The documents changed",
                                "Newer versions were published a moment ago.");
        }
        a.termsVersion = terms_.version;
        a.privacyVersion = privacy_.version;
        return Reply::Empty(204);
      },
      /*termsExempt=*/true);

  Route("POST", "/account/signup", [this](const Call& c) {
    Json b = c.JSON();
    if (!b.is_object()) return BadBody();
    std::string email = Trim(Text(b, "email"));
    std::string name = Trim(Text(b, "name"));
    std::string password = Text(b, "password");
    if (email.find('@') == std::string::npos)
      return Reply::Problem(400, "invalid_email", "Enter a valid email address");
    if (name.empty()) return Reply::Problem(400, "name_required", "Enter your name");
    if (password.size() < 8)
      return Reply::Problem(400, "weak_password", "Choose a longer password");
    if (Text(b, "terms_version") != terms_.version ||
        Text(b, "privacy_version") != privacy_.version) {
      return Reply::Problem(409, "terms_changed", "The documents changed",
                            "Newer versions were published a moment ago.");
    }
    // The lookup ignores case, so "Ana@x" is taken once "ana@x" exists.
    if (AccountByEmail(email) != nullptr) {
      return Reply::Problem(409, "email_taken", "An account with this email address exists", "",
                            "Sign in, or reset your password.");
    }
    Account a;
    a.email = email;
    a.password = password;
    a.name = name;
    a.confirmed = false;
    a.termsVersion = terms_.version;
    a.privacyVersion = privacy_.version;
    a.marketingOptIn = b.contains("marketing_opt_in") && b["marketing_opt_in"].is_boolean() &&
                       b["marketing_opt_in"].get<bool>();
    // Stored under the address in lower case, while the account keeps the spelling the user typed.
    // It starts unconfirmed and gets no session; sign-in is refused until ConfirmEmail is called.
    accounts_[Lower(email)] = a;
    outbox_.push_back({"confirmation", email});
    return Reply::JSON(201, {{"status", "confirmation_sent"}});
  });

  Route("POST", "/account/password/forgot", [this](const Call& c) {
    Json b = c.JSON();
    if (!b.is_object()) return BadBody();
    // The same answer for unknown addresses, so that it tells nobody who
    // has an account.
    if (Account* a = AccountByEmail(Text(b, "email")))
      outbox_.push_back({"password_reset", a->email});
    return Reply::JSON(202, Json::object());
  });

  Route("POST", "/account/confirmation/resend", [this](const Call& c) {
    Json b = c.JSON();
    if (!b.is_object()) return BadBody();
    Account* a = AccountByEmail(Text(b, "email"));
    // Mail goes only to an account that still needs confirming, but the answer is the same 202 in
    // every case; a test sees the difference in Outbox().
    if (a != nullptr && !a->confirmed) outbox_.push_back({"confirmation", a->email});
    return Reply::JSON(202, Json::object());
  });
}

}  // namespace davevizida::testkit::account
