// How the data of an opened placeholder is cut for Windows: the aligned
// range to deliver, and the sink that hands the engine's bytes over in
// aligned chunks of at most 1 MiB.
#pragma once

#ifndef DZ_PACKAGE_WINSYNC
#error "internal/winsync/hydrate.h is private to the winsync package"
#endif

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/winsync/sync_loop.h"
#include "pkg/syncengine/engine.h"

namespace davevizida::winsync {

inline constexpr int64_t kHydrationAlign = 4096;
inline constexpr int64_t kHydrationChunk = 1 << 20;
// How far one fetch reaches past what was read: a first read brings
// kFirstAhead, and each read that goes on where the last fetch of the file
// went brings twice as much as that one, up to kMaxAhead. That stays below
// the size from which the client splits a GET into parallel streams, each
// holding data of its own: one stream of 1 MiB chunks keeps the memory of
// an open small.
inline constexpr int64_t kFirstAhead = 2 << 20;
inline constexpr int64_t kMaxAhead = 32 << 20;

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
// With need inside the range, the chunk that reaches need goes as soon as it
// is complete (and may be shorter), so that a reader waits for no more than
// it asked for.
class alignedWriter final : public syncengine::Writer {
 public:
  alignedWriter(sendFunc send, int64_t start, int64_t end, int64_t fileSize, int64_t need = 0);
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
  int64_t need;
  // One buffer per request, reused for every chunk.
  std::string buf;
  base::Error err;
};

// The fetches of opened files under way. A read whose data one of them is
// about to send waits for it rather than asking Nimbo for the same bytes
// again, and a file read from start to end is fetched in ever longer
// ranges, so that it takes a few long GETs instead of one per read.
class readAhead {
 public:
  struct planned {
    uint64_t id = 0;
    int64_t end = 0;
  };
  // Waits while a fetch of the same version under way is bringing
  // [start, need); true once it has sent all of it, false when none is or
  // it ended short (the caller then fetches the range itself).
  bool join(const base::Context& ctx, std::string_view identity, int64_t start, int64_t need)
      EXCLUDES(mu);
  // A fetch from start (a multiple of 4096) of the version named by
  // identity, reaching at least need.
  planned begin(std::string_view identity, int64_t start, int64_t need, int64_t fileSize)
      EXCLUDES(mu);
  // Everything before upTo has been handed to the platform.
  void sent(uint64_t id, int64_t upTo) EXCLUDES(mu);
  void end(uint64_t id) EXCLUDES(mu);

 private:
  struct fetch {
    uint64_t id = 0;
    std::string identity;
    int64_t start = 0;
    int64_t end = 0;
    int64_t sent = 0;
  };
  base::Mutex mu;
  std::condition_variable_any moved;
  std::map<uint64_t, fetch> live GUARDED_BY(mu);
  uint64_t next GUARDED_BY(mu) = 1;
  // The last fetches that ended, newest last, so that a read going on from
  // one is seen as sequential.
  std::deque<fetch> recent GUARDED_BY(mu);
};

}  // namespace davevizida::winsync
