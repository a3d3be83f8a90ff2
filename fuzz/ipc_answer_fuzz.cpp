// The control client's reading of an answer: any bytes, in any pieces, are
// read or refused without a fault; an answer is complete or an error, never
// both, its body never above the limit, and the pieces it came in do not
// change what is read (except that a chunk line or trailer longer than the
// limit, which one read takes whole, is refused when it comes in pieces).
#include <string>

#include "fuzz/fuzz_check.h"
#include "internal/ipc/internal.h"

using davevizida::ipc::AnswerReader;

namespace {

constexpr size_t kLimit = 256;

struct Outcome {
  bool done = false;
  int status = 0;
  std::string body;
  std::string error;
  bool tooLarge = false;
};

Outcome read(std::string_view bytes, size_t piece) {
  AnswerReader r(kLimit);
  Outcome o;
  davevizida::base::Error err;
  for (size_t off = 0; off < bytes.size() && !err && !r.Done(); off += piece)
    err = r.Feed(bytes.substr(off, piece));
  if (!err) err = r.End();
  o.done = r.Done();
  FUZZ_CHECK(o.done != static_cast<bool>(err), "done %d with error %s", o.done, err.Text().c_str());
  if (o.done) {
    o.status = r.Status();
    o.body = r.TakeBody();
    FUZZ_CHECK(o.body.size() <= kLimit, "a body of %zu bytes", o.body.size());
    FUZZ_CHECK(o.status >= 100 && o.status <= 999, "status %d", o.status);
  } else {
    o.error = err.Text();
    o.tooLarge = r.TooLarge();
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the pieces the rest arrives in.
  size_t piece = data[0] % 16 + 1;
  std::string_view bytes = FuzzInput(data + 1, size - 1);
  Outcome whole = read(bytes, bytes.size() + 1);
  Outcome pieces = read(bytes, piece);
  if (whole.done && pieces.tooLarge) return 0;
  FUZZ_CHECK(whole.done == pieces.done && whole.status == pieces.status &&
                 whole.body == pieces.body,
             "in pieces of %zu: %d %d %s / whole: %d %d %s", piece, pieces.done, pieces.status,
             pieces.error.c_str(), whole.done, whole.status, whole.error.c_str());
  return 0;
}
