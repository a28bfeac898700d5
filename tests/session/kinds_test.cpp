// References, keypairs and TOTP enrolments written through the session, and
// codes derived from an enrolment under the reveal policy.

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "session_fixture.hpp"

namespace tarnel::session {
namespace {

using namespace fixture;
using core::Decision;
using core::Sensitivity;
using Words = std::vector<std::string>;

// RFC 6238's SHA-1 seed "12345678901234567890" in base32.
constexpr std::string_view kRfcSeed = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

class FixedClock final : public core::Clock {
public:
    explicit FixedClock(std::uint64_t secs) : secs_(secs) {}
    std::uint64_t unix_secs() const override { return secs_; }

private:
    std::uint64_t secs_;
};

Session human_session(const TempVault& vault, bool attended, std::shared_ptr<const core::Confirmer> confirmer = nullptr,
                      std::uint64_t now = 59) {
    auto opened = Session::open(VaultOptions{vault.root(), core::SecretValue::from_text(kPassphrase)},
                                Principal::human(all_operations(), attended),
                                SessionHooks{.clock = std::make_shared<FixedClock>(now),
                                             .confirmer = confirmer ? std::move(confirmer)
                                                                    : std::make_shared<MockConfirmer>(Decision::Denied),
                                             .confirm_timeout = std::chrono::seconds(5)});
    if (!opened) throw std::runtime_error(opened.error().message());
    return std::move(*opened);
}

core::SecretRecord totp_record(std::string_view path, Sensitivity sensitivity) {
    core::SecretRecord record = literal(path, "unused", sensitivity, true);
    core::TotpRecord totp;
    totp.seed = core::SecretValue::from_text("12345678901234567890");
    totp.digits = 8;
    record.kind = std::move(totp);
    return record;
}

std::optional<core::CoreError> core_error(const SessionError& error) {
    if (const auto* found = std::get_if<core::CoreError>(&error.kind())) return *found;
    return std::nullopt;
}

TEST(KindWrites, ReferenceIsCheckedByTheProvidersParsersBeforeAnythingIsWritten) {
    TempVault vault;
    Session session = human_session(vault, false);
    auto view = session.set_reference("secret:dev/app/db", "aws-sm://us-east-1/team/db", {.description = "db"},
                                      "web");
    ASSERT_TRUE(view) << view.error().message();
    EXPECT_EQ(view->mode, "reference");
    EXPECT_EQ(view->reference, "aws-sm://us-east-1/team/db");
    EXPECT_EQ(view->origin, "project:web");
    auto stored = vault.get("secret:dev/app/db", "web");
    ASSERT_TRUE(stored);
    EXPECT_EQ(std::get<core::ReferenceRecord>(stored->kind).ref, "aws-sm://us-east-1/team/db");
    EXPECT_EQ(stored->meta.description, "db");

    for (auto [uri, text] : {std::pair{"azure-kv://v/a/b", "unexpected `/` in the secret name"},
                             std::pair{"aws-sm://US-EAST-1/s", "invalid character in the region"},
                             std::pair{"gcp-sm://x/y", "no provider registered for reference scheme `gcp-sm`"},
                             std::pair{"azure-kv:/v/s", "is malformed"}}) {
        auto refused = session.set_reference("secret:dev/app/other", uri, {}, std::nullopt);
        ASSERT_FALSE(refused) << uri;
        auto error = core_error(refused.error());
        ASSERT_TRUE(error) << refused.error().message();
        EXPECT_EQ(error->kind(), core::ErrorKind::Provider);
        EXPECT_NE(error->detail().find(text), std::string::npos) << error->detail();
    }
    EXPECT_FALSE(vault.get("secret:dev/app/other"));
    EXPECT_EQ(vault.audit_words(), Words{"create/created"});
}

TEST(KindWrites, KeypairsAndEnrolmentsAreNeverReplacedWhateverTheWriter) {
    TempVault vault;
    Session session = human_session(vault, false);
    ASSERT_TRUE(session.create_keypair("secret:dev/app/ssh", std::nullopt, {}, std::nullopt));
    ASSERT_TRUE(session.enrol_totp("secret:dev/app/otp", core::SecretValue::from_text(kRfcSeed), {}, {},
                                   std::nullopt));
    const std::string ssh_file = vault.record_bytes("secret:dev/app/ssh");
    const std::string otp_file = vault.record_bytes("secret:dev/app/otp");

    for (const char* at : {"secret:dev/app/ssh", "secret:dev/app/otp"}) {
        const std::string what = std::string_view(at).ends_with("ssh") ? "a keypair" : "a TOTP enrollment";
        auto ref = session.set_reference(at, "azure-kv://v/s", {}, std::nullopt);
        auto pair = session.create_keypair(at, std::nullopt, {}, std::nullopt);
        auto totp = session.enrol_totp(at, core::SecretValue::from_text(kRfcSeed), {}, {}, std::nullopt);
        auto set = session.set(at, core::SecretValue::from_text("v"), std::nullopt);
        ASSERT_FALSE(ref || pair || totp || set);
        EXPECT_EQ(other_text(ref.error()), "`" + std::string(at) + "` is " + what + "; it cannot be overwritten with `ref`");
        EXPECT_EQ(other_text(pair.error()),
                  "`" + std::string(at) + "` is " + what + "; it cannot be overwritten with `keypair`");
        EXPECT_EQ(other_text(totp.error()), "`" + std::string(at) + "` is " + what + "; it cannot be overwritten with `totp`");
        EXPECT_EQ(other_text(set.error()), "`" + std::string(at) + "` is " + what + "; it cannot be overwritten with `set`");
    }
    EXPECT_EQ(vault.record_bytes("secret:dev/app/ssh"), ssh_file);
    EXPECT_EQ(vault.record_bytes("secret:dev/app/otp"), otp_file);
    EXPECT_EQ(vault.audit_words(), (Words{"create/generated", "create/created"}));
}

TEST(KindWrites, OverALiteralTheKindChangesAndTheMetadataStays) {
    TempVault vault;
    vault.put(literal("dev/app/token", "old", Sensitivity::Low, true));
    Session session = human_session(vault, false);
    auto view = session.enrol_totp("secret:dev/app/token", core::SecretValue::from_text(kRfcSeed),
                                   {.digits = 8}, {}, std::nullopt);
    ASSERT_TRUE(view) << view.error().message();
    EXPECT_EQ(view->mode, "totp:sha1");
    auto stored = vault.get("secret:dev/app/token");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->meta.sensitivity, Sensitivity::Low);
    EXPECT_EQ(stored->meta.created, kStamp);
    EXPECT_EQ(stored->meta.updated, "1970-01-01T00:00:59Z");
    EXPECT_EQ(std::get<core::TotpRecord>(stored->kind).seed.expose_secret_chars(), "12345678901234567890");

