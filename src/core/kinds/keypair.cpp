#include "core/kinds/keypair.hpp"

#include <sodium.h>

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "core/keys/sodium.hpp"

namespace tarnel::core {

namespace {

constexpr std::string_view kKeyType = "ssh-ed25519";
// "openssh-key-v1" with its terminating NUL is the format's magic.
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----\n";
constexpr std::size_t kLineWidth = 70;
// The cipher "none" pads the private section to whole blocks of this size.
constexpr std::size_t kBlockSize = 8;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// SSH wire encoding (RFC 4251): big-endian uint32, and strings as a uint32
// length followed by the bytes. Written into a wiped holder because the
// private section goes through here.
void put_u32(SecretValue& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_string(SecretValue& out, std::span<const std::uint8_t> bytes) {
    put_u32(out, static_cast<std::uint32_t>(bytes.size()));
    out.append(bytes);
}

SecretValue public_blob(std::span<const std::uint8_t> public_key) {
    SecretValue blob;
    put_string(blob, bytes_of(kKeyType));
    put_string(blob, public_key);
    return blob;
}

SecretValue base64(std::span<const std::uint8_t> bytes) {
    const std::size_t size = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    SecretValue text = SecretValue::zeroed(size);
    ::sodium_bin2base64(reinterpret_cast<char*>(text.expose_secret_mut().data()), size, bytes.data(), bytes.size(),
                        sodium_base64_VARIANT_ORIGINAL);
    text.truncate(size - 1);  // the terminating NUL
    return text;
}

Result<void> check_comment(std::string_view comment) {
    if (comment.size() > kMaxKeyCommentBytes) {
        return fail(ErrorKind::Keypair,
                    "the comment must be at most " + std::to_string(kMaxKeyCommentBytes) + " bytes");
    }
    // The public key is one line whose fields are separated by spaces.
    const bool printable = std::ranges::none_of(comment, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
    if (!printable) return fail(ErrorKind::Keypair, "the comment must be one line without control characters");
    return {};
}

SecretValue private_section(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> secret_key,
                            std::string_view comment, std::uint32_t check) {
    SecretValue section;
    // Two equal numbers let a reader tell a wrong passphrase from a damaged key.
    put_u32(section, check);
    put_u32(section, check);
    put_string(section, bytes_of(kKeyType));
    put_string(section, public_key);
    put_string(section, secret_key);
    put_string(section, bytes_of(comment));
    for (std::uint8_t pad = 1; section.size() % kBlockSize != 0; ++pad) section.push_back(pad);
    return section;
}

SecretValue private_text(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> secret_key,
                         std::string_view comment, std::uint32_t check) {
    SecretValue body;
    body.append(kMagic);
    put_string(body, bytes_of("none"));  // cipher
    put_string(body, bytes_of("none"));  // key derivation
    put_string(body, {});                // its options
    put_u32(body, 1);                    // one key
    const SecretValue blob = public_blob(public_key);
    put_string(body, blob.expose_secret());
    const SecretValue section = private_section(public_key, secret_key, comment, check);
    put_string(body, section.expose_secret());

    const SecretValue encoded = base64(body.expose_secret());
    const std::string_view chars = encoded.expose_secret_chars();
    SecretValue text;
    text.reserve(kBegin.size() + chars.size() + chars.size() / kLineWidth + 1 + kEnd.size());
    text.append(kBegin);
    for (std::size_t at = 0; at < chars.size(); at += kLineWidth) {
        text.append(chars.substr(at, kLineWidth));
        text.push_back('\n');
    }
    text.append(kEnd);
    return text;
}

}  // namespace

Result<OpensshKeypair> ed25519_from_seed(const std::array<std::uint8_t, 32>& seed, std::string_view comment,
                                         std::uint32_t check) {
    if (!sodium_ready()) return fail(CoreError::crypto());
    if (auto checked = check_comment(comment); !checked) return std::unexpected(std::move(checked.error()));

    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
    SecretValue secret_key = SecretValue::zeroed(crypto_sign_SECRETKEYBYTES);
    static_assert(crypto_sign_SEEDBYTES == 32);
    if (::crypto_sign_seed_keypair(public_key.data(), secret_key.expose_secret_mut().data(), seed.data()) != 0) {
        return fail(ErrorKind::Keypair, "ed25519 key generation failed");
    }

    OpensshKeypair pair;
    pair.private_text = private_text(public_key, secret_key.expose_secret(), comment, check);
    const SecretValue blob = public_blob(public_key);
    pair.public_line = std::string(kKeyType) + " " + std::string(base64(blob.expose_secret()).expose_secret_chars());
    if (!comment.empty()) pair.public_line += " " + std::string(comment);
    return pair;
}

Result<OpensshKeypair> generate_ed25519(std::string_view comment) {
    if (!sodium_ready()) return fail(CoreError::crypto());
    std::array<std::uint8_t, 32> seed{};
    ::randombytes_buf(seed.data(), seed.size());
    auto pair = ed25519_from_seed(seed, comment, ::randombytes_random());
    ::sodium_memzero(seed.data(), seed.size());
    return pair;
}

}  // namespace tarnel::core
