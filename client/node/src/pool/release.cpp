/*
 * A command word picks one of five functions, which take the whole argument list, so their
 * operands begin at index 1, and return either Ok or an error text for the caller to show. The
 * release path runs through files: keygen writes a secret, manifest describes a folder in
 * manifest.json, sign puts a ".sig" file beside it, and verify reads the two back. The shards
 * command is separate and signs one index per model file with the same kind of secret. Key,
 * mirror, date and output streams come in through ReleaseSettings, so the commands keep no state
 * between runs.
 */
#include "pool/release.hpp"

#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "app.hpp"
#include "base/build_settings.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"
#include "pool/models/hashing.hpp"
#include "pool/seed/shard_index.hpp"
#include "pool/updates/install.hpp"
#include "protocol/identity.hpp"

namespace velnor::node::pool {

namespace fs = std::filesystem;

namespace {

// Wrong arguments are reported as an ordinary error whose text is the usage, so a command can
// leave with a single return.
Result<Ok, std::string> usage() {
    return Err(release_usage());
}

// Writes by length because a string_view need not end in a null byte. The flush makes each line
// visible at once, which keeps output and warnings in order when both streams go to one place.
void print(std::FILE* to, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), to);
    std::fflush(to);
}

// The platform an artifact's file name stands for, or none for a file that
// is not one of this version's artifacts.
std::optional<std::string> artifact_platform(std::string_view name, std::string_view version) {
    // For version 1.2.0 the prefix is "velnor-node-1.2.0-", 18 characters, and the suffix has 7.
    // "velnor-node-1.2.0-linux-x86_64.tar.gz" has 37, so the 12 characters from position 18
    // remain: "linux-x86_64".
    const std::string archive_prefix = fmt::format("velnor-node-{}-", version);
    constexpr std::string_view archive_suffix = ".tar.gz";
    // The length test comes first so that the subtraction below cannot wrap around.
    if (name.size() >= archive_prefix.size() + archive_suffix.size() &&
        name.starts_with(archive_prefix) && name.ends_with(archive_suffix)) {
        return std::string(name.substr(
            archive_prefix.size(), name.size() - archive_prefix.size() - archive_suffix.size()));
    }
    // The installers carry no platform in a form that can be cut out, so the whole name is
    // compared and a fixed key returned. The "-app" ending keeps them apart from an archive for
    // the same platform, which would otherwise take the same manifest entry.
    if (name == fmt::format("Loomvale-LLM_{}_aarch64.dmg", version))
        return std::string("macos-arm64-app");
    if (name == fmt::format("Loomvale-LLM_{}_x64-setup.exe", version))
        return std::string("windows-x86_64-app");
    return std::nullopt;
}

Result<Ok, std::string> keygen(const std::vector<std::string>& args,
                               const ReleaseSettings& settings) {
    if (args.size() < 2)
        return usage();
    const fs::path path = args[1];
    // This early look spares making a key that could not be stored. It is not the guarantee
    // against overwriting: the file can still appear afterwards, and the create step below handles
    // that.
    std::error_code ec;
    // symlink_status: a dangling link is something too.
    if (fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec)
        return Err(fmt::format("{}, exists; refusing to overwrite a release key", args[1]));
    const protocol::SigningKey key = protocol::generate_signing_key();
    crypto::Ed25519Seed seed{};
    std::copy(key.seed().begin(), key.seed().end(), seed.begin());
    // 32 bytes become 64 hex digits and a newline, a form read_release_secret accepts because it
    // trims white space before decoding.
    std::string secret = crypto::hex_encode(std::span<const std::uint8_t>(seed)) + "\n";
    // Created here and nowhere else (a file that appears meanwhile is not
    // overwritten), readable by its owner only.
    auto written = platform::write_new_file(path, secret, platform::Access::OwnerOnly);
    crypto::secure_zero(secret);
    // The public half is derived from the seed, so this has to come before the seed is wiped. Both
    // wipes come before the write result is looked at, so a failed write clears these buffers too.
    const std::string public_half = protocol::release_public_key_hex(seed);
    crypto::secure_zero(std::span<std::uint8_t>(seed));
    if (!written) {
        if (written.error().kind == platform::IoErrorKind::AlreadyExists)
            return Err(fmt::format("{}, exists; refusing to overwrite a release key", args[1]));
        return Err(platform::display(written.error()));
    }
    // Printed only once the secret is on disk, so nobody is handed a public key whose secret was
    // not saved. This is the form that builtin_key is compared with.
    print(settings.out, public_half + "\n");
    return Ok{};
}

