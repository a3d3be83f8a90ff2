/*
 * Connects tests to a local Swift whose addresses and users are read once from environment
 * variables; without them callers get the reason. AcquireUser leases a test user through a file
 * lock, which keeps parallel processes apart. Direct signs in through tempauth, sends requests of
 * its own and signs in again once on a 401. Tokens are revoked by deleting them from memcached,
 * for one user or for those in a process-wide list that the leases maintain. SignInCounter is a
 * local relay that counts sign-ins on their way to the real service.
 */
#include "internal/testkit/swift/swift_env.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "internal/testkit/loopback_server.h"

namespace davevizida::testkit::swift {
namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

std::string GetVar(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::vector<std::string> SplitFields(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    // Text that ends in whitespace leads to an empty last field, which is left out.
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// An http URL taken apart; only what the local services use.
struct Url {
  std::string host;
  int port = 80;
  std::string path;  // "" or starting with "/"
};

base::Result<Url> ParseUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return base::Fail(base::Newf("not an http URL: {}", url));
  std::string_view rest = url.substr(kScheme.size());
  size_t slash = rest.find('/');
  std::string_view hostport = rest.substr(0, slash);
  Url out;
  out.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) {
    out.host = hostport;
  } else {
    out.host = hostport.substr(0, colon);
    std::string port(hostport.substr(colon + 1));
    char* end = nullptr;
    long p = std::strtol(port.c_str(), &end, 10);
    // strtol stops at the first character it cannot use, so *end rejects "80x".
    if (port.empty() || *end != '\0' || p <= 0 || p > 65535)
      return base::Fail(base::Newf("bad port in URL {}", url));
    out.port = static_cast<int>(p);
  }
  if (out.host.empty()) return base::Fail(base::Newf("no host in URL {}", url));
  return out;
}

// Either env is set or why holds the reason, never both.
struct Loaded {
  std::optional<Env> env;
  std::string why;
};

// Fills a local Env and moves it into the result only at the end, so a failure halfway hands out
// no partial one. Only DZ_SWIFT_AUTH_URL and DZ_SWIFT_USERS are required here.
Loaded Load() {
  Loaded l;
  Env env;
  env.authURL = GetVar("DZ_SWIFT_AUTH_URL");
  if (env.authURL.empty()) {
    l.why = "DZ_SWIFT_AUTH_URL is not set";
    return l;
  }
  env.v1AuthURL = GetVar("DZ_SWIFT_V1_AUTH_URL");
  env.proxyURL = GetVar("DZ_SWIFT_PROXY_URL");
  env.memcached = GetVar("DZ_SWIFT_MEMCACHED");
  env.lockDir = GetVar("DZ_SWIFT_LOCK_DIR");
  for (const std::string& pair : SplitFields(GetVar("DZ_SWIFT_USERS"))) {
    // The first colon splits, so a password may contain colons; an empty password passes, an empty
    // email does not.
    size_t colon = pair.find(':');
    if (colon == std::string::npos || colon == 0) {
      l.why = fmt::format("DZ_SWIFT_USERS: \"{}\" is not email:password", pair);
      return l;
    }
    env.users.push_back(User{pair.substr(0, colon), pair.substr(colon + 1), ""});
  }
  // Adds accounts to the users read above, so it has to come second. "acc:mail:pw" has its colons
  // at 3 and 8, which gives account "acc" and email "mail"; the rest is ignored. Entries with
  // fewer than two colons or an unknown email are skipped without an error.
  for (const std::string& triple : SplitFields(GetVar("DZ_SWIFT_V1_USERS"))) {
    size_t a = triple.find(':');
    size_t b = a == std::string::npos ? a : triple.find(':', a + 1);
    if (b == std::string::npos) continue;
    std::string email = triple.substr(a + 1, b - a - 1);
    for (User& u : env.users)
      if (u.email == email) u.account = triple.substr(0, a);
  }
  if (env.users.empty()) {
    l.why = "DZ_SWIFT_USERS is empty";
    return l;
  }
  if (env.lockDir.empty()) {
    // Processes that share the users must also share this folder, since the locks in it are what
    // keeps them apart.
    std::error_code ec;
    env.lockDir = (std::filesystem::temp_directory_path(ec) / "dz-swift-locks").string();
  }
  l.env = std::move(env);
  return l;
}

// Loaded once, on the first call, even when several threads arrive together; later changes to the
// environment are not seen.
const Loaded& Cached() {
  static const Loaded loaded = Load();
  return loaded;
}

// Callers must test err before they use the result: on failure it refers to an empty Env. On
// success err is left as it was.
const Env& RequireEnv(base::Error& err) {
  static const Env empty;
  const Env* env = GetEnv();
  if (env == nullptr) {
    err = base::Newf("no local Swift: {}", Unavailable());
    return empty;
  }
  return *env;
}

std::unique_ptr<httplib::Client> NewClient(const Url& url) {
  auto c = std::make_unique<httplib::Client>(url.host, url.port);
  c->set_url_encode(false);  // paths are sent exactly as escaped here
  // Gives up after 5 seconds when no connection comes about, but allows a slow answer 120 seconds.
  // Each request gets a connection of its own.
  c->set_connection_timeout(5, 0);
  c->set_read_timeout(120, 0);
  c->set_write_timeout(120, 0);
  c->set_keep_alive(false);
  return c;
}

}  // namespace

