// protocol_golden KIND < input
//
// Reads one message or record of the named kind from standard input and
// prints its canonical form (the JSON writer's compact text, or the
// diagnostic text for records the node never writes), or the reader's exact
// error text. Exit status 0 when it read, 1 when the reader refused it, 2 on
// a usage error. The golden tests (golden/run_golden.cmake) run it over the
// fixtures in golden/<kind>/.

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "protocol/assignment.hpp"
#include "protocol/catalog.hpp"
#include "protocol/engine_state.hpp"
#include "protocol/json.hpp"
#include "protocol/machine.hpp"
#include "protocol/routes.hpp"
#include "protocol/to_node.hpp"

namespace {

using namespace velnor::protocol;
namespace json = velnor::json;

struct Outcome {
    bool read = false;
    std::string text;
};

Outcome refused(const json::Error& e) {
    return {false, e.text()};
}

// A record read from JSON and written back by its writer.
template <class T>
Outcome json_record(std::string_view input) {
    auto r = json::read<T>(input);
    if (!r)
        return refused(r.error());
    json::Writer w;
    to_json(w, *r);
    return {true, w.take()};
}

// A record read from JSON and shown by its diagnostic text.
template <class T>
Outcome debug_record(std::string_view input) {
    auto r = json::read<T>(input);
    if (!r)
        return refused(r.error());
    return {true, debug_text(*r)};
}

Outcome to_node(std::string_view input) {
    auto r = read_to_node(input);
    if (!r)
        return refused(r.error());
    return {true, debug_text(*r)};
}

// A TOML catalog: the loaded models in catalog order, one compact JSON line each.
Outcome catalog(std::string_view input) {
    auto r = parse_catalog(input);
    if (!r)
        return {false, fmt_catalog_error(r.error())};
    std::string out;
    for (const ModelSpec& m : *r) {
        json::Writer w;
        to_json(w, m);
        if (!out.empty())
            out += '\n';
        out += w.take();
    }
    return {true, out};
}

struct Kind {
    std::string_view name;
    Outcome (*run)(std::string_view input);
};

// One line per kind; the fixtures of a kind live in golden/<name>/.
constexpr Kind kinds[] = {
    {"to_node", to_node},
    {"assignment", json_record<Assignment>},
    {"role", json_record<Role>},
    {"worker_layers", json_record<WorkerLayers>},
    {"rpc_peer", json_record<RpcPeer>},
    {"link_offer", debug_record<LinkOffer>},
    {"model_spec", json_record<ModelSpec>},
    {"catalog", catalog},
    {"machine", json_record<Machine>},
    {"engine_state", json_record<EngineState>},
    {"route", debug_record<Route>},
    {"pool_status", json_record<PoolStatus>},
};

}  // namespace

int main(int argc, char** argv) {
    const Kind* kind = nullptr;
    if (argc == 2) {
        for (const Kind& k : kinds) {
            if (k.name == argv[1])
                kind = &k;
        }
    }
    if (kind == nullptr) {
        std::fprintf(stderr, "usage: protocol_golden KIND < input\nkinds:");
        for (const Kind& k : kinds)
            std::fprintf(stderr, " %.*s", static_cast<int>(k.name.size()), k.name.data());
        std::fprintf(stderr, "\n");
        return 2;
    }
    std::cin >> std::noskipws;
    const std::string input((std::istreambuf_iterator<char>(std::cin)),
                            std::istreambuf_iterator<char>());
    const Outcome outcome = kind->run(input);
    std::cout << outcome.text << '\n';
    return outcome.read ? 0 : 1;
}
