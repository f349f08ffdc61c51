/*
 * Describes a computer's lendable memory as log text and JSON, reads the JSON back, and derives
 * the accelerator from nvidia-smi output. One word table, ordered like the variant's alternatives,
 * serves both directions: writers index it with the variant, and the reader switches on the
 * matched word's index. A Machine is written or read by handing its accelerator to the Accelerator
 * overload. The probe path trims and scales the first output line, and falls back to None when
 * that yields no number.
 */
#include "protocol/machine.hpp"

#include <array>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "base/text.hpp"

namespace velnor::protocol {

namespace {

// Order must follow Accelerator::Value: 0 AppleUnified, 1 Cuda, 2 None. The assertion compares
// only the counts, so reordering either list also means reordering the other and the cases in
// from_json.
constexpr std::array<std::string_view, 3> kKindWords = {"apple_unified", "cuda", "none"};
static_assert(std::variant_size_v<Accelerator::Value> == kKindWords.size());

constexpr std::uint64_t kMiB = 1ull << 20;

}  // namespace

std::string_view kind_word(const Accelerator& accelerator) {
    return kKindWords[accelerator.value.index()];
}

std::string debug_text(const Accelerator& accelerator) {
    return std::visit(
        [](const auto& acc) -> std::string {
            using T = std::decay_t<decltype(acc)>;
            if constexpr (std::is_same_v<T, Accelerator::Cuda>)
                return fmt::format("Cuda {{ vram_bytes: {} }}", acc.vram_bytes);
            else if constexpr (std::is_same_v<T, Accelerator::AppleUnified>)
                return "AppleUnified";
            else
                return "None";
        },
        accelerator.value);
}

void to_json(json::Writer& w, const Accelerator& accelerator) {
    w.begin_object();
    w.member("kind", kind_word(accelerator));
    // get_if is null for the other two alternatives, so vram_bytes appears only beside "cuda".
    if (const auto* cuda = std::get_if<Accelerator::Cuda>(&accelerator.value))
        w.member("vram_bytes", cuda->vram_bytes);
    w.end_object();
}

void to_json(json::Writer& w, const Machine& machine) {
    w.begin_object();
    w.member("total_ram_bytes", machine.total_ram_bytes);
    w.key("accelerator");
    to_json(w, machine.accelerator);
    w.end_object();
}

json::Value accelerator_to_value(const Accelerator& accelerator) {
    json::Value v = json::Value::object();
    v.set("kind", kind_word(accelerator));
    if (const auto* cuda = std::get_if<Accelerator::Cuda>(&accelerator.value))
        v.set("vram_bytes", cuda->vram_bytes);
    return v;
}

json::Value machine_to_value(const Machine& machine) {
    json::Value v = json::Value::object();
    v.set("accelerator", accelerator_to_value(machine.accelerator));
    v.set("total_ram_bytes", machine.total_ram_bytes);
    return v;
}

json::ReadStatus from_json(const json::Value& v, Accelerator& out, json::ReadContext& ctx) {
    const json::TagSpec spec{"kind", kKindWords, "internally tagged enum Accelerator"};
    auto tagged = json::read_tagged(v, ctx, spec);
    if (!tagged)
        return Err(std::move(tagged).error());
    switch (tagged->variant) {
        case 0:
            out.value = Accelerator::AppleUnified{};
            return Ok{};
        case 1: {
            Accelerator::Cuda cuda;
            // Read into a local first, so that a missing or malformed vram_bytes leaves `out` as
            // it was.
            auto st = json::ObjectReader(tagged->content, ctx, "struct variant Accelerator::Cuda")
                          .required("vram_bytes", cuda.vram_bytes)
                          .finish();
            if (st)
                out.value = cuda;
            return st;
        }
        // Takes index 2, "none", the one table entry without a case of its own.
        default:
            out.value = Accelerator::None{};
            return Ok{};
    }
}

json::ReadStatus from_json(const json::Value& v, Machine& out, json::ReadContext& ctx) {
    return json::ObjectReader(v, ctx, "struct Machine")
        .required("total_ram_bytes", out.total_ram_bytes)
        .required("accelerator", out.accelerator)
        .finish();
}

std::optional<std::uint64_t> vram_bytes_from_nvidia_smi(std::string_view output) {
    const std::size_t end = output.find('\n');
    // Without a line end `end` is npos and substr keeps the whole text, so a single unterminated
    // line still counts.
    const std::string_view first_line = output.substr(0, end);
    const auto mib = text::parse_u64(text::trim(first_line));
    // Divides before multiplying because an unsigned product would wrap silently. The largest
    // count accepted is 2^44 - 1 MiB; 24576 gives 25769803776 bytes.
    if (!mib || *mib > std::numeric_limits<std::uint64_t>::max() / kMiB)
        return std::nullopt;
    return *mib * kMiB;
}

Accelerator accelerator_from_nvidia_smi(std::optional<std::string_view> successful_output) {
    if (successful_output) {
        // Tests whether a number was read, not its size: a reading of 0 gives Cuda with zero
        // bytes.
        if (const auto bytes = vram_bytes_from_nvidia_smi(*successful_output))
            return Accelerator{Accelerator::Cuda{*bytes}};
    }
    return Accelerator{Accelerator::None{}};
}

}  // namespace velnor::protocol
