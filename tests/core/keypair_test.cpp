#include "core/keypair.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnel::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes from_base64(std::string_view text) {
    Bytes out(text.size());
    std::size_t size = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &size, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        ADD_FAILURE() << "not base64: " << text;
        return {};
    }
    out.resize(size);
    return out;
}

// Reads the SSH wire encoding, failing the test on a short buffer.
class Wire {
public:
    explicit Wire(Bytes bytes) : bytes_(std::move(bytes)) {}

    std::uint32_t u32() {
        if (at_ + 4 > bytes_.size()) throw std::out_of_range("u32");
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value = (value << 8) | bytes_[at_++];
        return value;
    }
    Bytes string() {
        const std::uint32_t size = u32();
        if (at_ + size > bytes_.size()) throw std::out_of_range("string");
        Bytes out(bytes_.begin() + static_cast<std::ptrdiff_t>(at_),
                  bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + size));
        at_ += size;
        return out;
    }
    std::string text() {
        const Bytes bytes = string();
        return {bytes.begin(), bytes.end()};
    }
    Bytes raw(std::size_t size) {
        if (at_ + size > bytes_.size()) throw std::out_of_range("raw");
        Bytes out(bytes_.begin() + static_cast<std::ptrdiff_t>(at_),
                  bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + size));
        at_ += size;
        return out;
    }
    Bytes rest() { return raw(bytes_.size() - at_); }
    bool done() const { return at_ == bytes_.size(); }

private:
    Bytes bytes_;
    std::size_t at_ = 0;
};

std::array<std::uint8_t, 32> seed_of(std::uint8_t first) {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(first + i);
    return seed;
}

// The base64 lines between the armour, each at most 70 characters.
std::string armoured_body(std::string_view text) {
    std::istringstream in{std::string(text)};
    std::string line, body;
    std::getline(in, line);
    EXPECT_EQ(line, "-----BEGIN OPENSSH PRIVATE KEY-----");
    while (std::getline(in, line) && line != "-----END OPENSSH PRIVATE KEY-----") {
        EXPECT_LE(line.size(), 70u);
        body += line;
    }
    EXPECT_EQ(line, "-----END OPENSSH PRIVATE KEY-----");
    EXPECT_TRUE(text.ends_with("-----END OPENSSH PRIVATE KEY-----\n"));
    return body;
}

TEST(OpensshKeypair, PrivateTextHoldsTheKeyInOpensshLayout) {
    const auto seed = seed_of(7);
    auto pair = ed25519_from_seed(seed, "deploy@dev", 0x01020304);
    ASSERT_TRUE(pair) << pair.error().display();

    Wire wire(from_base64(armoured_body(pair->private_text.expose_secret_chars())));
    const Bytes magic = wire.raw(15);
    EXPECT_EQ(std::string(magic.begin(), magic.end()), std::string("openssh-key-v1\0", 15));
    EXPECT_EQ(wire.text(), "none");
    EXPECT_EQ(wire.text(), "none");
    EXPECT_EQ(wire.text(), "");
    EXPECT_EQ(wire.u32(), 1u);
    Wire public_blob(wire.string());
    Wire section(wire.string());
    EXPECT_TRUE(wire.done());

    EXPECT_EQ(public_blob.text(), "ssh-ed25519");
    const Bytes public_key = public_blob.string();
    EXPECT_TRUE(public_blob.done());
    ASSERT_EQ(public_key.size(), 32u);

    EXPECT_EQ(section.u32(), 0x01020304u);
    EXPECT_EQ(section.u32(), 0x01020304u);
    EXPECT_EQ(section.text(), "ssh-ed25519");
    EXPECT_EQ(section.string(), public_key);
    const Bytes secret_key = section.string();
    ASSERT_EQ(secret_key.size(), 64u);
    EXPECT_EQ(Bytes(secret_key.begin(), secret_key.begin() + 32), Bytes(seed.begin(), seed.end()));
    EXPECT_EQ(Bytes(secret_key.begin() + 32, secret_key.end()), public_key);
    EXPECT_EQ(section.text(), "deploy@dev");
    const Bytes padding = section.rest();
    EXPECT_LT(padding.size(), 8u);
    for (std::size_t i = 0; i < padding.size(); ++i) EXPECT_EQ(padding[i], i + 1);

    // The private half signs what the public line's key verifies.
    const std::string_view line = pair->public_line;
    ASSERT_TRUE(line.starts_with("ssh-ed25519 ") && line.ends_with(" deploy@dev")) << line;
    Wire from_line(from_base64(line.substr(12, line.size() - 12 - 11)));
    EXPECT_EQ(from_line.text(), "ssh-ed25519");
    EXPECT_EQ(from_line.string(), public_key);
    const std::string message = "a message";
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const std::uint8_t*>(message.data()),
                         message.size(), secret_key.data());
    EXPECT_EQ(crypto_sign_verify_detached(signature.data(), reinterpret_cast<const std::uint8_t*>(message.data()),
                                          message.size(), public_key.data()),
              0);
}

TEST(OpensshKeypair, SameSeedSameTextsAndGeneratedOnesDiffer) {
    auto a = ed25519_from_seed(seed_of(1), "c", 9);
    auto b = ed25519_from_seed(seed_of(1), "c", 9);
    auto c = ed25519_from_seed(seed_of(2), "c", 9);
    ASSERT_TRUE(a && b && c);
    EXPECT_TRUE(a->private_text.same_bytes(b->private_text));
    EXPECT_EQ(a->public_line, b->public_line);
    EXPECT_NE(a->public_line, c->public_line);

    auto fresh = generate_ed25519("c");
    auto other = generate_ed25519("c");
    ASSERT_TRUE(fresh && other);
    EXPECT_NE(fresh->public_line, other->public_line);
    EXPECT_FALSE(fresh->private_text.same_bytes(other->private_text));
}

TEST(OpensshKeypair, CommentIsOptionalAndOneLine) {
    auto bare = ed25519_from_seed(seed_of(3), "", 1);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->public_line.find(' ', 12), std::string::npos) << "no trailing comment field";

    for (const std::string& bad : {std::string("two\nlines"), std::string("tab\there"), std::string("nul\0x", 5),
                                   std::string(1025, 'c')}) {
        auto pair = generate_ed25519(bad);
        ASSERT_FALSE(pair);
        EXPECT_EQ(pair.error().kind(), ErrorKind::Keypair);
    }
    EXPECT_TRUE(generate_ed25519(std::string(1024, 'c')));
}

}  // namespace
}  // namespace tarnel::core
