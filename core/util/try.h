// Early return for std::expected, and the stop for broken invariants.
//
//   KELO_TRY(expr);                 expr's error returns from the caller
//   KELO_TRY_ASSIGN(auto x, expr);  the same, and x takes expr's value
//   KELO_VERIFY(cond, "why");       a programmer error: file:line, then abort
//
// The caller's error type must be constructible from expr's, so an error
// converts on its way up (a std::string into a CoreError's text, say).
#pragma once

#include <expected>
#include <utility>

namespace kelo::detail {
[[noreturn]] void verify_failed(const char* file, int line, const char* condition, const char* why);
}  // namespace kelo::detail

#define KELO_CONCAT_INNER(a, b) a##b
#define KELO_CONCAT(a, b) KELO_CONCAT_INNER(a, b)

#define KELO_TRY(expr)                                                   \
    do {                                                                 \
        auto&& kelo_try_result_ = (expr);                                \
        if (!kelo_try_result_) {                                         \
            return std::unexpected(std::move(kelo_try_result_).error()); \
        }                                                                \
    } while (0)

#define KELO_TRY_ASSIGN_IMPL(tmp, lhs, expr)                  \
    auto tmp = (expr);                                        \
    if (!tmp) return std::unexpected(std::move(tmp).error()); \
    lhs = std::move(*tmp)

#define KELO_TRY_ASSIGN(lhs, expr) KELO_TRY_ASSIGN_IMPL(KELO_CONCAT(kelo_try_value_, __COUNTER__), lhs, expr)

#define KELO_VERIFY(cond, why)                                                      \
    do {                                                                            \
        if (!(cond)) ::kelo::detail::verify_failed(__FILE__, __LINE__, #cond, why); \
    } while (0)
