// Search of the stored items: the fixed list of type names the callers check
// their filter against. The operation is Session's Search (session.h); the
// query and page are SearchQuery and SearchPage (records.h).
#pragma once

#include <string>
#include <vector>

namespace davevizida::apiv2 {

// The search type names, in the order they are offered: "photos", "videos",
// "audio", "documents", "archives", "folders", "other".
const std::vector<std::string>& SearchTypes();

// The most characters (Unicode code points) of words one search takes.
inline constexpr size_t kMaxSearchText = 200;

}  // namespace davevizida::apiv2
