// Errors as values.
//
// An Error is a cheap, copyable handle; the empty Error means "no error".
// Every error has a text, may wrap causes (one for a wrap, several for a
// join) and may carry a typed detail. Sentinel errors are package-level
// constants compared by identity after unwrapping:
//
//   inline const base::Error ErrNotFound = base::New("not found in Nimbo");
//   if (base::Is(err, ErrNotFound)) ...
//
// Typed errors derive from base::ErrorDetail and are found with As:
//
//   if (auto* h = base::As<HTTPError>(err)) ... h->Status ...
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace davevizida::base {

class Error;

// The typed part of an error. Text() is the error's whole text. Is() lets a
// detail match a sentinel it is not wrapping (an HTTP 413 matching "storage
// full"); Unwrap() names the causes the detail wraps. Unwrap returns errors
// the detail holds, never ones it makes on the call: As hands out pointers
// into them that must outlive the call.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  virtual std::string Text() const = 0;
  virtual bool Is(const Error& target) const;
  virtual std::vector<Error> Unwrap() const;
};

// [[nodiscard]]: an error is looked at or passed on; one dropped on purpose
// goes through Ignore with a comment giving the reason.
class [[nodiscard]] Error {
 public:
  Error() = default;

  // True when this holds an error.
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The error's text; "" for no error.
  std::string Text() const;
  // The directly wrapped causes (none for a plain error).
  std::vector<Error> Causes() const;
  // The typed detail, if any.
  const ErrorDetail* Detail() const;

  // Identity: two handles are the same error when they share one origin.
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;

  friend Error New(std::string text);
  friend Error Errorf(std::vector<Error> causes, std::string text);
  friend Error Join(std::vector<Error> errs);
  friend Error FromDetail(std::shared_ptr<const ErrorDetail> detail);
};

template <class T>
using Result = std::expected<T, Error>;

// Drops an error on purpose: `base::Ignore(db.Close());  // <why>`.
inline void Ignore(const Error&) {}
template <class T>
void Ignore(const Result<T>&) {}

// `return base::Fail(err);` from a function returning Result<T>.
inline std::unexpected<Error> Fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}

// A value handed back together with an error: a partial listing and the error
// that cut it short, the existing item with "already exists". Both are kept.
template <class T>
struct WithError {
  T value{};
  Error err;
};

// errors.New.
Error New(std::string text);

// An error with the given whole text that wraps the causes (fmt.Errorf with
// %w). The usual form is Wrapf below.
Error Errorf(std::vector<Error> causes, std::string text);

// "context: cause". An empty cause gives an empty error, so that
// `return Wrap(f(), "step");` passes success through.
Error Wrap(const Error& cause, std::string_view context);

// Formats the whole text with fmt (an Error argument prints its text) and
// wraps the cause: Wrapf(err, "download {}: {}", path, err). An empty cause
// gives an empty error.
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args);

// A plain error from a format, no cause: Newf("invalid GUID {}", Quote(s)).
template <class... Args>
Error Newf(fmt::format_string<Args...> format, Args&&... args) {
  return New(fmt::format(format, std::forward<Args>(args)...));
}

// errors.Join: empty errors are dropped; none left gives the empty error; the
// text is the texts joined by newlines.
Error Join(std::vector<Error> errs);

// An error whose text and behaviour come from a typed detail.
Error FromDetail(std::shared_ptr<const ErrorDetail> detail);
template <class T, class... Args>
Error MakeError(Args&&... args) {
  return FromDetail(std::make_shared<const T>(std::forward<Args>(args)...));
}

// errors.Is: err or any error it wraps is target (by identity), or a detail
// on the way says it matches target.
bool Is(const Error& err, const Error& target);

// errors.As: the first detail of type T in err's tree (depth first, err first).
template <class T>
const T* As(const Error& err);

// Operating-system errors --------------------------------------------------

// Conditions that callers test for with Is; an Errno or PathError matches the
// one its errno number stands for.
inline const Error ErrNotExist = New("file does not exist");
inline const Error ErrExist = New("file already exists");
inline const Error ErrPermission = New("permission denied");

// A failed system call's errno. Text: strerror's text in lower case as Go
// prints it ("no such file or directory").
class Errno : public ErrorDetail {
 public:
  explicit Errno(int number) : Number(number) {}
  std::string Text() const override;
  bool Is(const Error& target) const override;
  int Number;
};
Error ErrnoError(int number);

// "op path: cause", as Go's *PathError ("open /x: no such file or directory").
class PathError : public ErrorDetail {
 public:
  PathError(std::string op, std::string path, Error cause)
      : Op(std::move(op)), Path(std::move(path)), Cause(std::move(cause)) {}
  std::string Text() const override;
  std::vector<Error> Unwrap() const override { return {Cause}; }
  std::string Op;
  std::string Path;
  Error Cause;
};
// PathError for the current errno (or the given one).
Error PathErrorFromErrno(std::string op, std::string path, int number);

// Implementation ------------------------------------------------------------

template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  if (!cause) return Error();
  return Errorf({cause}, fmt::format(format, std::forward<Args>(args)...));
}

namespace detail {
template <class T>
const T* AsImpl(const Error& err) {
  if (!err) return nullptr;
  const ErrorDetail* d = err.Detail();
  if (d != nullptr) {
    if (auto* t = dynamic_cast<const T*>(d)) return t;
    for (const Error& c : d->Unwrap())
      if (auto* t = AsImpl<T>(c)) return t;
  }
  for (const Error& c : err.Causes())
    if (auto* t = AsImpl<T>(c)) return t;
  return nullptr;
}
}  // namespace detail

template <class T>
const T* As(const Error& err) {
  return detail::AsImpl<T>(err);
}

}  // namespace davevizida::base

// An Error formats as its text, and the empty error as "<nil>" (Go's %v).
template <>
struct fmt::formatter<davevizida::base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const davevizida::base::Error& e, Ctx& ctx) const {
    std::string text = e ? e.Text() : std::string("<nil>");
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
