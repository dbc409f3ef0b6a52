// Early return of the error message of a failed Result inside the KEST readers.
#pragma once

#define KEST_TRY(var, expr)                                   \
  auto var##_result = (expr);                                 \
  if (!var##_result.ok()) return base::err(std::move(var##_result).error()); \
  auto var = std::move(var##_result).value()
#define KEST_CHECK(expr)                                                \
  do {                                                                  \
    auto check_result_ = (expr);                                        \
    if (!check_result_.ok()) return base::err(std::move(check_result_).error()); \
  } while (0)

