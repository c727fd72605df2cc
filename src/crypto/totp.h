// Time-based one-time codes (RFC 6238 over HMAC-SHA1, six digits, 30-second
// steps) for the lock screen's second factor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace mavlet::crypto {

// RFC 4648 base32 ("A"-"Z", "2"-"7") without padding.
std::string base32Encode(std::string_view bytes);
// Decodes upper-case base32; trailing "=" padding is accepted but not needed.
// nullopt for a character outside the alphabet or an impossible length.
std::optional<std::string> base32Decode(std::string_view text);

// A new secret: 20 random bytes as 32 base32 characters.
Result<std::string> generateTOTPSecret();

// The six-digit code of `secret` (base32, any case) for a time-step counter;
// nullopt when the secret does not decode to a usable key.
std::optional<std::string> computeTOTP(std::string_view secret, uint64_t counter);

// True when `code` is, exactly, the code of the step of `unixSeconds` or of
// the step before or after it.
bool verifyTOTP(std::string_view secret, std::string_view code, int64_t unixSeconds);
// The same against the current time.
bool verifyTOTP(std::string_view secret, std::string_view code);

// otpauth://totp/Mavlet:<account>?secret=<secret>&issuer=Mavlet&digits=6&period=30
// with the account name percent-encoded as a path segment; an empty account
// name becomes "user".
std::string totpProvisioningURI(std::string_view accountName, std::string_view secret);

// Percent-encoding of one URI path segment.
std::string escapePathSegment(std::string_view text);

}  // namespace mavlet::crypto