    // Metadata given over an existing record is an edit after the write.
    ASSERT_TRUE(session.set_reference("secret:dev/app/plain", "azure-kv://v/s", {}, std::nullopt));
    ASSERT_TRUE(session.set("secret:dev/app/plain", core::SecretValue::from_text("x"), std::nullopt));
    ASSERT_TRUE(session.set_reference("secret:dev/app/plain", "azure-kv://v/t", {.sensitivity = "high"},
                                      std::nullopt));
    EXPECT_EQ(vault.get("secret:dev/app/plain")->meta.sensitivity, Sensitivity::High);
    EXPECT_EQ(vault.audit_words(), (Words{"edit/value-updated", "create/created", "edit/value-updated",
                                          "edit/value-updated", "edit/metadata-updated"}));
}

TEST(KindWrites, KeypairIsStoredAsItsOpensshTextsAndProdIsBornHigh) {
    TempVault vault;
    Session session = human_session(vault, false);
    auto made = session.create_keypair("secret:prod/deploy/ssh", std::nullopt, {.sensitivity = "low"}, std::nullopt);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->view.mode, "keypair:ed25519");
    EXPECT_EQ(made->view.sensitivity, "high");
    EXPECT_TRUE(made->public_line.starts_with("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI"));
    EXPECT_TRUE(made->public_line.ends_with(" prod/deploy/ssh")) << made->public_line;
    auto stored = vault.get("secret:prod/deploy/ssh");
    ASSERT_TRUE(stored);
    const auto& pair = std::get<core::KeypairRecord>(stored->kind);
    EXPECT_EQ(pair.public_key, made->public_line);
    ASSERT_TRUE(pair.private_key);
    EXPECT_TRUE(pair.private_key->expose_secret_chars().starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
    EXPECT_EQ(made->public_line.find("BEGIN"), std::string::npos);

    auto commented = session.create_keypair("secret:dev/deploy/ssh", "ci@example", {}, std::nullopt);
    ASSERT_TRUE(commented);
    EXPECT_TRUE(commented->public_line.ends_with(" ci@example"));
    EXPECT_FALSE(session.create_keypair("secret:dev/deploy/bad", "two\nlines", {}, std::nullopt));
    EXPECT_FALSE(vault.get("secret:dev/deploy/bad"));
}

TEST(TotpCodes, TheRevealPolicyDecidesAndEveryCodeIsAudited) {
    struct Case {
        const char* name;
        std::string_view at;
        Sensitivity level;
        bool attended;
        Decision answer;
        std::optional<std::string_view> refusal;  // nullopt: the code is returned
        Words audit;
    };
    const Case cases[] = {
        {"medium, unattended", "dev/app/otp", Sensitivity::Medium, false, Decision::Denied, std::nullopt,
         {"access/code-derived"}},
        {"high, approved", "dev/app/otp", Sensitivity::High, true, Decision::Approved, std::nullopt,
         {"approve/approved-code", "access/code-derived"}},
        {"high, denied", "dev/app/otp", Sensitivity::High, true, Decision::Denied, "code not confirmed",
         {"deny/denied-code"}},
        {"high, unattended", "dev/app/otp", Sensitivity::High, false, Decision::Approved,
         "a code of this enrollment needs your confirmation on a terminal", {}},
        {"prod, unattended", "prod/app/otp", Sensitivity::High, false, Decision::Approved,
         "ProdRevealIntoAgentContext", {"deny/denied"}},
        {"inject-only", "dev/app/otp", Sensitivity::InjectOnly, true, Decision::Approved, "InjectOnlyNeverRevealed",
         {"deny/denied"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempVault vault;
        vault.put(totp_record(c.at, c.level));
        Session session = human_session(vault, c.attended, std::make_shared<MockConfirmer>(c.answer));
        auto code = session.totp_code("secret:" + std::string(c.at), std::nullopt);
        if (c.refusal) {
            ASSERT_FALSE(code);
            EXPECT_EQ(denied_text(code.error()), *c.refusal);
        } else {
            ASSERT_TRUE(code) << code.error().message();
            EXPECT_EQ(code->expose_secret_chars(), "94287082");
        }
        EXPECT_EQ(vault.audit_words(), c.audit);
    }
}

TEST(TotpCodes, OnlyATotpEnrolmentHasACode) {
    TempVault vault;
    vault.put(literal("dev/app/token", "v"));
    vault.put(totp_record("dev/app/otp", Sensitivity::Medium), "web");
    Session session = human_session(vault, false);
    auto literal_code = session.totp_code("secret:dev/app/token", std::nullopt);
    ASSERT_FALSE(literal_code);
    EXPECT_EQ(other_text(literal_code.error()), "`secret:dev/app/token` is a literal, not a TOTP enrollment");
    auto absent = session.totp_code("secret:dev/app/none", std::nullopt);
    ASSERT_FALSE(absent);
    EXPECT_TRUE(is_not_found(absent.error()));
    // A project's enrolment, and the global vault behind it.
    EXPECT_TRUE(session.totp_code("secret:dev/app/otp", "web"));
    EXPECT_TRUE(session.totp_code("secret:dev/app/token", "web").error().message().find("literal") !=
                std::string::npos);
    EXPECT_EQ(vault.audit_words(), Words{"access/code-derived"});
}

}  // namespace
}  // namespace tarnel::session
