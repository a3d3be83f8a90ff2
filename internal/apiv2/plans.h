// Plans, checkout, subscription and storage use: the byte format of every
// account text, and the web site's name. The operations are Session's and
// Client's (session.h, client.h); the texts are Subscription's StatusText and
// SourceText (records.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace davevizida::apiv2 {

// The service's web site, named for purchases made there.
inline constexpr std::string_view kWebSiteName = "nimbo.cloud";

// A size in decimal units with at most one decimal: "1 bytes", "999 bytes",
// "1 KB", "1.2 KB", "999.9 KB", "1 MB" (never "1000 KB"), up to "9.2 EB".
// Negative sizes are written as plain bytes.
std::string FormatBytes(int64_t bytes);

}  // namespace davevizida::apiv2
