/*
 * Tests passkey registration and login against a software authenticator that produces real keys,
 * authenticator data and signatures. The lower layers come first: base64url text, the conversion
 * of COSE keys and the parsing of authenticator data. The registration and assertion tests then
 * start from a genuine message, spoil one property and expect the exact phrase of the matching
 * refusal. The challenge is stored with padding, while the client data carries it without, so
 * verification has to bridge the two forms. The last test passes the credential stored by a
 * registration on to a login.
 */
#include "crypto/webauthn.h"

#include <gtest/gtest.h>

#include <functional>

#include "crypto/cbor.h"
#include "crypto/webauthn_test_keys.h"

namespace mavlet::crypto {
namespace {

using test::ClientData;
using test::SoftAuthenticator;

// Must equal the origin in the client data character for character, port included; the refusal
// cases vary host and port.
const std::string kOrigin = "http://localhost:8080";

// Browsers send base64url without padding, whereas base64URLEncode adds it.
std::string unpadded(std::string s) {
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
}

// Changes one bit and keeps the length, so the result is still well formed at first sight. The
// string must not be empty.
std::string flipLastByte(std::string s) {
    s.back() = static_cast<char>(s.back() ^ 0x01);
    return s;
}

// The last two cases reach the characters that differ from standard base64: the bytes fb ff start
// with the six-bit values 62 and 63, written "-" and "_".
TEST(Base64URLTest, EncodesWithPaddingAndDecodesEitherWay) {
    const std::pair<std::string, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "-_8="},
        {"\xff\xfe\xfd", "__79"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64URLEncode(plain), encoded);
        EXPECT_EQ(base64URLDecode(encoded), plain) << encoded;
        EXPECT_EQ(base64URLDecode(unpadded(encoded)), plain) << encoded;
    }
}

// "Z" holds six bits and so no whole byte, "Zg=" and "Zg===" have one sign too few or too many,
// and "+" and "/" belong to the standard alphabet.
TEST(Base64URLTest, RefusesOtherAlphabetsAndBrokenPadding) {
    const char* cases[] = {"Z", "Zg=", "Zg===", "=", "====", "Zm9v+w==", "Zm9v/w==", "Zm 9v", "Z=g="};
    for (const char* text : cases) EXPECT_FALSE(base64URLDecode(text).has_value()) << text;
}

TEST(WebAuthnTest, ChallengeIsFortyFourCharactersOfThirtyTwoRandomBytes) {
    auto a = generateWebAuthnChallenge();
    auto b = generateWebAuthnChallenge();
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());
    // 32 bytes make eleven groups of three, the last one incomplete, and each group becomes four
    // characters: 44 with one padding sign.
    EXPECT_EQ(a->size(), 44u);
    EXPECT_EQ(base64URLDecode(*a)->size(), 32u);
    EXPECT_NE(*a, *b);
}

// The whole JSON text is compared, so a renamed, added or missing field fails here. The challenge
// goes in unchanged.
TEST(WebAuthnTest, RegistrationOptionsNameTheRelyingPartyAndUser) {
    EXPECT_EQ(webAuthnRegistrationOptions("CH").dump(),
              R"({"challenge":"CH","rp":{"id":"localhost","name":"Mavlet"},)"
              R"("user":{"displayName":"Mavlet User","id":"bWF2bGV0LXVzZXI=","name":"Mavlet User"}})");
    EXPECT_EQ(webAuthnOrigin(8080), "http://localhost:8080");
}

TEST(WebAuthnTest, CoseKeyBecomesTheSameSubjectPublicKeyInfo) {
    SoftAuthenticator authenticator;
    auto der = CoseKeyToSPKI(authenticator.coseKey());
    ASSERT_TRUE(der.ok()) << der.error().message;
    // The result must match byte for byte the DER that the authenticator gives for the same key,
    // not merely describe the same point.
    EXPECT_EQ(*der, authenticator.spkiDER());
    EXPECT_TRUE(CheckP256PublicKey(*der).ok());
}