// An HTTP error status still counts as success here and is left to the caller to judge; only a bad
// URL or a failed transfer gives an error.
base::Result<Answer> SendRaw(std::string_view method, const std::string& fullUrl,
                             const HeaderList& headers, std::string body) {
  auto url = ParseUrl(fullUrl);
  if (!url) return base::Fail(url.error());
  auto client = NewClient(*url);
  httplib::Request req;
  req.method = std::string(method);
  req.path = url->path.empty() ? "/" : url->path;
  for (const auto& [k, v] : headers) req.headers.emplace(k, v);
  req.body = std::move(body);
  // A PUT that creates a container has no body, and this states its length as 0. A length given by
  // the caller is kept.
  if ((method == "PUT" || method == "POST") && !req.has_header("Content-Length"))
    req.headers.emplace("Content-Length", std::to_string(req.body.size()));
  httplib::Result res = client->send(req);
  if (!res)
    return base::Fail(base::Newf("{} {}: {}", method, fullUrl, httplib::to_string(res.error())));
  Answer a;
  a.status = res->status;
  for (const auto& [k, v] : res->headers) a.headers.emplace_back(k, v);
  a.body = std::move(res->body);
  return a;
}

namespace {

// Unreserved bytes of a URL stay; everything else is %XX.
std::string Escape(std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte has to be unsigned: a negative char would be invalid for isalnum and as an index into
  // kHex. A space (0x20) becomes %20.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
        keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// One memcached text command and its reply without the last CRLF: one line,
// or with multiLine everything up to the "END" line.
base::Result<std::string> Memcached(const std::string& hostport, const std::string& command,
                                    bool multiLine = false) {
  size_t colon = hostport.rfind(':');
  if (hostport.empty() || colon == std::string::npos)
    return base::Fail(base::Newf("DZ_SWIFT_MEMCACHED \"{}\" is not host:port", hostport));
  std::string host = hostport.substr(0, colon);
  std::string port = hostport.substr(colon + 1);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return base::Fail(base::Newf("memcached {}: {}", hostport, gai_strerror(rc)));
  int fd = -1;
  int lastErrno = 0;
  // Tries the resolved addresses in turn until one connects, since a name may stand for IPv6 and
  // IPv4 while the service listens on one of them. errno is saved before close can change it.
  for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      lastErrno = errno;
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd < 0)
    return base::Fail(base::Wrapf(base::ErrnoError(lastErrno), "memcached {}: {}", hostport,
                                  base::ErrnoError(lastErrno)));
  // A silent server makes send or recv fail after 5 seconds instead of hanging the test.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string wire = command + "\r\n";
  size_t sent = 0;
  while (sent < wire.size()) {
    ssize_t n = send(fd, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      int e = errno;
      close(fd);
      return base::Fail(base::Newf("memcached {}: send: {}", hostport, std::strerror(e)));
    }
    sent += static_cast<size_t>(n);
  }
  std::string reply;
  char buf[256];
  // A reply may arrive in several pieces, so this is asked again after each. A multi-line reply
  // without data is just the END line, hence the check at the start; error replies have no END
  // line and would otherwise be waited for until the timeout.
  auto complete = [&] {
    if (!multiLine) return reply.find("\r\n") != std::string::npos;
    return reply.starts_with("END\r\n") || reply.find("\r\nEND\r\n") != std::string::npos ||
           reply.starts_with("ERROR") || reply.starts_with("SERVER_ERROR");
  };
  while (!complete()) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      close(fd);
      return base::Fail(base::Newf("memcached {}: no reply to \"{}\"", hostport, command));
    }
    reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return multiLine ? reply.substr(0, reply.size() - 2) : reply.substr(0, reply.find("\r\n"));
}