Result<Ok, std::string> manifest(const std::vector<std::string>& args,
                                 const ReleaseSettings& settings) {
    if (args.size() < 3)
        return usage();
    const fs::path dir = args[2];
    auto built = build_release_manifest(args[1], dir, settings);
    if (!built)
        return Err(std::move(built).error());
    // The manifest goes into the folder it describes. Its name matches no artifact pattern, so a
    // second run over the same folder does not list it.
    const fs::path out = dir / "manifest.json";
    if (auto w = platform::write_file(out, protocol::manifest_to_json(*built)); !w)
        return Err(platform::display(w.error()));
    print(settings.out, out.string() + "\n");
    return Ok{};
}

Result<Ok, std::string> sign(const std::vector<std::string>& args,
                             const ReleaseSettings& settings) {
    if (args.size() < 2)
        return usage();
    auto secret = read_release_secret(args[1]);
    if (!secret)
        return Err(std::move(secret).error());
    if (args.size() < 3)
        return usage();
    const fs::path manifest_path = args[2];
    auto bytes = platform::read_file(manifest_path);
    if (!bytes)
        return Err(platform::display(bytes.error()));
    // The signature covers the file's bytes exactly as read, not a parsed and rewritten form, so
    // even a change of white space in the manifest afterwards calls for signing again.
    const std::string signature = protocol::release_sign_hex(*secret, *bytes);
    const std::string public_half = protocol::release_public_key_hex(*secret);
    crypto::secure_zero(std::span<std::uint8_t>(*secret));
    // A different key only earns a warning here, unlike in shards, which refuses it. The warning
    // goes to the error stream, leaving only the signature's path on standard output.
    if (public_half != settings.builtin_key) {
        print(
            settings.err,
            fmt::format("warning: this key ({}) is not the release key built into this node ({})\n",
                        public_half, settings.builtin_key));
    }
    // The new signature is checked against the key that made it, not the built-in one, so that a
    // foreign key can pass. A manifest that fails the check gets no ".sig" file.
    auto checked = protocol::check_manifest(*bytes, signature, public_half, settings.mirror_prefix);
    if (!checked)
        return Err(protocol::fmt_release_error(checked.error()));
    const std::string sig_path = args[2] + ".sig";
    if (auto w = platform::write_file(sig_path, signature + "\n"); !w)
        return Err(platform::display(w.error()));
    print(settings.out, sig_path + "\n");
    return Ok{};
}

Result<Ok, std::string> verify(const std::vector<std::string>& args,
                               const ReleaseSettings& settings) {
    if (args.size() < 2)
        return usage();
    const std::string& manifest_path = args[1];
    std::string sig_path = manifest_path + ".sig";
    std::string key = settings.builtin_key;
    // Options and the signature path may come in either order, and the last of each wins. With
    // "verify m.json --key K m.sig", index 2 takes K and steps over it, then index 4 sets the
    // signature path to m.sig.
    for (std::size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--key") {
            if (i + 1 >= args.size())
                return usage();
            key = args[++i];
        } else {
            sig_path = args[i];
        }
    }
    auto bytes = platform::read_file(manifest_path);
    if (!bytes)
        return Err(platform::display(bytes.error()));
    auto sig = platform::read_file(sig_path);
    if (!sig)
        return Err(fmt::format("{}: {}", sig_path, platform::display(sig.error())));
    auto checked = protocol::check_manifest(*bytes, *sig, key, settings.mirror_prefix);
    if (!checked)
        return Err(protocol::fmt_release_error(checked.error()));
    print(settings.out,
          fmt::format("ok {} ({} artifacts)\n", checked->version, checked->artifacts.size()));
    return Ok{};
}

Result<Ok, std::string> shards(const std::vector<std::string>& args,
                               const ReleaseSettings& settings) {
    if (args.size() < 2)
        return usage();
    auto secret = read_release_secret(args[1]);
    if (!secret)
        return Err(std::move(secret).error());
    const std::string public_half = protocol::release_public_key_hex(*secret);
    // A built-in key of "unset" can never pass, since 64 digits are required as well as equality.
    if (public_half.size() != 64 || public_half != settings.builtin_key) {
        crypto::secure_zero(std::span<std::uint8_t>(*secret));
        return Err(
            fmt::format("this key ({}) is not the release key built into this node", public_half));
    }
    // From here on failures are stored and break out of the loop instead of returning, so that the
    // wipe after it is reached. The first failure ends the run; files finished earlier keep their
    // indexes, and an empty file list succeeds.
    Result<Ok, std::string> result = Ok{};
    for (std::size_t i = 2; i < args.size(); ++i) {
        const fs::path file = args[i];
        const std::string name = file.filename().string();
        // The name goes into the index, and a path ending in a slash has an empty one, so it is
        // refused before the file is read.
        if (name.empty() || !text::is_valid_utf8(name)) {
            result = Err(std::string("bad file name"));
            break;
        }
        auto index = seed::build_shard_index(file, name);
        if (!index) {
            result = Err(fmt::format("{}: {}", args[i], platform::display(index.error())));
            break;
        }
        const std::string json = seed::write_shard_index(*index);
        // One string is signed, checked and written, so signature and index agree byte for byte.
        // The check comes before either file is written.
        const std::string signature = protocol::release_sign_hex(*secret, json);
        if (auto ok = protocol::verify_manifest_signature(json, signature, public_half); !ok) {
            result = Err(protocol::fmt_release_error(ok.error()));
            break;
        }
        const std::string index_path = args[i] + ".shards.json";
        if (auto w = platform::write_file(index_path, json); !w) {
            result = Err(platform::display(w.error()));
            break;
        }
        if (auto w = platform::write_file(index_path + ".sig", signature + "\n"); !w) {
            result = Err(platform::display(w.error()));
            break;
        }
        print(settings.out, fmt::format("{} ({} tensors)\n", index_path, index->tensors.size()));
    }
    crypto::secure_zero(std::span<std::uint8_t>(*secret));
    return result;
}

}  // namespace

