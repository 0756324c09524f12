#pragma once
// FENNU_TRY(expr): the value of a std::expected, or a return of its error from the enclosing
// function (whose error type must be constructible from it). A GCC statement expression, so it
// reads as an expression: `auto file = FENNU_TRY(open(path));`, `FENNU_TRY(sync(fd));`.

#include <expected>
#include <utility>

#define FENNU_TRY(...)                                                                        \
    __extension__({                                                                           \
        auto&& fennu_try_result_ = (__VA_ARGS__);                                             \
        if (!fennu_try_result_) return std::unexpected(std::move(fennu_try_result_).error()); \
        std::move(fennu_try_result_).value();                                                 \
    })