// Gives 32 characters for the 16 digest bytes. Their lower case matters, because memcached
// compares keys byte by byte.
std::string Md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

struct V1Session {
  std::string storage;
  std::string token;
};

// tempauth takes account and user joined by a colon in one header, so a user without an account
// cannot sign in this way. Any 2xx status will do, but both the storage URL and the token must
// come with it.
base::Result<V1Session> SignInV1(const User& user) {
  base::Error err;
  const Env& env = RequireEnv(err);
  if (err) return base::Fail(err);
  if (user.account.empty())
    return base::Fail(base::Newf("no tempauth account for {} (DZ_SWIFT_V1_USERS)", user.email));
  auto a = SendRaw(
      "GET", env.v1AuthURL,
      {{"X-Auth-User", user.account + ":" + user.email}, {"X-Auth-Key", user.password}}, {});
  if (!a) return base::Fail(a.error());
  if (a->status / 100 != 2)
    return base::Fail(
        base::Newf("tempauth sign-in of {}: HTTP {} {}", user.email, a->status, a->body));
  V1Session s{a->Header("X-Storage-Url"), a->Header("X-Auth-Token")};
  if (s.storage.empty() || s.token.empty())
    return base::Fail(base::Newf("tempauth sign-in of {}: no token or storage URL", user.email));
  return s;
}

// The users leased by this process, for FlushTokens.
std::mutex& LeaseMutex() {
  static std::mutex m;
  return m;
}
// To be read or changed only while LeaseMutex is held.
std::vector<User>& LeasedUsers() {
  static std::vector<User> users;
  return users;
}
void Register(const User& user) {
  std::lock_guard lock(LeaseMutex());
  LeasedUsers().push_back(user);
}
void Unregister(const User& user) {
  std::lock_guard lock(LeaseMutex());
  auto& users = LeasedUsers();
  for (auto it = users.begin(); it != users.end(); ++it) {
    // Removes one entry by email; the file lock allows a single lease per email at a time, so
    // there is no other to confuse it with.
    if (it->email == user.email) {
      users.erase(it);
      return;
    }
  }
}

}  // namespace

// The pointer stays valid as long as the cached result, which is a static; nullptr means that
// Unavailable has the reason.
const Env* GetEnv() {
  const Loaded& l = Cached();
  return l.env ? &*l.env : nullptr;
}

std::string Unavailable() {
  return Cached().why;
}

// Read anew on each call, unlike the settings from Load; values other than "1" count as no.
bool ServicesRequired() {
  return GetVar("DZ_REQUIRE_SERVICES") == "1";
}

// Users ---------------------------------------------------------------------

UserLease::UserLease(UserLease&& other) noexcept
    : user_(std::move(other.user_)), fd_(std::exchange(other.fd_, -1)) {}

// A move does not register again: the entry is found by email and stays valid. The source is left
// with fd_ at -1, which marks a lease that has nothing to release.
UserLease::UserLease(User user, int fd) : user_(std::move(user)), fd_(fd) {
  Register(user_);
}

