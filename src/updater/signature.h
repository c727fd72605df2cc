// The release manifest's signature: plain Ed25519 over a "|"-joined text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mavlet::updater {

// Standard base64 with padding, strictly: no white space, no stray
// characters, no missing or misplaced "=", no non-zero spare bits.
std::optional<std::string> decodeBase64Strict(std::string_view text);

// True when `signature` (64 bytes) is a valid Ed25519 signature of `message`
// under the 32-byte public key.
bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature);

}  // namespace mavlet::updater
