/*
 * Exercises error values through wrapping, joining and lookup, checking both the text and what Is
 * and As can find. Two sentinels and two local detail types stand in for those of a real caller:
 * one detail matches a sentinel by condition, the other unwraps a cause it holds. The later tests
 * cover errno mapping and errors returned in a Result or beside a value.
 */
#include "internal/base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace davevizida::base {
namespace {

const Error kSentinel = New("thing not found");
const Error kFull = New("storage is full");

// A typed error that matches kFull without wrapping it, as an HTTP 413 does.
class StatusError : public ErrorDetail {
 public:
  explicit StatusError(int status) : status(status) {}
  std::string Text() const override { return fmt::format("HTTP {}", status); }
  // Only 413 matches, and only kFull by identity, so Is must ask the detail: nothing is wrapped
  // here.
  bool Is(const Error& target) const override { return status == 413 && target.SameAs(kFull); }
  int status;
};

// A typed error that wraps a cause of its own.
class OpError : public ErrorDetail {
 public:
  OpError(std::string op, Error cause) : op(std::move(op)), cause(std::move(cause)) {}
  std::string Text() const override { return op + ": " + cause.Text(); }
  // The returned vector is a temporary, but its handle shares the node held in cause, so pointers
  // found through it by As stay valid while this object lives.
  std::vector<Error> Unwrap() const override { return {cause}; }
  std::string op;
  Error cause;
};

TEST(Error, EmptyMeansSuccessAndPassesThroughWraps) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.Text(), "");
  // Success must stay success through each helper; a non-empty result here would turn a call that
  // worked into a failure.
  EXPECT_FALSE(Wrap(none, "step"));
  EXPECT_FALSE(Wrapf(none, "step {}", 1));
  EXPECT_FALSE(Join({none, Error()}));
  EXPECT_EQ(fmt::format("{}", none), "<nil>");
}

TEST(Error, SentinelsAreFoundByIdentityNotText) {
  Error lookalike = New("thing not found");
  EXPECT_FALSE(Is(lookalike, kSentinel)) << "same text, different error";
  // The sentinel is passed twice to Wrapf: first as the cause that Is can find, then as the text
  // for the last placeholder.
  Error wrapped = Wrap(Wrapf(kSentinel, "open \"{}\": {}", "a", kSentinel), "sync");
  EXPECT_TRUE(Is(wrapped, kSentinel));
  EXPECT_EQ(wrapped.Text(), "sync: open \"a\": thing not found");
  EXPECT_TRUE(Is(kSentinel, kSentinel));
  Error copy = kSentinel;
  EXPECT_TRUE(Is(copy, kSentinel));
}

TEST(Error, JoinKeepsEveryCauseRecognisable) {
  Error a = New("first");
  Error joined = Join({a, Error(), Wrap(kSentinel, "second")});
  // The empty error in the middle leaves no blank line between the two texts.
  EXPECT_EQ(joined.Text(), "first\nsecond: thing not found");
  EXPECT_TRUE(Is(joined, a));
  EXPECT_TRUE(Is(joined, kSentinel));
  EXPECT_FALSE(Is(joined, kFull));
  Error outer = Wrap(joined, "clean up");
  EXPECT_TRUE(Is(outer, kSentinel));
}

TEST(Error, TypedDetailsAreFoundThroughWrapsAndJoins) {
  Error status = MakeError<StatusError>(413);
  // The path down to the 413 is join, wrap, OpError, then StatusError. The first steps go through
  // Causes and the last through the detail's Unwrap, so both kinds of link are followed.
  Error err = Join({New("other"), Wrap(MakeError<OpError>("put", status), "upload")});
  const StatusError* se = As<StatusError>(err);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->status, 413);
  EXPECT_NE(As<OpError>(err), nullptr);
  EXPECT_EQ(As<PathError>(err), nullptr);
  EXPECT_TRUE(Is(err, kFull)) << "the detail's own Is is consulted deep in the tree";
  // The same type with another status must not match, which shows that the answer depends on the
  // value.
  EXPECT_FALSE(Is(MakeError<StatusError>(500), kFull));
  EXPECT_EQ(err.Text(), "other\nupload: put: HTTP 413");
}

TEST(Error, SystemErrorsMatchTheirConditions) {
  Error notFound = PathErrorFromErrno("open", "/nowhere/x", ENOENT);
  EXPECT_EQ(notFound.Text(), "open /nowhere/x: no such file or directory");
  EXPECT_TRUE(Is(notFound, ErrNotExist));
  EXPECT_FALSE(Is(notFound, ErrExist));
  EXPECT_TRUE(Is(ErrnoError(EEXIST), ErrExist));
  EXPECT_TRUE(Is(Wrap(ErrnoError(EACCES), "save"), ErrPermission));
  // The wrapping error is a temporary that ends with this statement. The pointer remains valid
  // because notFound still holds the PathError node.
  const PathError* pe = As<PathError>(Wrap(notFound, "load"));
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Path, "/nowhere/x");
  ASSERT_NE(As<Errno>(notFound), nullptr);
  // As goes one level further here, through PathError's Unwrap to the Errno in its Cause.
  EXPECT_EQ(As<Errno>(notFound)->Number, ENOENT);
}

TEST(Error, ResultCarriesEitherValueOrError) {
  // The lambda names its return type because Fail and v / 2 have different types that both convert
  // to Result<int>.
  auto half = [](int v) -> Result<int> {
    if (v % 2) return Fail(Newf("odd value {}", v));
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().Text(), "odd value 3");
  // Unlike a Result, WithError keeps both sides, so the two values remain readable although an
  // error is set.
  WithError<std::vector<int>> partial{{1, 2}, kSentinel};
  EXPECT_EQ(partial.value.size(), 2u);
  EXPECT_TRUE(Is(partial.err, kSentinel));
}

}  // namespace
}  // namespace davevizida::base
