// JSON as the stored files and peers expect it, over nlohmann's ordered_json
// (members come out in the order they were set).
//
// Reading is lenient the way Go's encoding/json is: a missing member or null
// leaves the field's zero value, unknown members are ignored, but a member of
// the wrong type fails the whole decode, and integers must be exact.
//
//   base::JsonReader r(doc);
//   r.Get("name", item.Name);
//   r.Get("size", item.Size);
//   r.Get("modified", item.Modified);   // RFC 3339
//   if (base::Error err = r.Err()) return err;
//
// Writing matches Go's encoder: "<", ">", "&", U+2028 and U+2029 escaped,
// invalid UTF-8 replaced by U+FFFD (never thrown), Go's float texts; compact
// or indented by two spaces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace davevizida::base {

using Json = nlohmann::ordered_json;

// Parses one JSON value (trailing white space allowed, nothing else). Never
// throws.
Result<Json> ParseJson(std::string_view text);
// The code unit of the "\uXXXX" escape at s[i], or -1.
int EscapedUnit(std::string_view s, size_t i);

// Go's json.Marshal (compact, no final newline).
std::string Marshal(const Json& value);
// Go's json.MarshalIndent(v, "", "  ") plus a final newline: the form of the
// state files.
std::string MarshalIndent(const Json& value);
// Indented by two spaces, without the final newline.
std::string MarshalIndentNoNewline(const Json& value);

// Appends one JSON string (quotes included) as Marshal writes it; for
// writers of fixed record layouts that skip building a Json value.
void AppendJsonString(std::string& out, std::string_view s);

// Reads the members of one JSON object into fields. The first problem is
// kept (later calls do nothing) and reported by Err(). The reader refers to
// the value it was given, which must outlive it.
class JsonReader {
 public:
  // A value that is not an object (and not null) is an error at once.
  explicit JsonReader(const Json& object, std::string_view what = "");
  // The reader keeps a pointer to the value: a temporary would dangle.
  explicit JsonReader(Json&&, std::string_view = "") = delete;

  JsonReader& Get(std::string_view key, std::string& out);
  JsonReader& Get(std::string_view key, bool& out);
  JsonReader& Get(std::string_view key, int64_t& out);
  JsonReader& Get(std::string_view key, int& out);
  JsonReader& Get(std::string_view key, uint64_t& out);
  JsonReader& Get(std::string_view key, double& out);
  JsonReader& Get(std::string_view key, Time& out);  // RFC 3339 text
  JsonReader& Get(std::string_view key, std::vector<std::string>& out);
  // A nested value handed to a decoding function (skipped when missing or
  // null): r.Get("plan", plan, DecodePlan).
  template <class T, class F>
  JsonReader& Get(std::string_view key, T& out, F decode) {
    if (err_) return *this;
    const Json* v = Find(key);
    if (v == nullptr) return *this;
    if (Error e = decode(*v, out)) err_ = Field(key, e);
    return *this;
  }
  // A list whose elements are decoded by the function.
  template <class T, class F>
  JsonReader& GetList(std::string_view key, std::vector<T>& out, F decode) {
    if (err_) return *this;
    const Json* v = Find(key);
    if (v == nullptr) return *this;
    if (!v->is_array()) {
      err_ = TypeError(key, "array");
      return *this;
    }
    out.clear();
    for (const Json& e : *v) {
      T item{};
      if (!e.is_null()) {
        if (Error de = decode(e, item)) {
          err_ = Field(key, de);
          return *this;
        }
      }
      out.push_back(std::move(item));
    }
    return *this;
  }

  // The member, or nullptr when missing or null.
  const Json* Find(std::string_view key) const;
  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  Error Err() const { return err_; }

 private:
  Error TypeError(std::string_view key, std::string_view want) const;
  Error Field(std::string_view key, const Error& cause) const;
  const Json* object_;
  std::string what_;
  Error err_;
};

// Decoders for single values, usable with JsonReader::Get/GetList.
Error DecodeString(const Json& v, std::string& out);
Error DecodeInt64(const Json& v, int64_t& out);

// Members that Go's `omitempty` would drop are not set: "", 0, false.
void SetOmitEmpty(Json& object, std::string_view key, const std::string& value);
void SetOmitEmpty(Json& object, std::string_view key, int64_t value);
void SetOmitEmpty(Json& object, std::string_view key, bool value);
// Without these, a string literal would pick the bool form and an int would be
// ambiguous.
void SetOmitEmpty(Json& object, std::string_view key, const char* value);
void SetOmitEmpty(Json& object, std::string_view key, int value);

// A list as Go writes a slice: null for an absent list, [] for an empty one.
Json StringList(const std::optional<std::vector<std::string>>& list);
// A time as Go's encoder writes it (RFC 3339 with nanoseconds). As Go's
// Time.MarshalJSON, a time whose text would not be RFC 3339 (and could not be
// read back) fails: "Time.MarshalJSON: year outside of range [0,9999]", or
// "... timezone hour outside of range [0,23]".
Result<Json> TimeJson(const Time& t);
// The same quoted text appended to out, for writers of fixed record layouts;
// on failure nothing is appended.
Error AppendJsonTime(std::string& out, const Time& t);

}  // namespace davevizida::base
