#pragma once
// For tests that need an X server: run_with_x.sh provides one, else they skip with the reason.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#define FENNU_REQUIRE_X()                                                                        \
    do {                                                                                         \
        const char* ready = std::getenv("FENNU_X_READY");                                        \
        if (!ready || std::string(ready) != "1") {                                               \
            const char* why = std::getenv("FENNU_X_SKIP");                                       \
            GTEST_SKIP() << (why ? why : "run through run_with_x.sh, which starts an X server"); \
        }                                                                                        \
    } while (0)
