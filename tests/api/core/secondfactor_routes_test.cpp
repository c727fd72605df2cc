// The TOTP and WebAuthn routes over a real socket, with codes computed from
// the stored secret and assertions signed by a real P-256 key.
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "api/api_server.h"
#include "crypto/totp.h"
#include "crypto/webauthn.h"
#include "crypto/webauthn_test_keys.h"
#include "support/wait.h"

namespace mavlet::api::test {
namespace {

using crypto::test::ClientData;
using crypto::test::SoftAuthenticator;
using nlohmann::json;

std::string body(const std::string& code) { return json({{"code", code}}).dump(); }

// Waits until at least `margin` seconds of the current 30-second step remain,
// so that a code computed now is judged within the same step.
int64_t stableStep(int margin = 4) {
    // Passes while the second within the step is at most 30 minus margin. With the default of 4,
    // second 26 passes at once, while seconds 27 to 29 wait for the next step, about three seconds
    // at most and well inside the ten allowed.
    EXPECT_TRUE(
        mavlet::test::waitUntil([&] { return std::time(nullptr) % 30 <= 30 - margin; }, std::chrono::seconds(10)));
    // Whole division gives the number of the running step: second 59 lies in step 1 and second 60
    // in step 2. Callers add an offset to this number to get codes of neighbouring steps.
    return std::time(nullptr) / 30;
}

// A failed computation becomes "x", which is no six-digit code, so a test expecting acceptance
// fails at its own check instead of dereferencing an empty optional.
std::string codeFor(const std::string& secret, int64_t step) { return crypto::computeTOTP(secret, step).value_or("x"); }

class TOTPRoutesTest : public ApiServerTest {
protected:
    // Setup and confirm; returns the active secret.
    std::string activate() {
        // Setup has to come first, because confirm judges the code against the pending secret that
        // setup stored.
        std::string secret = parse(post("/api/auth/2fa/setup"))["secret"];
        Response r = post("/api/auth/2fa/confirm", body(codeFor(secret, stableStep())));
        // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
        // function that returns a string. After a failure the secret is still returned and the
        // test runs on.
        EXPECT_EQ(parse(r), json({{"status", "2fa_enabled"}, {"valid", true}}));
        return secret;
    }
};

TEST_F(TOTPRoutesTest, SetupMakesAPendingSecretAndItsURI) {
    Response plain = post("/api/auth/2fa/setup");
    ASSERT_EQ(plain.status, 200);
    json reply = parse(plain);
    const std::string secret = reply["secret"];
    // Base32 carries 5 bits in a character, so 32 characters hold 160 bits, or 20 bytes, and need
    // no padding.
    EXPECT_EQ(secret.size(), 32u);
    EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
    EXPECT_EQ(reply["uri"], "otpauth://totp/Mavlet:user?secret=" + secret + "&issuer=Mavlet&digits=6&period=30");
    EXPECT_EQ(setting("totp_secret_pending"), secret);
    // Setup alone switches nothing on: the secret stays under the pending key until a code
    // computed from it has been confirmed.
    EXPECT_FALSE(setting("totp_secret").has_value());

    // With a stored user name the label changes from the default "user", and the space in the name
    // has to arrive in the URI as %20.
    putSetting("auth_username", "Anna Maria");
    json named = parse(post("/api/auth/2fa/setup"));
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves out
    // the secret, which differs on each setup.
    EXPECT_EQ(named["uri"].get<std::string>().rfind("otpauth://totp/Mavlet:Anna%20Maria?secret=", 0), 0u);
    EXPECT_NE(named["secret"], secret);
}

TEST_F(TOTPRoutesTest, ConfirmNeedsAPendingSecretAndItsCode) {
    // Without a pending secret there is nothing to judge the code against, so this is a 400 in
    // plain text, unlike a wrong code, which gets a 200 with valid false.
    Response none = post("/api/auth/2fa/confirm", body("123456"));
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(none.body, "no pending 2FA setup\n");

    const std::string secret = parse(post("/api/auth/2fa/setup"))["secret"];
    const int64_t step = stableStep();
    // Three steps ahead leaves room for the clock: if the step turns before the server looks, the
    // code is still two steps away and outside the accepted range.
    Response wrong = post("/api/auth/2fa/confirm", body(codeFor(secret, step + 3)));
    EXPECT_EQ(wrong.status, 200);
    EXPECT_EQ(parse(wrong), json({{"error", "invalid code"}, {"valid", false}}));
    // A wrong code leaves the pending secret in place, so the user can try again without scanning
    // a new one. The confirmation further down relies on this.
    EXPECT_EQ(setting("totp_secret_pending"), secret);
    EXPECT_EQ(post("/api/auth/2fa/confirm", "{").body, "invalid json\n");

    // The step is taken anew, as time has passed since the first one was read. The secret is still
    // the one from the single setup above, so neither the wrong code nor the broken body used it
    // up.
    EXPECT_EQ(parse(post("/api/auth/2fa/confirm", body(codeFor(secret, stableStep())))),
              json({{"status", "2fa_enabled"}, {"valid", true}}));
    // Confirming moves the secret: it appears under the active key, the enabled flag is set and
    // the pending key goes away.
    EXPECT_EQ(setting("totp_secret"), secret);
    EXPECT_EQ(setting("totp_enabled"), "true");
    EXPECT_FALSE(setting("totp_secret_pending").has_value());
    EXPECT_EQ(parse(get("/api/auth/status"))["totp_enabled"], true);
}

TEST_F(TOTPRoutesTest, VerifyAcceptsOneStepEitherSide) {
    Response before = post("/api/auth/2fa/verify", body("123456"));
    EXPECT_EQ(parse(before), json({{"error", "2FA not configured"}, {"valid", false}}));

    const std::string secret = activate();
    // All five requests below must be judged in the step read here, hence the wider margin. If the
    // step turned midway, offset -1 would be two steps old and refused, and offset 2 would be only
    // one ahead and accepted.
    const int64_t t = stableStep(6);
    struct Case {
        int64_t offset;
        bool valid;
    };
    // The accepted range is the current step and one on either side, so offsets -2 and 2 are the
    // nearest ones that must fail. With t = 100, codes of steps 99, 100 and 101 pass, and those of
    // 98 and 102 do not.
    for (const Case& c : {Case{-1, true}, Case{0, true}, Case{1, true}, Case{-2, false}, Case{2, false}}) {
        Response r = post("/api/auth/2fa/verify", body(codeFor(secret, t + c.offset)));
        EXPECT_EQ(parse(r), json({{"valid", c.valid}})) << "offset " << c.offset;
    }
    const std::string current = codeFor(secret, stableStep());
    // The code is matched as sent: a space before or after it is not trimmed, and neither five
    // digits nor an empty string will do.
    for (const std::string& code : {" " + current, current + " ", current.substr(1), std::string("")}) {
        EXPECT_EQ(parse(post("/api/auth/2fa/verify", body(code))), json({{"valid", false}})) << "[" << code << "]";
    }
    // A number in place of a string is an error in the body, not a wrong code. A numeric code
    // would also lose its leading zeros.
    EXPECT_EQ(post("/api/auth/2fa/verify", R"({"code":123456})").body, "invalid json\n");
}

TEST_F(TOTPRoutesTest, DisableNeedsAValidCodeWhileActive) {
    const std::string secret = activate();
    // While a secret is active the body is required, so a request without one fails as bad JSON
    // before any code is judged.
    Response noBody = post("/api/auth/2fa/disable");
    EXPECT_EQ(noBody.status, 400);
    EXPECT_EQ(noBody.body, "invalid json\n");
    Response wrong = post("/api/auth/2fa/disable", body(codeFor(secret, stableStep() + 5)));
    EXPECT_EQ(parse(wrong), json({{"error", "invalid code"}, {"valid", false}}));
    EXPECT_EQ(setting("totp_secret"), secret);
    EXPECT_EQ(setting("totp_enabled"), "true");

    // Plants a pending secret beside the active one, as a setup begun again would leave it, to
    // show that disabling clears both.
    putSetting("totp_secret_pending", "PENDINGPENDINGPENDINGPENDINGPEND");
    Response ok = post("/api/auth/2fa/disable", body(codeFor(secret, stableStep())));
    EXPECT_EQ(parse(ok), json({{"status", "2fa_disabled"}}));
    for (const char* key : {"totp_secret", "totp_secret_pending", "totp_enabled"}) {
        EXPECT_FALSE(setting(key).has_value()) << key;
    }
    EXPECT_EQ(parse(get("/api/auth/status"))["totp_enabled"], false);

    // Nothing active: no code is needed.
    putSetting("totp_secret_pending", "PENDINGPENDINGPENDINGPENDINGPEND");
    // The same request without a body was refused above while a secret was active. Now only a
    // pending one is left, and it is dropped without proof.
    EXPECT_EQ(parse(post("/api/auth/2fa/disable")), json({{"status", "2fa_disabled"}}));
    EXPECT_FALSE(setting("totp_secret_pending").has_value());
}

std::string unpadded(std::string s) {
    while (!s.empty() && s.back() == '=') s.pop_back();
    // Only the padding at the end goes: "YQ==" becomes "YQ". WebAuthn writes base64url without
    // padding, while the challenge handed out by the server carries it.
    return s;
}
std::string b64(std::string_view bytes) { return unpadded(crypto::base64URLEncode(bytes)); }

class WebAuthnRoutesTest : public ApiServerTest {
protected:
    std::string origin() { return "http://localhost:" + std::to_string(port()); }

