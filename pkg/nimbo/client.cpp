// The session, the request routine and the container on first write.
#include "pkg/nimbo/client.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/version/version.h"
#include "pkg/nimbo/internal.h"

namespace davevizida::nimbo {

namespace {

constexpr auto kRenewBefore = std::chrono::seconds(300);
constexpr size_t kErrorBodyLimit = 512;

// The first 512 bytes of an error answer, trimmed, with the request's
// secrets redacted: a store may quote the token or the password it was sent,
// and the body becomes the text of an error and of log lines. A little more
// is read, so that a secret cut by the limit is recognised too.
std::string readErrorBody(base::Response& response, std::vector<std::string_view> secrets) {
  size_t longest = 0;
  for (std::string_view s : secrets) longest = std::max(longest, s.size());
  const size_t window = kErrorBodyLimit + longest;
  std::string out;
  char buf[4096];
  while (out.size() < window) {
    base::Result<size_t> got = response.Read(buf, std::min(sizeof buf, window - out.size()));
    if (!got || *got == 0) break;
    out.append(buf, *got);
  }
  response.Close();
  return std::string(
      base::TrimSpace(base::RedactSecrets(out, std::move(secrets), kErrorBodyLimit)));
}

// What the requests of one operation learnt of its sign-in.
struct SignInMemo {
  std::atomic<bool> refused{false};
};
const char kSignInMemo = 0;

SignInMemo* signInMemo(const base::Context& ctx) {
  return static_cast<SignInMemo*>(ctx.Value(&kSignInMemo).get());
}

constexpr size_t kAnswerBuffer = size_t{256} << 10;

}  // namespace

base::Context OneSignIn(const base::Context& ctx) {
  if (signInMemo(ctx) != nullptr) return ctx;
  return base::WithValue(ctx, &kSignInMemo, std::make_shared<SignInMemo>());
}

std::unique_ptr<Client> NewClient(std::string_view email, std::string_view password) {
  auto c = std::make_unique<Client>();
  c->Account = nimbo::Account{std::string(email), std::string(password)};
  c->AuthURL = std::string(kDefaultAuthURL);
  // What a transfer holds of its answer ahead of its reader: a long read
  // runs several ranges at once, each with a buffer of its own.
  base::ClientOptions http;
  http.bufferLimit = kAnswerBuffer;
  c->HTTP = std::make_shared<base::HttpClient>(http);
  c->ChunkSize = kDefaultChunkSize;
  c->UserAgent = version::UserAgent();
  return c;
}

std::string Client::container() const {
  return ContainerName.empty() ? Account.Email : ContainerName;
}

int64_t Client::chunkSize() const {
  return ChunkSize <= 0 ? kDefaultChunkSize : ChunkSize;
}

base::Clock& Client::clock() const {
  return Clock != nullptr ? *Clock : base::SystemClock();
}

base::Result<Client::Session> Client::session(const base::Context& ctx, bool force,
                                              std::string_view refused) {
  // Held across the sign-in: concurrent callers wait for one sign-in and
  // then share its token.
  base::MutexLock lock(mu);
  // Another request of the operation was refused: the password is the same.
  SignInMemo* memo = signInMemo(ctx);
  if (memo != nullptr && memo->refused) return base::Fail(ErrBadLogin);
  if (!token.empty()) {
    bool renewedMeanwhile = force && token != refused;
    if (renewedMeanwhile || (!force && expires.Sub(clock().Now()) > kRenewBefore))
      return Session{storage, token};
  }
  base::Result<KeystoneSession> s =
      keystone(ctx, AuthURL, Account.Email, Account.Password, UserAgent, clock());
  if (!s) {
    if (memo != nullptr && base::Is(s.error(), ErrBadLogin)) memo->refused = true;
    return base::Fail(s.error());
  }
  storage = s->storage;
  token = s->token;
  expires = s->expires;
  return Session{storage, token};
}

base::Result<std::unique_ptr<Client>> Client::ForContainer(const base::Context& ctx,
                                                           std::string_view name) {
  base::Result<Session> s = session(ctx, false);
  if (!s) return base::Fail(s.error());
  base::Time expiry;
  {
    base::MutexLock lock(mu);
    expiry = expires;
  }
  auto c = std::make_unique<Client>();
  c->Account = Account;
  c->AuthURL = AuthURL;
  c->HTTP = HTTP;
  c->ChunkSize = ChunkSize;
  c->UserAgent = UserAgent;
  c->ContainerName = std::string(name);
  c->Clock = Clock;
  c->Log = Log;
  {
    base::MutexLock lock(c->mu);
    c->storage = s->storage;
    c->token = s->token;
    c->expires = expiry;
  }
  return c;
}

base::Result<std::unique_ptr<base::Response>> Client::doRequest(const base::Context& ctx,
                                                                const Call& call) {
  if (!HTTP) return base::Fail(base::New("Nimbo storage: no HTTP client"));
  const int attempts = call.retry ? 3 : 1;
  bool signedInAgain = false;
  base::Error last;
  for (int i = 0; i < attempts;) {
    if (i > 0) {
      if (base::Error err = clock().Sleep(ctx, std::chrono::milliseconds(500) * i * i))
        return base::Fail(err);
    }
    base::Result<Session> s = session(ctx, false);
    if (!s) return base::Fail(s.error());

    base::Request req;
    req.method = call.method;
    req.url = containerURL(s->storage, container());
    if (!call.object.empty()) {
      req.url += '/';
      req.url += escapeName(call.object);
    }
    if (!call.query.empty()) {
      req.url += '?';
      req.url += base::EncodeQuery(call.query);
    }
    if (call.body) {
      base::Result<std::unique_ptr<base::Reader>> body = call.body();
      if (!body) return base::Fail(body.error());
      req.body = base::Body::Stream(std::move(*body), call.length >= 0 ? call.length : -1);
    }
    for (const auto& [name, value] : call.headers.Entries()) req.header.Add(name, value);
    req.header.Set("X-Auth-Token", s->token);
    req.header.Set("User-Agent", UserAgent);

    base::Result<std::unique_ptr<base::Response>> answer = HTTP->Do(ctx, req);
    if (!answer) {
      if (base::Error err = ctx.Err()) return base::Fail(err);
      last = answer.error();
      ++i;
      continue;
    }
    std::unique_ptr<base::Response> response = std::move(*answer);

    if (response->status == 401 && !signedInAgain) {
      drain(*response);
      if (base::Result<Session> again = session(ctx, true, s->token); !again)
        return base::Fail(again.error());
      if (call.body && !call.retry)
        return base::Fail(
            base::Newf("{} {}: token expired during upload", call.method, call.object));
      signedInAgain = true;
      continue;  // the same attempt again
    }

    if (call.method == "GET" && !call.object.empty()) {
      std::string manifest = response->header.Get("X-Object-Manifest");
      if (!manifest.empty() && foreignManifest(manifest)) {
        response->Close();
        return base::Fail(
            base::Wrapf(ErrForeignLargeObject, "{}: {}", call.object, ErrForeignLargeObject));
      }
    }
    if (std::find(call.accepted.begin(), call.accepted.end(), response->status) !=
        call.accepted.end())
      return response;
    if (response->status == 404) {
      drain(*response);
      return base::Fail(ErrNotFound);
    }
    int status = response->status;
    std::string body = readErrorBody(*response, {s->token, Account.Password});
    base::Error err = base::MakeError<HTTPError>(call.method, call.object, status, body);
    // A redirect is refused like any other 4xx: following it would send the
    // token to whatever host the answer names.
    if (status < 500 && status != 429) return base::Fail(err);
    last = err;
    ++i;
  }
  return base::Fail(last);
}

bool Client::foreignManifest(std::string_view manifest) const {
  std::string_view v = base::TrimSpace(manifest);
  while (!v.empty() && v.front() == '/') v.remove_prefix(1);
  std::string_view part = v.substr(0, v.find('/'));
  std::string decoded(part);
  if (base::Result<std::string> d = base::PathUnescape(part)) decoded = *d;
  const std::string c = container();
  return !(base::EqualFold(decoded, c) || base::EqualFold(decoded, c + "+segments") ||
           base::EqualFold(decoded, c + "_segments"));
}

base::Error Client::EnsureContainer(const base::Context& ctx) {
  Call head{.method = "HEAD", .accepted = {200, 204}};
  base::Result<std::unique_ptr<base::Response>> r = doRequest(ctx, head);
  if (r) {
    drain(**r);
    return {};
  }
  if (!base::Is(r.error(), ErrNotFound)) return r.error();
  Call put{.method = "PUT", .accepted = {201, 202}};
  r = doRequest(ctx, put);
  if (!r) return r.error();
  drain(**r);
  return {};
}

}  // namespace davevizida::nimbo