ReleaseSettings release_settings_from_build() {
    ReleaseSettings settings;
    settings.builtin_key = std::string(build::release_key());
    settings.mirror_prefix = std::string(build::release_mirror());
    settings.release_date = platform::env_text("RELEASE_DATE").value_or("");
    // An empty variable counts as unset, so the manifest then has no source entry instead of one
    // with an empty commit.
    if (auto commit = platform::env_text("VELNOR_SOURCE_COMMIT"); commit && !commit->empty())
        settings.source_commit = std::move(*commit);
    return settings;
}

Result<Ok, std::string> run_release_command(const std::vector<std::string>& args) {
    return run_release_command(args, release_settings_from_build());
}

// Taking the settings as an argument lets a caller choose the keys, the mirror and the output
// streams without touching the environment.
Result<Ok, std::string> run_release_command(const std::vector<std::string>& args,
                                            const ReleaseSettings& settings) {
    if (args.empty())
        return usage();
    const std::string& command = args.front();
    if (command == "sign")
        return sign(args, settings);
    if (command == "keygen")
        return keygen(args, settings);
    if (command == "shards")
        return shards(args, settings);
    if (command == "verify")
        return verify(args, settings);
    if (command == "manifest")
        return manifest(args, settings);
    return usage();
}

Result<crypto::Ed25519Seed, std::string> read_release_secret(const fs::path& path) {
    auto text = platform::read_file(path);
    if (!text)
        return Err(fmt::format("{}: {}", path.string(), platform::display(text.error())));
    crypto::Ed25519Seed seed{};
    // Trimming allows the newline that keygen writes. The decode must fill all 32 bytes, so 62 or
    // 66 digits fail just as a non-hex character does.
    const bool ok = crypto::hex_decode_exact(text::trim(*text), std::span<std::uint8_t>(seed));
    crypto::secure_zero(*text);
    if (!ok) {
        // A failed decode may have filled part of the seed, so it is wiped as well.
        crypto::secure_zero(std::span<std::uint8_t>(seed));
        return Err(fmt::format("{}: not a 32-byte hex secret", path.string()));
    }
    return seed;
}

Result<protocol::Manifest, std::string> build_release_manifest(std::string_view version,
                                                               const fs::path& dir,
                                                               const ReleaseSettings& settings) {
    // The version becomes part of file names and URLs, so it must both parse and be safe in a path
    // before the folder is opened.
    if (!protocol::parse_version(version) || !is_path_safe_version(version))
        return Err(fmt::format("bad version {}", version));
    protocol::Manifest manifest;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
        return Err(platform::display(platform::io_error_from_code(ec)));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return Err(platform::display(platform::io_error_from_code(ec)));
        const std::string name = text::utf8_lossy(it->path().filename().string());
        // Files that are not artifacts of this version, such as older archives or signatures, are
        // passed over without an error.
        auto platform_name = artifact_platform(name, version);
        if (!platform_name)
            continue;
        auto digest = models::sha256_file_hex(it->path());
        if (!digest)
            return Err(platform::display(digest.error()));
        auto meta = platform::file_metadata(it->path());
        if (!meta)
            return Err(platform::display(meta.error()));
        manifest.artifacts[*platform_name] = protocol::Artifact{
            .url = fmt::format("{}node/{}", settings.mirror_prefix, name),
            .sha256 = std::move(*digest),
            .bytes = meta->size,
        };
    }
    // A mistyped version or the wrong folder would match nothing, so an empty result is an error
    // instead of a manifest that offers no downloads.
    if (manifest.artifacts.empty())
        return Err(fmt::format("no artifacts for {} in {}", version, dir.string()));
    manifest.version = std::string(version);
    manifest.pub_date = settings.release_date;
    manifest.notes = fmt::format("velnor-node {}", version);
    if (settings.source_commit)
        manifest.source = protocol::Source{*settings.source_commit};
    return manifest;
}

}  // namespace velnor::node::pool
