// The values fixed when the program is built: the feed's host and the
// release keys.
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/update/checker.h"
#include "internal/update/internal.h"

namespace davevizida::update {

// Supplies the build-time feed host, the feed address built on it, and the release keys, which
// pass through one decoder whether built in or extra.
std::string_view SiteHost() {
  return DZ_FEED_HOST;
}

std::string DefaultFeedURL() {
  return "https://" + std::string(SiteHost()) + "/Releases/DavevIzida";
}

std::vector<std::string> DecodeKeys(std::string_view builtin, std::string_view extra) {
  // The built-in text goes in whole as the first entry; only the extra text is split at commas.
  std::vector<std::string> entries{std::string(builtin)};
  if (!extra.empty()) {
    for (std::string& e : base::Split(extra, ",")) entries.push_back(std::move(e));
  }
  std::vector<std::string> keys;
  for (const std::string& e : entries) {
    base::Result<std::string> key = base::Base64Decode(base::TrimSpace(e));
    // A dropped entry raises no error, so the list can come back empty.
    if (key && key->size() == 32) keys.push_back(std::move(*key));
  }
  return keys;
}

std::vector<std::string> PublicKeys() {
  return DecodeKeys(DZ_RELEASE_KEY, DZ_EXTRA_RELEASE_KEYS);
}

}  // namespace davevizida::update
