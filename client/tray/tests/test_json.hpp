// A JSON document from its text, for table tests.
#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include "protocol/json_read.hpp"

namespace velnor::tray::testing {

inline json::Value doc(std::string_view text) {
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed ? std::move(*parsed) : json::Value();
}

}  // namespace velnor::tray::testing
