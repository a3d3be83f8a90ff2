// Pieces of the legacy quota lookup, shared with the package's tests only.
#pragma once

#ifndef DZ_PACKAGE_NIMBO
#error "pkg/nimbo/legacy_internal.h is private to the nimbo package"
#endif

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"

namespace davevizida::nimbo {

// Answers above this many bytes are refused.
inline constexpr size_t kLegacyAnswerLimit = 1 << 20;

// Sends the request; a transport failure comes back unchanged. A 200 answer's
// body (at most kLegacyAnswerLimit bytes) goes to decode, whose error is
// returned; any other status is "HTTP <status>". The answer is closed on
// every way out.
base::Error doJSON(const base::Context& ctx, base::HttpClient& http, const base::Request& req,
                   const std::function<base::Error(std::string_view body)>& decode);

// The raw JSON text of the top-level object member `key` in a well-formed
// JSON document, matched as the house JSON reader matches names (the exact
// name, else one differing only in ASCII case; of several, the last). Empty
// when the document is no object or has no such member. A JSON null is the
// text "null".
base::Result<std::string> rawMember(std::string_view document, std::string_view key);

// The API's raw "quota" value as rclone takes a size: a JSON integer within
// the signed 64-bit range unchanged; a JSON string with blanks and then
// upper-case "B"s removed and the rest upper-cased, which must be digits and
// "." with at most one final unit letter (K, M, G, T, P, E).
base::Result<std::string> quotaSuffix(std::string_view raw);

}  // namespace davevizida::nimbo
