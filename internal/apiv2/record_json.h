// The package's own helpers for the JSON forms of its records: a writer that
// keeps the first time Go's encoder would refuse, and readers of optional
// members.
#pragma once

#ifndef DZ_PACKAGE_APIV2
#error "internal/apiv2/record_json.h is private to the apiv2 package"
#endif

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace davevizida::apiv2::record_json {

// Builds the members of one record and keeps the first value that cannot be
// written (a time outside RFC 3339), so the whole record fails as Go's
// encoder fails.
class Writer {
 public:
  base::Json Time(const base::Time& t) { return Take(base::TimeJson(t)); }
  base::Json Time(const std::optional<base::Time>& t) { return t ? Time(*t) : base::Json(nullptr); }
  base::Json Take(base::Json j) { return j; }
  base::Json Take(base::Result<base::Json> j) {
    if (j) return std::move(*j);
    if (!err_) err_ = j.error();
    return base::Json(nullptr);
  }
  // A list as Go writes a slice: null when it was absent, [] when empty.
  template <class T>
  base::Json List(const std::optional<std::vector<T>>& list) {
    if (!list) return base::Json(nullptr);
    base::Json arr = base::Json::array();
    for (const T& e : *list) arr.push_back(Take(ToJSON(e)));
    return arr;
  }
  base::Result<base::Json> Done(base::Json j) const {
    if (err_) return base::Fail(err_);
    return j;
  }

 private:
  base::Error err_;
};

inline base::Json OptionalText(const std::optional<std::string>& s) {
  return s ? base::Json(*s) : base::Json(nullptr);
}

// Optional members: absent or null leaves them absent.
inline void GetOptional(base::JsonReader& r, std::string_view key, std::optional<base::Time>& out) {
  if (!r.Has(key)) return;
  base::Time t;
  r.Get(key, t);
  if (!r.Err()) out = t;
}

inline void GetOptional(base::JsonReader& r, std::string_view key,
                        std::optional<std::string>& out) {
  if (!r.Has(key)) return;
  std::string s;
  r.Get(key, s);
  if (!r.Err()) out = std::move(s);
}

inline void GetOptional(base::JsonReader& r, std::string_view key, std::optional<int64_t>& out) {
  if (!r.Has(key)) return;
  int64_t n = 0;
  r.Get(key, n);
  if (!r.Err()) out = n;
}

inline void GetOptional(base::JsonReader& r, std::string_view key,
                        std::optional<std::vector<std::string>>& out) {
  if (!r.Has(key)) return;
  std::vector<std::string> list;
  r.Get(key, list);
  if (!r.Err()) out = std::move(list);
}

template <class T>
inline void GetOptionalList(base::JsonReader& r, std::string_view key,
                            std::optional<std::vector<T>>& out) {
  if (!r.Has(key)) return;
  std::vector<T> list;
  r.GetList(key, list, [](const base::Json& v, T& e) { return FromJSON(v, e); });
  if (!r.Err()) out = std::move(list);
}

template <class T>
auto Decode() {
  return [](const base::Json& v, T& out) { return FromJSON(v, out); };
}

}  // namespace davevizida::apiv2::record_json
