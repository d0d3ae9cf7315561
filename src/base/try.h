// One-line propagation of errors (g++ statement expressions):
//   auto row = RZ_TRY(db.QueryRow(...));                        // returns the error as is
//   auto row = RZ_TRY_WRAP(db.QueryRow(...), "failed to load");  // "failed to load: <cause>"
// Works for Result<void> too (the expression then has type void).
#pragma once

#include <utility>

#include "base/result.h"

#define RZ_TRY(expr)                                                  \
  ({                                                                  \
    auto&& rz_try_result_ = (expr);                                   \
    if (!rz_try_result_.has_value()) {                                \
      return ::rezaza::base::Error(std::move(rz_try_result_).error()); \
    }                                                                 \
    std::move(rz_try_result_).value();                                \
  })

#define RZ_TRY_WRAP(expr, context)                                                       \
  ({                                                                                     \
    auto&& rz_try_result_ = (expr);                                                      \
    if (!rz_try_result_.has_value()) {                                                   \
      return ::rezaza::base::Wrap(std::move(rz_try_result_).error(), (context));         \
    }                                                                                    \
    std::move(rz_try_result_).value();                                                   \
  })