    std::string beginRegistration() {
        Response r = post("/api/auth/webauthn/register/begin");
        EXPECT_EQ(r.status, 200);
        // A reply without a challenge gives an empty string, so the test goes on and fails at a
        // later check rather than by an exception here.
        return parse(r).value("challenge", "");
    }
    json registrationBody(const std::string& challenge) {
        // The client data holds the challenge without padding, as a browser writes it, though the
        // server stores and returns it padded. The server therefore has to match the two forms.
        ClientData cd{"webauthn.create", unpadded(challenge), origin()};
        return {{"credential_id", authenticator.credentialIdText()},
                {"public_key", b64(authenticator.spkiDER())},
                {"client_data_json", b64(cd.json())}};
    }
    // The ASSERT leaves only this helper, not the test that called it, so after a failed
    // registration the caller's own checks fail as well.
    void registerCredential() {
        Response r = post("/api/auth/webauthn/register/finish", registrationBody(beginRegistration()).dump());
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(parse(r), json({{"status", "registered"}}));
    }
    std::string beginAuthentication() {
        Response r = post("/api/auth/webauthn/authenticate/begin");
        EXPECT_EQ(r.status, 200) << r.body;
        json j = parse(r);
        // The begin reply must name the registered credential, so that the client knows which key
        // to sign with.
        EXPECT_EQ(j.value("credential_id", ""), authenticator.credentialIdText());
        return j.value("challenge", "");
    }