TEST(WebAuthnTest, CoseKeyRefusals) {
    SoftAuthenticator authenticator;
    namespace cbor = test::cbor;
    const std::string x = authenticator.coordinateX();
    const std::string y = authenticator.coordinateY();
    // Builds a CBOR map (major type 5) of five pairs: 1 is the key type, 3 the algorithm, -1 the
    // curve, -2 and -3 the coordinates. key(2, -7, 1, x, y) would be a valid ES256 key, and each
    // case built with it departs from that in one argument.
    auto key = [&](int64_t kty, int64_t alg, int64_t crv, const std::string& kx, const std::string& ky) {
        return cbor::head(5, 5) + cbor::integer(1) + cbor::integer(kty) + cbor::integer(3) + cbor::integer(alg) +
               cbor::integer(-1) + cbor::integer(crv) + cbor::integer(-2) + cbor::bytes(kx) + cbor::integer(-3) +
               cbor::bytes(ky);
    };
    std::string offCurve = y;
    // For a given x just two values of y lie on the curve, so changing the last bit of y leaves
    // the curve while the length stays right.
    offCurve[31] = static_cast<char>(offCurve[31] ^ 0x01);
    const std::pair<std::string, const char*> cases[] = {
        {key(3, -7, 1, x, y), "RSA key type"},
        {key(2, -257, 1, x, y), "RS256 algorithm"},
        {key(2, -7, 2, x, y), "P-384 curve"},
        {key(2, -7, 1, x.substr(1), y), "short x"},
        {key(2, -7, 1, x, y + "0"), "long y"},
        {key(2, -7, 1, x, offCurve), "point off the curve"},
        {cbor::head(5, 2) + cbor::integer(1) + cbor::integer(2) + cbor::integer(3) + cbor::integer(-7),
         "no coordinates"},
        {cbor::bytes("not a map"), "not a map"},
        {authenticator.coseKey().substr(0, 40), "truncated"},
    };
    for (const auto& [cose, why] : cases) EXPECT_FALSE(CoseKeyToSPKI(cose).ok()) << why;
}

// The P-384 key is well-formed DER, so it must be refused for its curve and not for its encoding.
TEST(WebAuthnTest, PublicKeyCheckAcceptsOnlyP256) {
    SoftAuthenticator p384("P-384");
    EXPECT_FALSE(CheckP256PublicKey(p384.spkiDER()).ok());
    EXPECT_FALSE(CheckP256PublicKey("").ok());
    EXPECT_FALSE(CheckP256PublicKey("garbage").ok());
    SoftAuthenticator p256;
    // A DER reader can stop at the end of the structure, so the check must also make sure that no
    // bytes are left over.
    EXPECT_FALSE(CheckP256PublicKey(p256.spkiDER() + "x").ok()) << "trailing bytes";
    std::string offCurve = p256.spkiDER();
    // The encoded key ends with the y coordinate, so this moves the point off the curve without
    // disturbing the DER around it.
    offCurve.back() = static_cast<char>(offCurve.back() ^ 0x01);
    EXPECT_FALSE(CheckP256PublicKey(offCurve).ok());
}

