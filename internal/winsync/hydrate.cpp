// Data and listings on demand: the content of an opened placeholder, a
// folder's children for Explorer, and the background downloads of files kept
// on this device.
#include "internal/winsync/syncer.h"

namespace davevizida::winsync {

namespace {
const base::Error errNoDownload = base::New("files cannot be downloaded on opening yet");
}  // namespace

hydrateResult syncer::hydrate(const base::Context&, std::string_view, std::string_view, int64_t,
                              int64_t offset, int64_t length, const sendFunc&) {
  return {offset, offset + length, errNoDownload};
}

void syncer::refreshStale(std::string_view, const syncengine::Item&) {}

base::Result<std::vector<syncengine::Item>> syncer::populate(const base::Context&,
                                                             std::string_view) {
  // The loop places every item itself.
  return std::vector<syncengine::Item>{};
}

void syncer::downloadLater(std::string_view) {}

}  // namespace davevizida::winsync
