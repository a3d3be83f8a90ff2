/*
 * Signs in and reads a container's usage with a single HEAD, keeping nothing between calls. Probe
 * gets a session from keystone and hands its storage URL and token to readContainer, which builds
 * its own HTTP client and turns the answer's headers into an Info. ErrNotFound passes between the
 * two as a signal: Probe turns it into a zero Info, while other read failures get a prefix.
 */
#include "pkg/nimbo/probe.h"

#include <chrono>
#include <memory>

#include "internal/base/http.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/version/version.h"
#include "pkg/nimbo/errors.h"
#include "pkg/nimbo/internal.h"

namespace davevizida::nimbo {

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(15);
// Covers the HEAD from connecting to draining the answer; the sign-in runs under the caller's
// context alone.
constexpr auto kRequestTimeout = std::chrono::seconds(30);

// A usage header that must be there as a decimal number.
base::Result<int64_t> requiredInt(const base::Headers& headers, std::string_view name) {
  // Absence is tested before parsing so that a missing header and an unreadable one give different
  // messages.
  if (!headers.Has(name)) return base::Fail(base::Newf("missing {} header", name));
  base::Result<int64_t> n = base::ParseInt(headers.Get(name));
  if (!n) return base::Fail(base::Wrapf(n.error(), "{} header: {}", name, n.error()));
  return *n;
}

// One HEAD of the container. 404 comes back as ErrNotFound.
base::Result<Info> readContainer(const base::Context& ctx, const KeystoneSession& session,
                                 std::string_view container, std::string_view userAgent) {
  base::Request req;
  req.method = "HEAD";
  req.url = containerURL(session.storage, container);
  req.header.Set("X-Auth-Token", session.token);
  req.header.Set("User-Agent", userAgent);

  base::ClientOptions options;
  options.connectTimeout = kConnectTimeout;
  base::HttpClient http(options);
  auto [requestCtx, cancel] = base::WithTimeout(ctx, kRequestTimeout);
  base::Result<std::unique_ptr<base::Response>> answer = http.Do(requestCtx, req);
  if (!answer) {
    cancel();
    return base::Fail(answer.error());
  }
  base::Response& response = **answer;
  const int status = response.status;
  // Copied out, like the status, because the rest of the function works on them after the body is
  // drained and the request context cancelled.
  const base::Headers headers = response.header;
  drain(response);
  cancel();

  // Must come before the general status check, which would make a 404 an HTTPError and so fail the
  // probe of a new account.
  if (status == 404) return base::Fail(ErrNotFound);
  if (status != 200 && status != 204)
    return base::Fail(base::MakeError<HTTPError>("HEAD", "", status, ""));

  Info info;
  base::Result<int64_t> used = requiredInt(headers, "X-Container-Bytes-Used");
  if (!used) return base::Fail(used.error());
  base::Result<int64_t> count = requiredInt(headers, "X-Container-Object-Count");
  if (!count) return base::Fail(count.error());
  info.UsedBytes = *used;
  info.Objects = *count;
  // Unlike the two counters, the quota is optional: absent or not a number, it reads as 0.
  info.QuotaBytes = headerInt(headers, "X-Container-Meta-Quota-Bytes");
  return info;
}

}  // namespace

base::Result<Info> Probe(const base::Context& ctx, std::string_view authURL,
                         const Account& account) {
  const std::string userAgent = version::UserAgent();
  base::Result<KeystoneSession> session =
      keystone(ctx, authURL, account.Email, account.Password, userAgent, base::SystemClock());
  if (!session) return base::Fail(session.error());

  base::Result<Info> info = readContainer(ctx, *session, account.Container(), userAgent);
  if (info) return info;
  if (base::Is(info.error(), ErrNotFound)) return Info{};
  return base::Fail(base::Wrap(info.error(), "read Nimbo storage info"));
}

}  // namespace davevizida::nimbo