UserLease& UserLease::operator=(UserLease&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      // A lease already held is given up first. It leaves the list before its lock is dropped, so
      // the list does not name a user whom another process may already hold.
      Unregister(user_);
      close(fd_);
    }
    user_ = std::move(other.user_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UserLease::~UserLease() {
  if (fd_ >= 0) {
    Unregister(user_);
    close(fd_);  // closing the descriptor drops its flock
  }
}

// Goes round the users, trying each lock without blocking, until one is free or the time is up.
// Even with a wait of 0 each user is tried once, because the deadline is tested after a full
// round.
base::Result<UserLease> AcquireUser(std::chrono::milliseconds wait) {
  base::Error err;
  const Env& env = RequireEnv(err);
  if (err) return base::Fail(err);
  std::error_code ec;
  std::filesystem::create_directories(env.lockDir, ec);
  if (ec) return base::Fail(base::Newf("lock folder {}: {}", env.lockDir, ec.message()));
  // Not zero, as Load refuses an empty user list; the modulo below relies on that.
  const size_t n = env.users.size();
  // Start at a different user in each process so that parallel tests do not
  // all contend for the first one.
  const size_t first = static_cast<size_t>(getpid()) % n;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    for (size_t k = 0; k < n; ++k) {
      // With process id 1003 and 4 users the start is 3 and the order 3, 0, 1, 2.
      const User& u = env.users[(first + k) % n];
      std::string path = (std::filesystem::path(env.lockDir) / (u.email + ".lock")).string();
      // O_CLOEXEC keeps the descriptor out of programs that a test starts; one that inherited it
      // would hold the lock after the lease has ended. The file is left behind, since the lock and
      // not the file marks a user as taken.
      int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return base::Fail(base::PathErrorFromErrno("open", path, errno));
      // flock belongs to the open file description: a second lease in this
      // very process conflicts like one in another process.
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) return UserLease(u, fd);
      int e = errno;
      close(fd);
      // A lock held elsewhere or an interrupted call just means trying the next user; other errors
      // are reported at once.
      if (e != EWOULDBLOCK && e != EINTR)
        return base::Fail(base::PathErrorFromErrno("flock", path, e));
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return base::Fail(
          base::Newf("no test user free within {} ms (all {} held)", wait.count(), n));
    // Another process holds every user; its test ends soon.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The counter separates names within a process, the process id separates processes that run at the
// same time, and the random salt separates runs that happen to get the same process id.
std::string UniqueContainer(std::string_view prefix) {
  static std::atomic<uint64_t> counter{0};
  static const std::string salt = [] {
    std::random_device rd;
    return fmt::format("{:08x}", rd());
  }();
  return fmt::format("{}-{}-{}-{}", prefix, getpid(), counter.fetch_add(1) + 1, salt);
}

// Tokens --------------------------------------------------------------------

base::Error FlushTokens() {
  std::vector<User> users;
  {
    // Copied, so that the mutex is not held during the network calls below.
    std::lock_guard lock(LeaseMutex());
    users = LeasedUsers();
  }
  if (users.empty()) return base::New("FlushTokens: this process holds no test user");
  std::vector<base::Error> errs;
  // A failure for one user does not keep the others from being revoked.
  for (const User& u : users) errs.push_back(RevokeTokens(u));
  return base::Join(std::move(errs));
}

base::Error RevokeTokens(const User& user) {
  base::Error err;
  const Env& env = RequireEnv(err);
  if (err) return err;
  // While a token is valid, tempauth hands the same one to every sign-in of
  // the user, so this is the token the client under test holds too.
  auto s = SignInV1(user);
  if (!s) return s.error();
  // tempauth's key for a token, hashed the way Swift's memcache client
  // stores every key.
  auto reply = Memcached(env.memcached, "delete " + Md5Hex("AUTH_/token/" + s->token));
  if (!reply) return reply.error();
  // The sign-in above has just obtained this token, so an answer such as NOT_FOUND is an error:
  // nothing was revoked.
  if (*reply != "DELETED")
    return base::Newf("memcached delete of the token of {} answered \"{}\"", user.email, *reply);
  return {};
}

// Direct requests -------------------------------------------------------------

std::string Answer::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The sizes are compared first, because std::equal reads as many characters from name as k
    // has.
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  }
  return "";
}

// Object names keep their slashes and container names do not: "a/b c" becomes "a/b%20c" with
// keepSlash and "a%2Fb%20c" without.
std::string EscapePath(std::string_view name, bool keepSlash) {
  return Escape(name, keepSlash ? "/" : "");
}

base::Result<SignInAnswer> SignInV2(const std::string& email, const std::string& password,
                                    const std::string& tenant) {
  base::Error err;
  const Env& env = RequireEnv(err);
  if (err) return base::Fail(err);
  nlohmann::ordered_json doc;
  doc["auth"]["passwordCredentials"]["username"] = email;
  doc["auth"]["passwordCredentials"]["password"] = password;
  doc["auth"]["tenantName"] = tenant;
  auto a =
      SendRaw("POST", env.authURL + "/tokens",
              {{"Content-Type", "application/json"}, {"Accept", "application/json"}}, doc.dump());
  if (!a) return base::Fail(a.error());
  SignInAnswer out;
  out.status = a->status;
  out.body = a->body;
  // A refused sign-in is not an error: the caller gets its status and body, with the token and
  // storage URL left unset.
  if (a->status != 200) return out;
  // at throws for a missing field and get for a wrong type, and both end as an error, while value
  // falls back to its default. A catalog without a usable object-store entry is no error and
  // leaves storageURL unset.
  try {
    auto j = nlohmann::json::parse(a->body);
    const auto& access = j.at("access");
    out.token = access.at("token").at("id").get<std::string>();
    out.expires = access.at("token").value("expires", "");
    for (const auto& entry : access.at("serviceCatalog")) {
      if (entry.value("type", "") != "object-store") continue;
      const auto& eps = entry.at("endpoints");
      if (eps.empty()) continue;
      out.storageURL = eps.at(0).at("publicURL").get<std::string>();
      break;
    }
  } catch (const std::exception& e) {
    return base::Fail(base::Newf("unreadable sign-in answer: {}: {}", e.what(), a->body));
  }
  return out;
}

