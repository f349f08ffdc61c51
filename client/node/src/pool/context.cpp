#include "pool/context.hpp"

#include "base/log.hpp"
#include "pool/wallet.hpp"
#include "protocol/lending.hpp"

namespace velnor::node::pool {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url;
}

}  // namespace

// ---- Records --------------------------------------------------------------------

void to_json(json::Writer& w, const EngineStatus& status) {
    w.begin_object();
    w.member("connected", status.connected);
    w.member_if("generation", status.generation);
    w.member_if("role", status.role);
    w.member_if("model_id", status.model_id);
    if (status.state) {
        w.key("state");
        protocol::to_json(w, *status.state);
    }
    w.end_object();
}

UpdateState::UpdateState() : lease(runtime::make_watch<bool>(false).first) {}

PoolContext::PoolContext(PoolContextInit init)
    : machine(init.machine),
      node_id(protocol::node_id_hex(init.identity)),
      name(std::move(init.name)),
      hub_url(without_trailing_slashes(std::move(init.hub_url))),
      state_dir(init.state_dir),
      settings(std::move(init.settings), init.state_dir, std::move(init.set_disk_pct_limit)),
      power(std::move(init.power)),
      memory_pressure(std::move(init.memory_pressure)),
      shutdown(std::move(init.shutdown)),
      identity(std::move(init.identity)),
      wallet(std::move(init.wallet)),
      start_free_ram(init.start_free_ram) {}

std::shared_ptr<PoolContext> make_pool_context(PoolContextInit init) {
    return std::make_shared<PoolContext>(std::move(init));
}

// ---- Lending decisions ---------------------------------------------------------------

std::optional<std::string_view> pause_reason_for(const Settings& settings, bool memory_pressure,
                                                 const PowerState& power) {
    if (!settings.lending) {
        return std::nullopt;
    }
    if (memory_pressure) {
        return kPausedMemoryPressure;
    }
    if (settings.pause_on_battery && power.on_battery) {
        return kPausedOnBattery;
    }
    if (settings.pause_on_low_power && power.low_power) {
        return kPausedLowPower;
    }
    return std::nullopt;
}

namespace {

// One reading of the three signals, so that every rule below judges the
// same moment.
std::optional<std::string_view> pause_reason_with(const PoolContext& ctx, const Settings& s) {
    if (!s.lending) {
        return std::nullopt;
    }
    return pause_reason_for(s, ctx.memory_pressure.borrow(), ctx.power.borrow());
}

}  // namespace

std::optional<std::string_view> pause_reason(const PoolContext& ctx) {
    return pause_reason_with(ctx, ctx.settings.current());
}

bool lending_active(const PoolContext& ctx) {
    const Settings s = ctx.settings.current();
    return s.lending && !pause_reason_with(ctx, s);
}

std::uint64_t lending_budget_bytes(const PoolContext& ctx) {
    return protocol::budget_for_fraction(ctx.machine, ctx.settings.current().memory_fraction);
}

std::uint64_t effective_budget_bytes(const PoolContext& ctx) {
    const Settings s = ctx.settings.current();
    if (!s.lending || pause_reason_with(ctx, s)) {
        return 0;
    }
    return protocol::budget_for_fraction(ctx.machine, s.memory_fraction);
}

std::uint64_t ram_budget_bytes(const PoolContext& ctx) {
    const Settings s = ctx.settings.current();
    const bool paused = pause_reason_with(ctx, s).has_value();
    return ram_budget_bytes(s, paused, ctx.machine, ctx.start_free_ram);
}

// ---- Head engine and routes -------------------------------------------------------------

std::shared_ptr<HeadEngine> current_head(const PoolContext& ctx) {
    return ctx.head.get();
}

std::uint32_t head_requests_in_flight(const HeadEngine& head) {
    return head.requests_active.load(std::memory_order_relaxed);
}

void clear_cached_routes(PoolContext& ctx) {
    ctx.route_cache.set(std::nullopt);
    ctx.trusted_route_cache.set(std::nullopt);
}

// ---- Wallet ----------------------------------------------------------------------------

