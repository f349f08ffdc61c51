// Test side of the self-update: a minisign signer with a key pair made at
// run time (no secret is kept anywhere), and update packages written with
// libarchive.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/minisign.hpp"
#include "protocol/crypto.hpp"

namespace velnor::tray::testing {

// The seed, public key and key id are set once in the constructor and do not change afterwards, so
// the key file and all signatures of one signer belong together. A second TestSigner gives a key
// that does not match the first.
class TestSigner {
  public:
    TestSigner() {
        crypto::random_bytes(seed_);
        // The public key is derived from the seed, so the seed must be filled first; the members
        // start as zeros.
        public_key_ = crypto::ed25519_public_key(seed_);
        crypto::random_bytes(key_id_);
    }

    const MinisignKeyId& key_id() const { return key_id_; }

    // The public key file's text, and its base64 as the build's setting.
    std::string public_key_file() const {
        // Algorithm mark, key id and raw key are joined as bytes before encoding. The mark here is
        // "Ed" for both signature forms; only the signature's own mark tells them apart.
        std::string blob = "Ed";
        blob.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
        blob.append(reinterpret_cast<const char*>(public_key_.data()), public_key_.size());
        return "untrusted comment: minisign public key " + key_id_text(key_id_) + "\n" +
               crypto::base64_encode(blob) + "\n";
    }
    // The whole file text is encoded, comment line included, so the key inside it is base64 within
    // base64.
    std::string key_setting() const { return crypto::base64_encode(public_key_file()); }

    // A signature file of `message` with this trusted comment; `prehashed`:
    // the "ED" form (BLAKE2b-512 of the message), else the legacy "Ed" form.
    std::string sign(std::string_view message, std::string_view trusted_comment,
                     bool prehashed = true) const {
        std::string signed_bytes(message);
        if (prehashed) {
            // The raw 64 digest bytes, not their hex text, replace the message as the signed
            // input.
            const auto digest = blake2b_512(message);
            signed_bytes.assign(reinterpret_cast<const char*>(digest.data()), digest.size());
        }
        const auto sig = crypto::ed25519_sign(seed_, public_key_, signed_bytes);
        std::string blob = prehashed ? "ED" : "Ed";
        blob.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
        blob.append(reinterpret_cast<const char*>(sig.data()), sig.size());
        // The second signature covers the 64 raw bytes of the first one followed by the trusted
        // comment, without the mark or key id. A changed trusted comment therefore breaks this
        // signature and leaves the first one valid.
        std::string global(reinterpret_cast<const char*>(sig.data()), sig.size());
        global += trusted_comment;
        const auto global_sig = crypto::ed25519_sign(seed_, public_key_, global);
        // The untrusted comment is covered by neither signature. The format goes line by line, so
        // the trusted comment must not contain a line break.
        return "untrusted comment: signature from the test signer\n" + crypto::base64_encode(blob) +
               "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
               crypto::base64_encode(std::span<const std::uint8_t>(global_sig)) + "\n";
    }

  private:
    crypto::Ed25519Seed seed_{};
    crypto::Ed25519PublicKey public_key_{};
    MinisignKeyId key_id_{};
};

// `content` is written only for AE_IFREG entries and `link` is used only for AE_IFLNK; for other
// types both are ignored.
struct PackageEntry {
    PackageEntry(std::string n, std::string c, unsigned t = AE_IFREG, std::string l = {})
        : name(std::move(n)), content(std::move(c)), type(t), link(std::move(l)) {}
    std::string name;
    std::string content;
    unsigned type = AE_IFREG;
    std::string link;  // for a symbolic link
};

// A gzip-compressed tar archive of the entries.
inline std::string make_package(const std::vector<PackageEntry>& entries) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    // The compressed archive has to fit into this fixed 1 MiB. libarchive keeps pointers to the
    // buffer and to `used`, so both must outlive the writer.
    std::vector<char> buffer(1 << 20);
    std::size_t used = 0;
    if (archive_write_open_memory(a, buffer.data(), buffer.size(), &used) != ARCHIVE_OK)
        throw std::runtime_error("archive_write_open_memory");
    // Entries are written in the given order, with no check of names or duplicates here, so a test
    // can build unusual archives.
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, 0755);
        if (e.type == AE_IFLNK)
            archive_entry_set_symlink(entry, e.link.c_str());
        // The tar header carries the size, so it is set before the header is written; entries
        // without data get 0.
        archive_entry_set_size(entry,
                               e.type == AE_IFREG ? static_cast<la_int64_t>(e.content.size()) : 0);
        archive_write_header(a, entry);
        if (e.type == AE_IFREG)
            archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    // Closing writes out the end of the tar and gzip streams, so `used` has its final value only
    // after this call.
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buffer.data(), used);
}

}  // namespace velnor::tray::testing