base::Result<Direct> Direct::SignIn(const User& user) {
  auto s = SignInV1(user);
  if (!s) return base::Fail(s.error());
  return Direct(user, s->storage, s->token);
}

// Both fields change only after a successful sign-in, so a failure leaves the old session in
// place.
base::Error Direct::Renew() {
  auto s = SignInV1(user_);
  if (!s) return s.error();
  storage_ = s->storage;
  token_ = s->token;
  return {};
}

base::Result<Answer> Direct::Do(std::string_view method, std::string_view container,
                                std::string_view object, const HeaderList& headers,
                                std::string body, std::string_view query) {
  // Runs at most twice: a first 401 renews the session and repeats the request, a second one is
  // returned as the answer. URL and headers are built inside the loop because Renew replaces
  // storage_ and token_.
  for (int attempt = 0;; ++attempt) {
    std::string url = storage_;
    if (!container.empty()) url += "/" + EscapePath(container, false);
    if (!object.empty()) url += "/" + EscapePath(object, true);
    // Unlike the names above, the query must come already escaped. With an empty container the
    // request goes to the account itself, as the bulk delete needs.
    if (!query.empty()) url += "?" + std::string(query);
    HeaderList all = headers;
    all.emplace_back("X-Auth-Token", token_);
    // body is passed as a copy, since the second round may have to send it again.
    auto a = SendRaw(method, url, all, body);
    if (!a) return a;
    if (a->status == 401 && attempt == 0) {
      if (auto err = Renew()) return base::Fail(err);
      continue;
    }
    return a;
  }
}

base::Error Direct::CreateContainer(std::string_view container, const HeaderList& headers) {
  auto a = Do("PUT", container, "", headers);
  if (!a) return a.error();
  // Swift answers 201 for a new container and 202 for one that exists, so creating it twice is no
  // error.
  if (a->status != 201 && a->status != 202)
    return base::Newf("create container {}: HTTP {} {}", container, a->status, a->body);
  return {};
}

base::Error Direct::PutObject(std::string_view container, std::string_view name, std::string body,
                              const HeaderList& headers) {
  auto a = Do("PUT", container, name, headers, std::move(body));
  if (!a) return a.error();
  if (a->status != 201)
    return base::Newf("put {}/{}: HTTP {} {}", container, name, a->status, a->body);
  return {};
}

// Each request asks for the names after the last one received, until a page adds nothing. With a
// limit of 2 and objects a, b and c, the requests carry no marker, then b, then c, and the third
// comes back empty. A short page is not taken for the last one.
base::Result<std::vector<Row>> Direct::ListObjects(std::string_view container,
                                                   std::string_view prefix, int pageLimit) {
  std::vector<Row> rows;
  std::string marker;
  for (;;) {
    std::string query = "format=json";
    if (pageLimit > 0) query += "&limit=" + std::to_string(pageLimit);
    if (!marker.empty()) query += "&marker=" + Escape(marker, "");
    if (!prefix.empty()) query += "&prefix=" + Escape(prefix, "");
    auto a = Do("GET", container, "", {}, {}, query);
    if (!a) return base::Fail(a.error());
    if (a->status == 204) return rows;
    if (a->status != 200)
      return base::Fail(
          base::Newf("list {}: HTTP {} {}", container, a->status, a->body.substr(0, 200)));
    size_t before = rows.size();
    try {
      for (const auto& r : nlohmann::json::parse(a->body)) {
        Row row;
        // The only field that must be present, as the next marker is made from it; the others have
        // defaults.
        row.name = r.at("name").get<std::string>();
        row.bytes = r.value("bytes", int64_t{0});
        row.hash = r.value("hash", "");
        row.contentType = r.value("content_type", "");
        row.lastModified = r.value("last_modified", "");
        rows.push_back(std::move(row));
      }
    } catch (const std::exception& e) {
      return base::Fail(base::Newf("list {}: unreadable listing: {}", container, e.what()));
    }
    if (rows.size() == before) return rows;
    marker = rows.back().name;
  }
}