fs::path wallet_path(const fs::path& state_dir) {
    return state_dir / "wallet";
}

Result<std::string, std::string> set_wallet(PoolContext& ctx, std::string_view text) {
    auto checked = check_wallet_id(text);
    if (!checked) {
        return Err(std::move(checked).error());
    }
    std::string id = std::move(*checked);
    {
        std::lock_guard save(ctx.wallet_save);
        // Through a temporary file: a crash half-way must not leave a cut id
        // that the next start would refuse.
        auto written = platform::replace_file_atomic(wallet_path(ctx.state_dir), id + "\n",
                                                     platform::Access::OwnerOnly);
        if (!written) {
            return Err(platform::display(written.error()));
        }
        ctx.wallet.set(id);
    }
    ctx.wallet_changed.notify();
    return id;
}

std::optional<std::string> read_saved_wallet(const fs::path& state_dir) {
    const fs::path path = wallet_path(state_dir);
    auto content = platform::read_file(path);
    if (!content) {
        if (content.error().kind != platform::IoErrorKind::NotFound) {
            LOG_WARN(kPoolLogTarget, "Could not read the saved wallet; running without one",
                     log::kv("path", path.string()),
                     log::kv("error", platform::display(content.error())));
        }
        return std::nullopt;
    }
    auto checked = check_wallet_id(*content);
    if (!checked) {
        // The check's text never repeats the file's content, which may be a
        // wallet secret that must not reach a log.
        LOG_WARN(kPoolLogTarget, "The saved wallet is not a wallet id; running without one",
                 log::kv("path", path.string()), log::kv("error", checked.error()));
        return std::nullopt;
    }
    return std::move(*checked);
}

// ---- Messages to the hub ------------------------------------------------------------------

void set_hub_sender(UpdateState& updates, HubSender sender) {
    updates.hub_sender.set(std::move(sender));
}

void clear_hub_sender(UpdateState& updates) {
    updates.hub_sender.set(std::nullopt);
}

bool has_hub_sender(const UpdateState& updates) {
    return updates.hub_sender.read(
        [](const std::optional<HubSender>& sender) { return sender.has_value(); });
}

bool send_to_hub(UpdateState& updates, protocol::ToHub message) {
    return updates.hub_sender.write([&message](std::optional<HubSender>& sender) {
        return sender && sender->send(std::move(message));
    });
}

void report_update_check(UpdateState&) {}

void publish_update_lease(UpdateState& updates, bool granted) {
    updates.lease.send(granted);
}

std::optional<fs::path> take_pending_build(UpdateState& updates) {
    return updates.pending_build.take();
}

// ---- Small shared routines -------------------------------------------------------------------

std::string short_id(std::string_view id) {
    return std::string(id.substr(0, 12));
}

std::uint64_t unix_secs_at(std::chrono::system_clock::time_point at) {
    const auto since = at.time_since_epoch();
    if (since < std::chrono::system_clock::duration::zero()) {
        return 0;
    }
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t unix_now() {
    return unix_secs_at(std::chrono::system_clock::now());
}

std::string host_for_address(std::string_view host) {
    if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
        return fmt::format("[{}]", host);
    }
    return std::string(host);
}

// ---- SessionContext ---------------------------------------------------------------------------

EventChannel make_event_channel() {
    auto [sender, receiver] = make_channel<RoleEvent>();
    return EventChannel{std::move(sender), std::move(receiver)};
}

SessionContext::SessionContext(SessionContextInit init)
    : engines(std::move(init.engines)),
      device(std::move(init.device)),
      advertise_host(std::move(init.advertise_host)),
      ctx(std::move(init.ctx)),
      catalog(std::move(init.catalog)),
      store(std::move(init.store)),
      direct(std::move(init.direct)),
      rpc_port(init.rpc_port),
      head_port(init.head_port),
      transport(init.transport),
      start_role(init.start_role ? std::move(init.start_role) : no_role_runtime()) {}

std::shared_ptr<SessionContext> make_session_context(SessionContextInit init) {
    return std::make_shared<SessionContext>(std::move(init));
}

}  // namespace velnor::node::pool
