// Where the running worker role leaves its seeding context for the links
// that carry the head's commands to the engine.
#pragma once

#include <cstdint>
#include <memory>

namespace velnor::node::pool::seed {

struct SeedContext;

// The running worker role's seeding context, kept with the generation of the
// assignment that built it: a link offered for that generation seeds the
// tensors it announces with it. Empty until a worker role builds one.
struct SeedingSlot {
    std::uint64_t generation = 0;
    std::shared_ptr<const SeedContext> seeder;
};

}  // namespace velnor::node::pool::seed
