// The error of making a model file present: an I/O failure, no usable source
// left, a source the network blocks, or too little disk. Role starts show its
// display text to the hub.
#pragma once

#include <string>
#include <variant>

#include "base/platform.hpp"

namespace velnor::node::pool::models {

struct ModelFetchError {
    struct Io {
        platform::IoError error;
    };
    struct NoSourceLeft {
        std::string file;
        std::string detail;  // the text of the last failure
    };
    struct SourceBlocked {
        std::string file;
        std::string detail;
    };
    // Filled by check_disk_room.
    struct DiskShort {
        std::string file;    // the last component of the file's path
        double need = 0;     // GiB
        std::string volume;  // the display text of the file's folder
        double have = 0;     // GiB
    };
    std::variant<Io, NoSourceLeft, SourceBlocked, DiskShort> value;
};

// "io: {}", "{}: no source left to try ({})", "{}: model source blocked by
// this network ({})", "{}: need {:.1} GiB free on {}, have {:.1} GiB".
std::string display(const ModelFetchError& e);
std::string display(const ModelFetchError::DiskShort& e);

inline ModelFetchError fetch_io(platform::IoError e) {
    return ModelFetchError{ModelFetchError::Io{std::move(e)}};
}

}  // namespace velnor::node::pool::models
