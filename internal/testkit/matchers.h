// Assertions and matchers for errors that print the error's text on failure:
//
//   ASSERT_OK(st->close());                    // a base::Error
//   ASSERT_OK(opened);                         // a base::Result<T>
//   EXPECT_THAT(err, testkit::ErrorIs(nimbo::ErrNotFound));
//   EXPECT_THAT(result, testkit::ErrorIs(base::ErrNotExist));
//
// Including this header also makes gtest print a base::Error as its text
// ("<nil>" for none), in failure messages and with `<< err`.
#pragma once

#include <ostream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/error.h"
#include "internal/base/text.h"

namespace davevizida::base {

inline void PrintTo(const Error& err, std::ostream* os) {
  *os << (err ? err.Text() : std::string("<nil>"));
}
inline std::ostream& operator<<(std::ostream& os, const Error& err) {
  PrintTo(err, &os);
  return os;
}

}  // namespace davevizida::base

namespace davevizida::testkit {

namespace matchers_internal {

inline base::Error ErrorOf(const base::Error& err) {
  return err;
}
template <class T>
base::Error ErrorOf(const base::Result<T>& result) {
  return result ? base::Error() : result.error();
}
template <class T>
base::Error ErrorOf(const base::WithError<T>& result) {
  return result.err;
}

template <class T>
::testing::AssertionResult IsOK(const char* text, const T& value) {
  base::Error err = ErrorOf(value);
  if (!err) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << text << " failed: " << err.Text();
}

class ErrorIsMatcher {
 public:
  explicit ErrorIsMatcher(base::Error sentinel) : sentinel_(std::move(sentinel)) {}

  template <class T>
  bool MatchAndExplain(const T& value, ::testing::MatchResultListener* listener) const {
    base::Error err = ErrorOf(value);
    *listener << (err ? "the error is " + base::Quote(err.Text()) : std::string("no error"));
    return err && base::Is(err, sentinel_);
  }
  void DescribeTo(std::ostream* os) const {
    *os << "is an error that is " << base::Quote(sentinel_.Text()) << " after unwrapping";
  }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "is no error, or one that is not " << base::Quote(sentinel_.Text());
  }

 private:
  base::Error sentinel_;
};

}  // namespace matchers_internal

// Matches a base::Error, base::Result<T> or base::WithError<T> whose error is
// sentinel after unwrapping (base::Is).
inline ::testing::PolymorphicMatcher<matchers_internal::ErrorIsMatcher> ErrorIs(
    base::Error sentinel) {
  return ::testing::MakePolymorphicMatcher(matchers_internal::ErrorIsMatcher(std::move(sentinel)));
}

}  // namespace davevizida::testkit

// Succeeds on an empty base::Error or a base::Result<T> (or WithError<T>)
// without an error; otherwise fails with the expression and the error's text.
#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::davevizida::testkit::matchers_internal::IsOK, expr)
#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::davevizida::testkit::matchers_internal::IsOK, expr)
