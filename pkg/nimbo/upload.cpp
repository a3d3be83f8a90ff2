// Segmented uploads from a source that can be read at any offset (a file):
// two segments go at once, each read straight from the source at its own
// offset, so neither is held in memory and either can be sent again.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"
#include "pkg/nimbo/client.h"
#include "pkg/nimbo/internal.h"

namespace davevizida::nimbo {

namespace {

// The store takes two segments of one upload at full speed side by side;
// more streams gain nothing and only add connections.
constexpr int kSegmentsInFlight = 2;

}  // namespace

base::Result<size_t> SectionReader::Read(char* buf, size_t n) {
  if (left_ == 0) return size_t{0};
  n = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
  base::Result<size_t> got = source_.ReadAt(buf, n, offset_);
  if (got && *got == 0) got = base::Fail(base::New("unexpected EOF"));
  if (!got) {
    if (failed_) failed_(got.error());
    return got;
  }
  offset_ += static_cast<int64_t>(*got);
  left_ -= static_cast<int64_t>(*got);
  return got;
}

bool Client::canReadAtOffsets(base::Reader& body) {
  // Only a reader that offers reads at offsets: one that can merely seek may
  // keep state of its own along one read in order (a hash of what it gave).
  return dynamic_cast<ReaderAt*>(&body) != nullptr;
}

base::Error Client::putSegmentsAt(const base::Context& ctx, base::Reader& body, int64_t size,
                                  std::string_view prefix, std::vector<std::string>& left) {
  auto& source = dynamic_cast<ReaderAt&>(body);
  auto* seeker = dynamic_cast<Seeker*>(&body);
  // Segments start at the reader's position, as a sequential read would; a
  // reader that cannot tell its position starts at 0.
  int64_t start = 0;
  if (seeker != nullptr) {
    if (base::Result<int64_t> pos = seeker->Seek(0, SEEK_CUR)) start = *pos;
    // A source that is known to be short fails before a segment is stored.
    if (base::Result<int64_t> end = seeker->Seek(0, SEEK_END)) {
      base::Result<int64_t> back = seeker->Seek(start, SEEK_SET);
      if (!back) return base::Wrap(back.error(), "read upload");
      if (*end - start < size) return base::Wrap(base::New("unexpected EOF"), "read upload");
    }
  }
  const int64_t chunk = chunkSize();
  const int64_t count = (size + chunk - 1) / chunk;

  base::CancelableContext inner = base::WithCancel(ctx);
  base::Mutex mu;
  int64_t next = 0;
  base::Error first;
  // Index order: what a failure leaves for the clean-up.
  std::vector<std::pair<int64_t, std::string>> maybeStored;

  // The first failure ends the upload: the other segment in flight is
  // stopped at once, since what it would still store is only removed again.
  auto fail = [&](const base::Error& err) {
    base::MutexLock lock(mu);
    if (first) return;
    first = err;
    inner.cancel();
  };

  auto sendOne = [&](int64_t index, const std::string& name) -> base::Error {
    const int64_t offset = index * chunk;
    const int64_t length = std::min(chunk, size - offset);
    base::Error readFailure;  // only the attempt in progress reads the source
    Call call{.method = "PUT", .object = name, .length = length, .accepted = {201}};
    call.body = [&]() -> base::Result<std::unique_ptr<base::Reader>> {
      if (readFailure) return base::Fail(base::Wrap(readFailure, "read upload"));
      return std::make_unique<SectionReader>(source, start + offset, length,
                                             [&](const base::Error& err) {
                                               readFailure = err;
                                               fail(base::Wrap(err, "read upload"));
                                             });
    };
    base::Result<std::unique_ptr<base::Response>> r = doRequest(inner.ctx, call);
    if (r) {
      drain(**r);
      return {};
    }
    // An earlier attempt may have been cut after its whole body arrived,
    // whatever ended the last one.
    if (readFailure || mayHaveStored(r.error())) {
      base::MutexLock lock(mu);
      maybeStored.emplace_back(index, name);
    }
    if (readFailure) return base::Wrap(readFailure, "read upload");
    return r.error();
  };

  auto worker = [&] {
    for (;;) {
      int64_t index;
      {
        base::MutexLock lock(mu);
        if (first || next >= count) return;
        index = next++;
      }
      std::string name = SegmentName(prefix, index);
      if (base::Error err = sendOne(index, name)) {
        fail(err);
        continue;
      }
      base::MutexLock lock(mu);
      maybeStored.emplace_back(index, std::move(name));
    }
  };
  {
    std::vector<std::jthread> streams;
    for (int i = 1; i < std::min<int64_t>(kSegmentsInFlight, count); ++i)
      streams.emplace_back(worker);
    worker();
  }
  inner.cancel();
  if (!first) return {};
  std::sort(maybeStored.begin(), maybeStored.end());
  for (auto& [index, name] : maybeStored) left.push_back(std::move(name));
  // The caller's own cancellation is what ended the upload, whichever
  // segment saw it first.
  if (base::Error err = ctx.Err()) return err;
  return first;
}

}  // namespace davevizida::nimbo