TEST(WebAuthnTest, AuthenticatorDataParsing) {
    SoftAuthenticator authenticator;
    const std::string raw = authenticator.registrationAuthData();
    auto parsed = ParseAuthenticatorData(raw);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(parsed->rpIdHash, test::sha256("localhost"));
    // 0x45 is 0x40 for an attested credential, 0x04 for user verified and 0x01 for user present.
    EXPECT_EQ(parsed->flags, 0x45);
    EXPECT_EQ(parsed->credentialId, authenticator.credentialId());
    EXPECT_EQ(parsed->credentialPublicKey, authenticator.coseKey());

    auto header = ParseAuthenticatorData(authenticator.assertionAuthData(0x01020304));
    ASSERT_TRUE(header.ok());
    // Four different bytes reveal the byte order: read the wrong way round, the count would be
    // 0x04030201.
    EXPECT_EQ(header->signCount, 0x01020304u);
    EXPECT_TRUE(header->credentialId.empty());

    // No proper prefix may parse. Even the one of 37 bytes, a complete header, fails because its
    // flags announce a credential that is not there.
    for (size_t len = 0; len < raw.size(); ++len) {
        EXPECT_FALSE(ParseAuthenticatorData(raw.substr(0, len)).ok()) << len;
    }
    EXPECT_FALSE(ParseAuthenticatorData(raw + "x").ok());
    std::string longId = raw;
    // The header takes 37 bytes (32 of hash, one of flags, four of count) and the authenticator's
    // model id 16 more, so this is the high byte of the length. 0x7f there claims at least 32512
    // bytes, and the parser must compare that with what is left before reading.
    longId[37 + 16] = '\x7f';  // credential id length far beyond the data
    EXPECT_FALSE(ParseAuthenticatorData(longId).ok());
    // 0x85 adds the extension flag 0x80 to 0x05. An empty CBOR map is enough to satisfy it, but
    // the flag without a map is refused below.
    std::string withExtensions = authenticator.assertionAuthData(1, 0x85) + test::cbor::head(5, 0);
    EXPECT_TRUE(ParseAuthenticatorData(withExtensions).ok());
    EXPECT_FALSE(ParseAuthenticatorData(authenticator.assertionAuthData(1, 0x85)).ok());
}

// A registration as the browser would send it, with a valid stored challenge.
struct RegistrationFixture {
    // The members initialise in the order they are declared: authData needs the authenticator, and
    // clientData needs the challenge, so they must stay in this order.
    SoftAuthenticator authenticator;
    std::string challenge = *generateWebAuthnChallenge();
    ClientData clientData{"webauthn.create", unpadded(challenge), kOrigin};
    std::string authData = authenticator.registrationAuthData();

    // Encodes the fixture as it is now. A later change to clientData or authData does not reach a
    // body already built, unless the field is encoded again.
    WebAuthnRegistration body(bool withKey, bool withAttestation) const {
        WebAuthnRegistration reg;
        reg.credentialId = authenticator.credentialIdText();
        if (withKey) reg.publicKey = unpadded(base64URLEncode(authenticator.spkiDER()));
        reg.clientDataJSON = unpadded(base64URLEncode(clientData.json()));
        // Left padded while the other byte fields are not, so both forms go through registration.
        if (withAttestation) reg.attestationObject = base64URLEncode(SoftAuthenticator::attestationObject(authData));
        return reg;
    }
};

TEST(WebAuthnRegistrationTest, AcceptsTheClientKeyAlone) {
    RegistrationFixture f;
    auto reg = f.body(true, false);
    auto stored = VerifyWebAuthnRegistration(reg, f.challenge, kOrigin);
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    EXPECT_EQ(stored->credentialId, reg.credentialId);
    // A key sent by the client is stored as the very text that came in, without padding.
    EXPECT_EQ(stored->publicKey, reg.publicKey);
}

TEST(WebAuthnRegistrationTest, TakesTheKeyFromAnAttestationObject) {
    RegistrationFixture f;
    auto stored = VerifyWebAuthnRegistration(f.body(false, true), f.challenge, kOrigin);
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    // Compared as bytes, since here the text was made by the verifier and its padding may differ.
    EXPECT_EQ(base64URLDecode(stored->publicKey), f.authenticator.spkiDER());

    // With both sources present they have to agree; the case "client key of another authenticator"
    // below shows the opposite.
    auto both = VerifyWebAuthnRegistration(f.body(true, true), f.challenge, kOrigin);
    ASSERT_TRUE(both.ok()) << both.error().message;
    EXPECT_EQ(base64URLDecode(both->publicKey), f.authenticator.spkiDER());
}

