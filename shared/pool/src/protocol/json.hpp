// The JSON codec of the pool protocol: values, reading with exact fault
// texts and positions, mapping onto records, compact and pretty writing.
#pragma once

#include "protocol/json_map.hpp"    // IWYU pragma: export
#include "protocol/json_read.hpp"   // IWYU pragma: export
#include "protocol/json_value.hpp"  // IWYU pragma: export
#include "protocol/json_write.hpp"  // IWYU pragma: export
