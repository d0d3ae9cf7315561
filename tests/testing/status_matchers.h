// Assertions over Result/Status that print the whole error chain on failure.
#pragma once

#include <ostream>
#include <utility>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/result.h"

namespace rezaza::base {
void PrintTo(const Error& err, std::ostream* os);
}  // namespace rezaza::base

#define RZ_TESTING_CONCAT_INNER(a, b) a##b
#define RZ_TESTING_CONCAT(a, b) RZ_TESTING_CONCAT_INNER(a, b)

#define RZ_ASSERT_OK_AND_ASSIGN(lhs, expr) \
  RZ_ASSERT_OK_AND_ASSIGN_IMPL(RZ_TESTING_CONCAT(rz_result_, __LINE__), lhs, expr)
#define RZ_ASSERT_OK_AND_ASSIGN_IMPL(tmp, lhs, expr)                              \
  auto tmp = (expr);                                                              \
  ASSERT_TRUE(tmp.has_value()) << #expr << " failed: " << tmp.error().message(); \
  lhs = std::move(tmp).value()

#define RZ_ASSERT_OK(expr)                                                        \
  do {                                                                            \
    auto rz_status_ = (expr);                                                     \
    ASSERT_TRUE(rz_status_.has_value()) << #expr << " failed: " << rz_status_.error().message(); \
  } while (0)

#define RZ_EXPECT_OK(expr)                                                        \
  do {                                                                            \
    auto rz_status_ = (expr);                                                     \
    EXPECT_TRUE(rz_status_.has_value()) << #expr << " failed: " << rz_status_.error().message(); \
  } while (0)

// Asserts that `expr` failed and yields its error.
#define RZ_ASSERT_ERROR_AND_ASSIGN(lhs, expr) \
  RZ_ASSERT_ERROR_AND_ASSIGN_IMPL(RZ_TESTING_CONCAT(rz_result_, __LINE__), lhs, expr)
#define RZ_ASSERT_ERROR_AND_ASSIGN_IMPL(tmp, lhs, expr)      \
  auto tmp = (expr);                                         \
  ASSERT_FALSE(tmp.has_value()) << #expr << " succeeded";    \
  lhs = std::move(tmp).error()
