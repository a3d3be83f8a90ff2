// How the data of an opened placeholder is cut for Windows: the aligned
// range to deliver, and the sink that hands the engine's bytes over in
// aligned chunks of at most 1 MiB.
#pragma once

#ifndef DZ_PACKAGE_WINSYNC
#error "internal/winsync/hydrate.h is private to the winsync package"
#endif

#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/winsync/sync_loop.h"
#include "pkg/syncengine/engine.h"

namespace davevizida::winsync {

inline constexpr int64_t kHydrationAlign = 4096;
inline constexpr int64_t kHydrationChunk = 1 << 20;

struct hydrationSpan {
  int64_t start = 0;
  int64_t end = 0;
  base::Error err;
};
// [offset aligned down, offset + length aligned up) within size. A negative
// value, an offset beyond size or an end past 2^63 is "invalid hydration
// request: offset %d length %d size %d".
hydrationSpan hydrationRange(int64_t offset, int64_t length, int64_t size);

// Every chunk starts at a multiple of 4096; every chunk but the last is
// exactly 1 MiB, and the last is a multiple of 4096 unless it ends the file.
class alignedWriter final : public syncengine::Writer {
 public:
  alignedWriter(sendFunc send, int64_t start, int64_t end, int64_t fileSize);
  // All of data or the first failure; once failed, every call gives it.
  base::Error Write(std::string_view data) override;
  base::Error flush();
  // Hands over what is left; short data is ErrShortData.
  base::Error Close();
  // Everything before it has been handed over.
  int64_t sent() const { return offset; }

 private:
  sendFunc send;
  int64_t offset;
  int64_t end;
  int64_t fileSize;
  // One buffer per request, reused for every chunk.
  std::string buf;
  base::Error err;
};

}  // namespace davevizida::winsync