    // The parts of an assertion before signing. A test changes either what is sent or what is
    // signed, and assertionBody puts them together.
    struct Assertion {
        ClientData clientData;
        std::string authData;
        std::string signedAuthData;  // what the signature covers (normally authData)
        std::string signedClientData;
    };
    Assertion assertionFor(const std::string& challenge) {
        // The two signed fields start empty, which assertionBody takes to mean that the signature
        // covers exactly what is sent.
        Assertion a{ClientData{"webauthn.get", unpadded(challenge), origin()}, authenticator.assertionAuthData(1), "",
                    ""};
        return a;
    }
    json assertionBody(const Assertion& a) {
        // Client data is turned into text here, after the test has made its changes. A changed
        // origin or type is thus signed correctly, and the server can refuse it only for the field
        // itself, not for a bad signature.
        const std::string cd = a.clientData.json();
        const std::string signedAuth = a.signedAuthData.empty() ? a.authData : a.signedAuthData;
        const std::string signedCD = a.signedClientData.empty() ? cd : a.signedClientData;
        return {{"credential_id", authenticator.credentialIdText()},
                {"client_data_json", b64(cd)},
                {"authenticator_data", b64(a.authData)},
                {"signature", b64(authenticator.sign(signedAuth, signedCD))}};
    }
    json finish(const json& body) { return parse(post("/api/auth/webauthn/authenticate/finish", body.dump())); }