TEST(WebAuthnRegistrationTest, Refusals) {
    // spoil may change the fixture, the finished body and the stored challenge; phrase is the
    // complete error message expected.
    struct Case {
        const char* name;
        std::function<void(RegistrationFixture&, WebAuthnRegistration&, std::string& storedChallenge)> spoil;
        const char* phrase;
    };
    SoftAuthenticator other;
    SoftAuthenticator p384("P-384");
    // The body exists before spoil runs, so a case that edits clientData must encode it again or
    // its change would have no effect.
    auto rebuildClientData = [](RegistrationFixture& f, WebAuthnRegistration& r) {
        r.clientDataJSON = unpadded(base64URLEncode(f.clientData.json()));
    };
    // The same for authData, which travels inside the attestation object.
    auto rebuildAttestation = [](RegistrationFixture& f, WebAuthnRegistration& r) {
        r.attestationObject = base64URLEncode(SoftAuthenticator::attestationObject(f.authData));
    };
    const Case cases[] = {
        {"wrong type",
         [&](auto& f, auto& r, auto&) {
             f.clientData.type = "webauthn.get";
             rebuildClientData(f, r);
         },
         "wrong client data type"},
        {"wrong challenge",
         [&](auto& f, auto& r, auto&) {
             // A well-formed but different challenge, so the refusal comes from the comparison and
             // not from decoding.
             f.clientData.challenge = unpadded(*generateWebAuthnChallenge());
             rebuildClientData(f, r);
         },
         "challenge mismatch"},
        {"no stored challenge", [](auto&, auto&, auto& c) { c.clear(); }, "challenge mismatch"},
        {"empty challenge on both sides",
         [&](auto& f, auto& r, auto& c) {
             // Two empty strings are equal, so comparison alone would let this pass. An empty
             // stored challenge means none is pending and must be refused by itself.
             c.clear();
             f.clientData.challenge.clear();
             rebuildClientData(f, r);
         },
         "challenge mismatch"},
        {"loopback address origin",
         [&](auto& f, auto& r, auto&) {
             // The same machine under another name is still another origin; the verifier does not
             // resolve or normalise hosts.
             f.clientData.origin = "http://127.0.0.1:8080";
             rebuildClientData(f, r);
         },
         "origin mismatch"},
        {"other port",
         [&](auto& f, auto& r, auto&) {
             f.clientData.origin = "http://localhost:8081";
             rebuildClientData(f, r);
         },
         "origin mismatch"},
        {"cross-origin frame",
         [&](auto& f, auto& r, auto&) {
             f.clientData.crossOrigin = true;
             rebuildClientData(f, r);
         },
         "cross-origin request"},
        {"client data not JSON", [](auto&, auto& r, auto&) { r.clientDataJSON = base64URLEncode("{\"type\":"); },
         "invalid client data"},
        {"client data not base64", [](auto&, auto& r, auto&) { r.clientDataJSON = "***"; }, "invalid client data"},
        {"no credential id", [](auto&, auto& r, auto&) { r.credentialId.clear(); }, "missing credential id"},
        {"no key at all", [](auto&, auto& r, auto&) { r.publicKey.clear(); }, "missing public key"},
        {"P-384 key", [&](auto&, auto& r, auto&) { r.publicKey = base64URLEncode(p384.spkiDER()); },
         "public key is not on P-256"},
        {"key not DER", [](auto&, auto& r, auto&) { r.publicKey = base64URLEncode("nonsense"); }, "invalid public key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case keeps one spoiled property from leaking into the next.
        RegistrationFixture f;
        WebAuthnRegistration reg = f.body(true, false);
        // A copy, so a case can alter what the server remembers without touching what the client
        // signed up with.
        std::string stored = f.challenge;
        c.spoil(f, reg, stored);
        auto result = VerifyWebAuthnRegistration(reg, stored, kOrigin);
        // Must stop here on success, because there would be no error to read the message from.
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message, c.phrase);
    }

    const Case attestationCases[] = {
        {"wrong relying party",
         [&](auto& f, auto& r, auto&) {
             // The flags stay at 0x45, so only the hash of the relying party name differs.
             f.authData = f.authenticator.registrationAuthData(0x45, "evil.example");
             rebuildAttestation(f, r);
         },
         "wrong relying party"},
        {"user not present",
         [&](auto& f, auto& r, auto&) {
             // 0x44 is 0x45 without the user-present bit; the credential is still announced and
             // present.
             f.authData = f.authenticator.registrationAuthData(0x44);
             rebuildAttestation(f, r);
         },
         "user not present"},
        {"no attested credential",
         [&](auto& f, auto& r, auto&) {
             // Login data is a valid header without a credential, so it parses and is then refused
             // for what it lacks.
             f.authData = f.authenticator.assertionAuthData(0);
             rebuildAttestation(f, r);
         },
         "no attested credential"},
        {"other credential id", [&](auto&, auto& r, auto&) { r.credentialId = other.credentialIdText(); },
         "credential id mismatch"},
        {"client key of another authenticator",
         [&](auto&, auto& r, auto&) { r.publicKey = base64URLEncode(other.spkiDER()); }, "public key mismatch"},
        {"truncated attestation object",
         [&](auto& f, auto& r, auto&) {
             r.attestationObject = base64URLEncode(SoftAuthenticator::attestationObject(f.authData).substr(0, 60));
         },
         "invalid attestation object"},
        {"authData not bytes",
         [&](auto&, auto& r, auto&) {
             namespace cbor = test::cbor;
             // A complete map of three entries whose authData is a CBOR text instead of a byte
             // string, so the type is what must be noticed.
             r.attestationObject =
                 base64URLEncode(cbor::head(5, 3) + cbor::text("fmt") + cbor::text("none") + cbor::text("attStmt") +
                                 cbor::head(5, 0) + cbor::text("authData") + cbor::text("x"));
         },
         "invalid attestation object"},
        {"authenticator data with trailing bytes",
         [&](auto& f, auto& r, auto&) {
             // The object is encoded again around the longer data, so the CBOR is valid and the
             // refusal has to come from the authenticator data parser.
             f.authData += "x";
             rebuildAttestation(f, r);
         },
         "invalid authenticator data"},
    };
    for (const Case& c : attestationCases) {
        SCOPED_TRACE(c.name);
        RegistrationFixture f;
        // The client key is valid in this body too. A bad attestation must therefore cause a
        // refusal instead of being passed over in favour of that key.
        WebAuthnRegistration reg = f.body(true, true);
        std::string stored = f.challenge;
        c.spoil(f, reg, stored);
        auto result = VerifyWebAuthnRegistration(reg, stored, kOrigin);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message, c.phrase);
    }
}

