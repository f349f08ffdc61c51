// ASSERT_* leaves the function with `return`, which a coroutine cannot use.
// CO_REQUIRE ends a test coroutine with `co_return` instead:
//
//   CO_REQUIRE(ws, ws.error().text);
#pragma once

#include <gtest/gtest.h>

#define CO_REQUIRE(cond, message)                                       \
    do {                                                                \
        if (!(cond)) {                                                  \
            ADD_FAILURE() << "Required: " #cond << "\n  " << (message); \
            co_return;                                                  \
        }                                                               \
    } while (0)