    // One key for the whole test, so that assertions are signed by the key that was registered.
    // GoogleTest builds a new fixture for each test, so nothing registered here carries over to
    // another.
    SoftAuthenticator authenticator;
};

TEST_F(WebAuthnRoutesTest, RegistrationBeginGivesTheFixedOptions) {
    Response r = post("/api/auth/webauthn/register/begin");
    ASSERT_EQ(r.status, 200);
    json j = parse(r);
    const std::string challenge = j["challenge"];
    // 32 bytes in padded base64 come to 44 characters, 43 of content and one equals sign.
    EXPECT_EQ(challenge.size(), 44u);
    // The stored text is exactly the one sent out, padding included; finish compares the client's
    // answer with this row.
    EXPECT_EQ(setting("webauthn_challenge"), challenge);
    EXPECT_EQ(j["rp"], json({{"id", "localhost"}, {"name", "Mavlet"}}));
    EXPECT_EQ(j["user"], json({{"displayName", "Mavlet User"},
                               {"id", crypto::base64URLEncode("mavlet-user")},
                               {"name", "Mavlet User"}}));
}

TEST_F(WebAuthnRoutesTest, RegistrationChecksAndConsumesTheChallenge) {
    struct Case {
        const char* name;
        // Changes one thing in a body that would otherwise be accepted. The challenge is passed
        // along so that client data can be rebuilt with all the rest correct.
        std::function<void(json&, const std::string&)> spoil;
    };
    const Case cases[] = {
        {"wrong type",
         [&](json& b, const std::string& c) {
             b["client_data_json"] = b64(ClientData{"webauthn.get", unpadded(c), origin()}.json());
         }},
        {"other origin",
         [&](json& b, const std::string& c) {
             // Same server and port, reached by address instead of by name; only the host part of
             // the origin differs.
             b["client_data_json"] =
                 b64(ClientData{"webauthn.create", unpadded(c), "http://127.0.0.1:" + std::to_string(port())}.json());
         }},
        {"other challenge",
         [&](json& b, const std::string&) {
             // A well-formed challenge that the server never stored, so the refusal comes from the
             // comparison and not from its shape.
             b["client_data_json"] =
                 b64(ClientData{"webauthn.create", unpadded(*crypto::generateWebAuthnChallenge()), origin()}.json());
         }},
        {"no credential id", [](json& b, const std::string&) { b["credential_id"] = ""; }},
        {"no key", [](json& b, const std::string&) { b["public_key"] = ""; }},
        {"P-384 key", [](json& b, const std::string&) { b["public_key"] = b64(SoftAuthenticator("P-384").spkiDER()); }},
    };
    for (const auto& c : cases) {
        // Every case needs a fresh challenge, because a refused attempt uses up the stored one
        // just as a good one does.
        const std::string challenge = beginRegistration();
        json b = registrationBody(challenge);
        c.spoil(b, challenge);
        Response r = post("/api/auth/webauthn/register/finish", b.dump());
        EXPECT_EQ(r.status, 400) << c.name;
        EXPECT_FALSE(r.body.empty()) << c.name;
        // The challenge is gone even after a refusal, so one challenge allows one try, and nothing
        // of the refused credential is kept.
        EXPECT_FALSE(setting("webauthn_challenge").has_value()) << c.name;
        EXPECT_FALSE(setting("webauthn_credential_id").has_value()) << c.name;
    }
    EXPECT_EQ(post("/api/auth/webauthn/register/finish", "{").body, "invalid json\n");

    // A right answer to a challenge that was already used is refused too.
    const std::string challenge = beginRegistration();
    // Kept so that the very same bytes can be sent twice: the first time they register the key,
    // the second time they meet no stored challenge and get a 400.
    const json good = registrationBody(challenge);
    ASSERT_EQ(post("/api/auth/webauthn/register/finish", good.dump()).status, 200);
    EXPECT_EQ(setting("webauthn_credential_id"), authenticator.credentialIdText());
    EXPECT_EQ(setting("webauthn_public_key"), b64(authenticator.spkiDER()));
    EXPECT_EQ(setting("webauthn_enabled"), "true");
    EXPECT_FALSE(setting("webauthn_challenge").has_value());
    EXPECT_EQ(post("/api/auth/webauthn/register/finish", good.dump()).status, 400);
    EXPECT_EQ(parse(get("/api/auth/status"))["webauthn_enabled"], true);
}

TEST_F(WebAuthnRoutesTest, AuthenticationWithAGenuineSignatureServesOnce) {
    Response none = post("/api/auth/webauthn/authenticate/begin");
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(none.body, "no credential registered\n");

    registerCredential();
    const json body = assertionBody(assertionFor(beginAuthentication()));
    EXPECT_EQ(finish(body), json({{"valid", true}}));
    EXPECT_FALSE(setting("webauthn_challenge").has_value());
    // The signature is still genuine, but the first use removed the challenge. Refusals on this
    // route come as valid false, whereas registration answers with a 400.
    EXPECT_EQ(finish(body), json({{"valid", false}}));
}

TEST_F(WebAuthnRoutesTest, AuthenticationRefusals) {
    registerCredential();
    struct Case {
        const char* name;
        // Builds the whole body for the given challenge, and may call the server on the way, as
        // the replaced challenge case does.
        std::function<json(const std::string& challenge)> make;
    };
    const Case cases[] = {
        {"signature over other data",
         [&](const std::string& c) {
             Assertion a = assertionFor(c);
             // The body still carries the data made with 1 while the signature covers the data
             // made with 2, so it cannot verify against what was sent.
             a.signedAuthData = authenticator.assertionAuthData(2);
             return assertionBody(a);
         }},
        {"signature over other client data",
         [&](const std::string& c) {
             Assertion a = assertionFor(c);
             a.signedClientData = ClientData{"webauthn.get", "other", origin()}.json();
             return assertionBody(a);
         }},
        {"signature of another key",
         [&](const std::string& c) {
             Assertion a = assertionFor(c);
             json b = assertionBody(a);
             // A second authenticator has its own key. The body keeps the registered credential
             // id, so only the signature check can tell them apart.
             SoftAuthenticator other;
             b["signature"] = b64(other.sign(a.authData, a.clientData.json()));
             return b;
         }},
        {"origin 127.0.0.1",
         [&](const std::string& c) {
             Assertion a = assertionFor(c);
             a.clientData.origin = "http://127.0.0.1:" + std::to_string(port());
             return assertionBody(a);
         }},
        {"user-present flag clear",
         [&](const std::string& c) {
             Assertion a = assertionFor(c);
             // Bit 0 of the flags means user present and bit 2 user verified. 0x04 sets only the
             // second, so a verified flag does not make up for the missing presence.
             a.authData = authenticator.assertionAuthData(1, 0x04);
             return assertionBody(a);
         }},
        {"other relying party",
         [&](const std::string& c) {
             Assertion a = assertionFor(c);
             // The flags are good here, 0x05 having both bits set; what differs is the relying
             // party the authenticator data is made for.
             a.authData = authenticator.assertionAuthData(1, 0x05, "evil.example");
             return assertionBody(a);
         }},
        {"registration type",
         [&](const std::string& c) {
             Assertion a = assertionFor(c);
             a.clientData.type = "webauthn.create";
             return assertionBody(a);
         }},
        {"other credential id",
         [&](const std::string& c) {
             json b = assertionBody(assertionFor(c));
             b["credential_id"] = b64("another id");
             return b;
         }},
        {"replaced challenge",
         [&](const std::string& c) {
             // The body answers the first challenge, then a second begin overwrites the stored
             // one. Only the latest challenge counts, so the older answer fails.
             json b = assertionBody(assertionFor(c));
             (void)beginAuthentication();
             return b;
         }},
        {"empty body", [&](const std::string&) { return json::object(); }},
    };
    for (const auto& c : cases) {
        // The credential is registered once for all cases, while each case gets its own challenge,
        // because finish removes it whatever the result.
        const json body = c.make(beginAuthentication());
        EXPECT_EQ(finish(body), json({{"valid", false}})) << c.name;
        EXPECT_FALSE(setting("webauthn_challenge").has_value()) << c.name;
    }
    // Still usable afterwards with a right assertion.
    EXPECT_EQ(finish(assertionBody(assertionFor(beginAuthentication()))), json({{"valid", true}}));
    // Text that does not parse gets the plain error, whereas the empty object above parses and is
    // merely an assertion that fails.
    EXPECT_EQ(post("/api/auth/webauthn/authenticate/finish", "[").body, "invalid json\n");
}

TEST_F(WebAuthnRoutesTest, DisableForgetsTheCredential) {
    registerCredential();
    // Leaves a challenge open, so that disabling has one to clear and the last check has an answer
    // to send.
    const std::string challenge = beginAuthentication();
    Response r = post("/api/auth/webauthn/disable");
    EXPECT_EQ(parse(r), json({{"status", "disabled"}}));
    for (const char* key :
         {"webauthn_credential_id", "webauthn_public_key", "webauthn_enabled", "webauthn_challenge"}) {
        EXPECT_FALSE(setting(key).has_value()) << key;
    }
    EXPECT_EQ(parse(get("/api/auth/status"))["webauthn_enabled"], false);
    Response begin = post("/api/auth/webauthn/authenticate/begin");
    EXPECT_EQ(begin.status, 400);
    EXPECT_EQ(begin.body, "no credential registered\n");
    // An assertion correctly signed for a challenge issued before the disabling must not succeed
    // after it.
    EXPECT_EQ(finish(assertionBody(assertionFor(challenge))), json({{"valid", false}}));
}

}  // namespace
}  // namespace mavlet::api::test
