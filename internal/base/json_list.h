// Reading the list under one key of a JSON object without the document's
// tree, for long answers read to a bound (rclone's upload queue, a folder's
// listing):
//
//   std::vector<QueueItem> queue;
//   if (base::Error err = base::DecodeList(text, "queue", "queue", queue, DecodeQueueItem))
//     return err;
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace davevizida::base {

// What StreamList hands over as it reads a document.
class ListSink {
 public:
  virtual ~ListSink() = default;
  // A member of the top-level object named like the list starts: exactly
  // so, or (exact false) differing only in ASCII case. Null members are
  // passed over.
  virtual void Begin(bool exact) = 0;
  // One part of that member, as a small document {key: [element]} for each
  // element of a list in turn, or once {key: value} when the member is no
  // list (an object then stands as an empty one).
  virtual void Part(const Json& doc) = 0;
  virtual void End() = 0;
};

// Parses text as ParseJson does (the same refusals and texts) and hands
// the members named key of its top-level object to sink, never building
// the document's tree: each element of the list is built alone and dropped
// after the sink has seen it, and every other member is only checked. A
// document that is neither an object nor null is refused as JsonReader
// refuses it, under what.
Error StreamList(std::string_view text, std::string_view what, std::string_view key,
                 ListSink& sink);

// The list under key of the JSON object in text, decoded as
//   JsonReader(*ParseJson(text), what).GetList(key, out, decode)
// would decode it, with the same results and error texts, but through
// StreamList: a long list costs about its records, not the several times
// its text that the document's tree takes. (One difference: of a name
// repeated within the object, every non-null member counts in its own
// place, where the tree keeps only the last value, in the first place.)
template <class T, class F>
Error DecodeList(std::string_view text, std::string_view what, std::string_view key,
                 std::vector<T>& out, F decode) {
  struct Candidate {
    bool exact = false;
    std::vector<T> items;
    Error err;
  };
  class Sink : public ListSink {
   public:
    Sink(std::string_view what, std::string_view key, F& decode)
        : what_(what), key_(key), decode_(decode) {}
    void Begin(bool exact) override { cur_ = Candidate{exact, {}, {}}; }
    void Part(const Json& doc) override {
      if (cur_.err) return;
      std::vector<T> one;
      JsonReader r(doc, what_);
      r.GetList(key_, one, decode_);
      if (Error e = r.Err()) {
        cur_.err = e;
        return;
      }
      for (T& item : one) cur_.items.push_back(std::move(item));
    }
    void End() override {
      // As JsonReader::Find chooses: the last member named exactly, else the
      // last one named in another case.
      if (!best || cur_.exact || !best->exact) best = std::move(cur_);
      cur_ = Candidate{};
    }
    std::optional<Candidate> best;

   private:
    std::string_view what_, key_;
    F& decode_;
    Candidate cur_;
  };
  Sink sink(what, key, decode);
  if (Error err = StreamList(text, what, key, sink)) return err;
  if (!sink.best) return {};
  if (sink.best->err) return sink.best->err;
  out = std::move(sink.best->items);
  return {};
}

}  // namespace davevizida::base
