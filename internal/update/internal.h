// Helpers of the update package that no other package uses.
#pragma once

#ifndef DZ_PACKAGE_UPDATE
#error "internal/update/internal.h is private to the update package"
#endif

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"

namespace davevizida::update {

// Whether the file's SHA-256, as lower-case hexadecimal, equals want ignoring
// letter case; an error when the file cannot be opened or read (then false).
base::Result<bool> fileMatches(std::string_view path, std::string_view want);

// The file's SHA-256 as 64 lower-case hexadecimal digits, read as a stream.
base::Result<std::string> hashPath(std::string_view path);

// The release keys of a built-in text and a comma-separated extra text: each
// entry trimmed and decoded as standard Base64; those that fail or do not
// give 32 bytes are dropped; the order stays.
std::vector<std::string> DecodeKeys(std::string_view builtin, std::string_view extra);

// Whether "v"+version is a valid semantic version.
bool ValidVersion(std::string_view version);

// A URL as the update code needs it: the whole text, and its scheme (lower
// case), host and path (still escaped).
struct URLParts {
  std::string URL;
  std::string Scheme;
  std::string Host;
  std::string Path;
};
// An absolute URL of any scheme.
base::Result<URLParts> ParseURL(std::string_view url);
// ref resolved against base as RFC 3986 says (dot segments removed).
base::Result<URLParts> ResolveURL(std::string_view base, std::string_view ref);

// The file name under which an installer from this URL is kept: the last
// element of its path, unescaped, or "davevizida-update" when there is none
// or it could leave the folder or is no plain name (".", "..", a separator,
// a drive colon, NUL or a control character).
std::string InstallerName(const URLParts& url);
inline constexpr std::string_view kFallbackName = "davevizida-update";

// Whether the feed is plain http on the loopback address, the one case in
// which installers may come over plain http.
bool LoopbackFeed(std::string_view feedURL);

// A GET that follows at most 10 redirects as Go's client does, each
// Location resolved against the URL that answered. checkHop, when given,
// sees every URL before it is requested (the first included) and may refuse
// it. The answer is the first one that is not a redirect.
struct Fetched {
  std::unique_ptr<base::Response> Response;
  std::string URL;  // the URL that gave the answer
};
base::Result<Fetched> GetFollowing(
    const base::Context& ctx, base::HttpClient& http, std::string_view url,
    const base::Headers& header,
    const std::function<base::Error(const URLParts&)>& checkHop = nullptr);

}  // namespace davevizida::update
