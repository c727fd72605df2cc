// SHA-256 digests as lower-case hex (or base64), of bytes or of a whole file read in pieces.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace mavlet::platform {

std::string SHA256Hex(std::string_view data);
// The same digest in standard base64 with padding (as a page's
// Content-Security-Policy names an inline script).
std::string SHA256Base64(std::string_view data);
// Streams the file through the digest (never read into memory whole).
Result<std::string> SHA256File(const std::string& path);

}  // namespace mavlet::platform

namespace mavlet::platform {

// A digest fed piece by piece (a download hashed while it is written).
class SHA256Stream {
public:
    SHA256Stream();
    ~SHA256Stream();
    SHA256Stream(const SHA256Stream&) = delete;
    SHA256Stream& operator=(const SHA256Stream&) = delete;
    void Update(std::string_view data);
    // The digest of everything fed so far, as lower-case hex; ends the stream.
    std::string Finish();

private:
    void* ctx_;
};

}  // namespace mavlet::platform
