// The error values of the object-store client.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace davevizida::nimbo {

// The sign-in was refused (401 or 403).
inline const base::Error ErrBadLogin = base::New("Nimbo did not accept that email and password");
// Any container request answered 404.
inline const base::Error ErrNotFound = base::New("not found in Nimbo");
// Never returned itself: an HTTPError with status 413 matches it.
inline const base::Error ErrStorageFull = base::New("your Nimbo storage is full");
// A large object whose manifest names another container; wrapped with the
// object name ("name: large object refers to another container").
inline const base::Error ErrForeignLargeObject =
    base::New("large object refers to another container");

// The object was replaced while it was being read; wrapped with the name.
inline const base::Error ErrChanged = base::New("object changed in Nimbo while it was read");

// An answer whose status the operation does not accept (and that is not a
// 404). Found in an error chain with base::As<HTTPError>.
class HTTPError : public base::ErrorDetail {
 public:
  HTTPError(std::string method, std::string object, int status, std::string body)
      : Method(std::move(method)),
        Object(std::move(object)),
        Status(status),
        Body(std::move(body)) {}

  // "Nimbo storage GET \"a.txt\": HTTP 503 busy". Other programs match
  // "http 413" in its lower-cased form, so the shape is fixed.
  std::string Text() const override;
  // Matches ErrStorageFull when the status is 413, nothing else.
  bool Is(const base::Error& target) const override;

  std::string Method;  // "GET", "HEAD", "PUT", "DELETE"
  std::string Object;  // as the caller named it; empty for the container
  int Status;
  std::string Body;  // at most the first 512 bytes of the answer, trimmed
};

}  // namespace davevizida::nimbo