// A registered credential and a genuine assertion over a fresh challenge.
struct AssertionFixture {
    // Declaration order matters here as well: the signature is made last, from authData and
    // clientJSON, which in turn depend on the members above them.
    SoftAuthenticator authenticator;
    WebAuthnCredential stored{authenticator.credentialIdText(), base64URLEncode(authenticator.spkiDER())};
    std::string challenge = *generateWebAuthnChallenge();
    ClientData clientData{"webauthn.get", unpadded(challenge), kOrigin};
    std::string authData = authenticator.assertionAuthData(7);
    // Kept as text because the signature covers these exact bytes; an equivalent JSON with other
    // spacing would not verify.
    std::string clientJSON = clientData.json();
    std::string signature = authenticator.sign(authData, clientJSON);

    // Re-signs after a change, so only the changed property is wrong.
    void resign() {
        // The JSON has to be made first, or the signature would cover the old client data.
        clientJSON = clientData.json();
        signature = authenticator.sign(authData, clientJSON);
    }
    // Uses clientJSON, not clientData, so a change to clientData shows up here after resign() and
    // not before.
    WebAuthnAssertion body() const {
        return {stored.credentialId, unpadded(base64URLEncode(clientJSON)), unpadded(base64URLEncode(authData)),
                unpadded(base64URLEncode(signature))};
    }
};

