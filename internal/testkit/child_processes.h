// Work in several processes at once, for tests of what the program shares
// between processes (files, locks, logs).
#pragma once

#include <functional>

#include <gtest/gtest.h>

namespace davevizida::testkit {

// Runs fn(0) .. fn(n - 1), each in a child process forked from this one, all
// at the same time, and waits for every child. A child ends with exit code 0
// when fn returns true and 1 when it returns false (or throws); test
// assertions inside fn do not reach the parent, so fn reports through its
// result. Fails, naming each child, unless every child exited with 0.
//
//   EXPECT_TRUE(testkit::RunInChildren(4, [&](int child) { return Work(child); }));
::testing::AssertionResult RunInChildren(int n, const std::function<bool(int child)>& fn);

}  // namespace davevizida::testkit