base::Error Direct::DeleteContainer(std::string_view container) {
  auto rows = ListObjects(container);
  if (!rows) {
    // A failed listing alone does not tell a container that is already gone, which counts as
    // success, from other trouble, so a HEAD asks. In the other cases the listing's own error is
    // returned.
    auto head = Do("HEAD", container, "");
    if (head && head->status == 404) return {};
    return rows.error();
  }
  // The bulk middleware deletes many objects in one request.
  constexpr size_t kBatch = 5000;
  // 12000 objects go in batches of 5000, 5000 and 2000, one escaped container/name per line.
  // Escaping turns a newline within a name into %0A, so it cannot split a line.
  for (size_t i = 0; i < rows->size(); i += kBatch) {
    std::string list;
    for (size_t k = i; k < std::min(rows->size(), i + kBatch); ++k)
      list += EscapePath(container, false) + "/" + EscapePath((*rows)[k].name, true) + "\n";
    auto a = Do("POST", "", "", {{"Content-Type", "text/plain"}, {"Accept", "application/json"}},
                std::move(list), "bulk-delete");
    if (!a) return a.error();
    std::string status;
    std::string errors;
    try {
      auto j = nlohmann::json::parse(a->body);
      // The bulk middleware can answer HTTP 200 although deletes failed, so the outcome is read
      // from the body. A missing status becomes "" and fails the check below.
      status = j.value("Response Status", "");
      errors = j.value("Errors", nlohmann::json::array()).dump();
    } catch (const std::exception& e) {
      return base::Newf("bulk delete in {}: HTTP {}: {}", container, a->status, a->body);
    }
    if (a->status != 200 || !status.starts_with("200") || errors != "[]")
      return base::Newf("bulk delete in {}: {} {}", container, status, errors);
  }
  // Has to come after the objects are gone, because Swift refuses to delete a container that still
  // holds some.
  auto a = Do("DELETE", container, "");
  if (!a) return a.error();
  if (a->status != 204 && a->status != 404)
    return base::Newf("delete container {}: HTTP {} {}", container, a->status, a->body);
  return {};
}

// Fixture ---------------------------------------------------------------------

void SwiftTest::SetUp() {
  DZ_REQUIRE_SWIFT();
  auto lease = AcquireUser();
  // ASSERT_TRUE returns from SetUp on failure, so the dereference below is reached only with a
  // lease.
  ASSERT_TRUE(lease) << lease.error().Text();
  lease_ = std::move(*lease);
}

// The handler keeps a reference to the counter, so the server must not outlive it; the counter
// owns it through server_.
struct SignInCounter::Server {
  explicit Server(SignInCounter& counter)
      : http("sign-in counter", [&counter](const httplib::Request& req, httplib::Response& res) {
          const Env* env = GetEnv();
          if (env == nullptr || req.method != "POST" || !req.path.ends_with("/v2.0/tokens")) {
            res.status = 404;
            return;
          }
          // Counted before forwarding, so a sign-in that ends in a 502 counts too, while refused_
          // takes only a 401 or 403 from the real service.
          ++counter.signIns_;
          base::Result<Answer> a = SendRaw(
              "POST", env->authURL + "/tokens",
              {{"Content-Type", "application/json"}, {"Accept", "application/json"}}, req.body);
          if (!a) {
            res.status = 502;
            return;
          }
          if (a->status == 401 || a->status == 403) ++counter.refused_;
          res.status = a->status;
          // The temporary string behind c_str() lives until set_content has returned.
          res.set_content(a->body, a->Header("Content-Type").empty()
                                       ? "application/json"
                                       : a->Header("Content-Type").c_str());
        }) {}
  LoopbackServer http;
};

SignInCounter::SignInCounter() : server_(std::make_unique<Server>(*this)) {}
// Defined after Server, because destroying the unique_ptr needs the complete type.
SignInCounter::~SignInCounter() = default;

// A client that adds /tokens to this reaches the one path that the handler accepts.
std::string SignInCounter::URL() const {
  return server_->http.URL() + "/v2.0";
}

}  // namespace davevizida::testkit::swift