TEST(WebAuthnAssertionTest, AcceptsAGenuineAssertion) {
    AssertionFixture f;
    auto outcome = VerifyWebAuthnAssertion(f.body(), f.stored, f.challenge, kOrigin);
    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    // The count set in the fixture's authData comes back to the caller.
    EXPECT_EQ(outcome->signCount, 7u);
    EXPECT_TRUE(outcome->userVerified);

    // Padded byte fields are read the same way.
    WebAuthnAssertion padded{f.stored.credentialId, base64URLEncode(f.clientJSON), base64URLEncode(f.authData),
                             base64URLEncode(f.signature)};
    EXPECT_TRUE(VerifyWebAuthnAssertion(padded, f.stored, f.challenge, kOrigin).ok());
}

TEST(WebAuthnAssertionTest, Refusals) {
    // There are two points of attack: spoil works on the fixture before the body is built, and
    // spoilBody on the encoded body afterwards. The second is for values that the fixture could
    // not encode, such as broken base64.
    struct Case {
        const char* name;
        std::function<void(AssertionFixture&, std::string& storedChallenge)> spoil;
        std::function<void(WebAuthnAssertion&)> spoilBody;
        const char* phrase;
    };
    SoftAuthenticator other;
    const auto none = [](WebAuthnAssertion&) {};
    const auto keep = [](AssertionFixture&, std::string&) {};
    // Cases that call resign() carry a valid signature, so the named check must refuse them by
    // itself. The signature cases leave it out: flipping the last byte of authData turns the
    // signed count from 7 into 6.
    const Case cases[] = {
        {"wrong challenge",
         [](auto& f, auto&) {
             f.clientData.challenge = unpadded(*generateWebAuthnChallenge());
             f.resign();
         },
         none, "challenge mismatch"},
        {"challenge replaced by a later begin", [](auto&, auto& c) { c = *generateWebAuthnChallenge(); }, none,
         "challenge mismatch"},
        {"challenge already used", [](auto&, auto& c) { c.clear(); }, none, "challenge mismatch"},
        {"loopback address origin",
         [](auto& f, auto&) {
             f.clientData.origin = "http://127.0.0.1:8080";
             f.resign();
         },
         none, "origin mismatch"},
        {"registration client data",
         [](auto& f, auto&) {
             f.clientData.type = "webauthn.create";
             f.resign();
         },
         none, "wrong client data type"},
        {"cross-origin frame",
         [](auto& f, auto&) {
             f.clientData.crossOrigin = true;
             f.resign();
         },
         none, "cross-origin request"},
        {"wrong relying party",
         [](auto& f, auto&) {
             f.authData = f.authenticator.assertionAuthData(7, 0x05, "evil.example");
             f.resign();
         },
         none, "wrong relying party"},
        {"user-present flag clear",
         [](auto& f, auto&) {
             // 0x04 claims a verified user without a present one; verification does not stand in
             // for presence.
             f.authData = f.authenticator.assertionAuthData(7, 0x04);
             f.resign();
         },
         none, "user not present"},
        {"authenticator data too short",
         [](auto& f, auto&) {
             // One byte less than the 37-byte header, signed as it is, so the length is the sole
             // defect.
             f.authData.resize(36);
             f.resign();
         },
         none, "authenticator data too short"},
        {"tampered signature", [](auto& f, auto&) { f.signature = flipLastByte(f.signature); }, none,
         "signature does not verify"},
        {"tampered authenticator data (sign count)", [](auto& f, auto&) { f.authData = flipLastByte(f.authData); },
         none, "signature does not verify"},
        {"signature over other client data",
         [](auto& f, auto&) { f.signature = f.authenticator.sign(f.authData, f.clientJSON + " "); }, none,
         "signature does not verify"},
        {"signature by another key", [&](auto& f, auto&) { f.signature = other.sign(f.authData, f.clientJSON); }, none,
         "signature does not verify"},
        {"signature not DER", [](auto& f, auto&) { f.signature = std::string(64, '\x11'); }, none,
         "signature does not verify"},
        {"no signature", [](auto& f, auto&) { f.signature.clear(); }, none, "signature does not verify"},
        {"stored key of another authenticator",
         [&](auto& f, auto&) { f.stored.publicKey = base64URLEncode(other.spkiDER()); }, none,
         "signature does not verify"},
        {"stored key missing", [](auto& f, auto&) { f.stored.publicKey.clear(); }, none, "no credential registered"},
        {"stored key unreadable", [](auto& f, auto&) { f.stored.publicKey = base64URLEncode("junk"); }, none,
         "stored public key: invalid public key"},
        {"other credential id", keep, [&](WebAuthnAssertion& a) { a.credentialId = other.credentialIdText(); },
         "unknown credential"},
        {"client data not base64", keep, [](WebAuthnAssertion& a) { a.clientDataJSON = "!"; }, "invalid client data"},
        {"signature not base64", keep, [](WebAuthnAssertion& a) { a.signature = "a+b/"; }, "invalid signature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AssertionFixture f;
        std::string stored = f.challenge;
        // The order is fixed: spoil must come before body() so that its changes are encoded, and
        // spoilBody after it, since it edits the encoded fields.
        c.spoil(f, stored);
        WebAuthnAssertion body = f.body();
        c.spoilBody(body);
        auto result = VerifyWebAuthnAssertion(body, f.stored, stored, kOrigin);
        ASSERT_FALSE(result.ok());
        // Comparing the whole phrase shows that the intended check refused, and not another one
        // that happened to fail first.
        EXPECT_EQ(result.error().message, c.phrase);
    }
}

TEST(WebAuthnAssertionTest, RegistrationThenAuthenticationEndToEnd) {
    SoftAuthenticator authenticator;
    const std::string regChallenge = *generateWebAuthnChallenge();
    ClientData create{"webauthn.create", unpadded(regChallenge), kOrigin};
    WebAuthnRegistration reg;
    reg.credentialId = authenticator.credentialIdText();
    reg.clientDataJSON = base64URLEncode(create.json());
    // publicKey stays empty, so the stored key can come from nowhere but the attested credential.
    reg.attestationObject = base64URLEncode(SoftAuthenticator::attestationObject(authenticator.registrationAuthData()));
    auto stored = VerifyWebAuthnRegistration(reg, regChallenge, kOrigin);
    ASSERT_TRUE(stored.ok()) << stored.error().message;

    const std::string authChallenge = *generateWebAuthnChallenge();
    ClientData get{"webauthn.get", unpadded(authChallenge), kOrigin};
    // 0x01 is presence without verification. Such a login is accepted, and userVerified must
    // report false so that the caller can tell.
    const std::string authData = authenticator.assertionAuthData(1, 0x01);
    const std::string json = get.json();
    // The same json string is sent and signed; calling get.json() twice would rest on both texts
    // being identical.
    WebAuthnAssertion assertion{reg.credentialId, base64URLEncode(json), base64URLEncode(authData),
                                base64URLEncode(authenticator.sign(authData, json))};
    // Uses the credential exactly as registration returned it, so the stored key text must be
    // readable by the assertion check.
    auto outcome = VerifyWebAuthnAssertion(assertion, *stored, authChallenge, kOrigin);
    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    EXPECT_FALSE(outcome->userVerified);
    // The registration challenge is not the authentication challenge.
    EXPECT_FALSE(VerifyWebAuthnAssertion(assertion, *stored, regChallenge, kOrigin).ok());
}

}  // namespace
}  // namespace mavlet::crypto
