/*
 * Computes SHA-256 digests through OpenSSL's EVP interface, for bytes in memory, a whole file or a
 * stream fed in pieces. Bytes in memory go through a context that each thread keeps and reuses,
 * while files and streams take a fresh context of their own from newDigest. All of them end in
 * finishBytes, whose raw bytes are then written as hex or base64.
 */
#include "platform/hash.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <unistd.h>
#include <vector>

#include "platform/text.h"

namespace mavlet::platform {
namespace {

using Digest = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// SHA-256 fetched from the provider once for the process: a fetch per digest
// costs a lookup under a lock, more than hashing a short text.
const EVP_MD* sha256() {
    static EVP_MD* const md = [] {
        EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        // EVP_sha256() stands in when the fetch yields null. The cast only makes the two pointer
        // types agree; the object is neither changed nor freed here.
        return fetched ? fetched : const_cast<EVP_MD*>(EVP_sha256());
    }();
    return md;
}

Digest newDigest() {
    Digest ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex2(ctx.get(), sha256(), nullptr);
    return ctx;
}

// The digest's bytes.
std::string finishBytes(EVP_MD_CTX* ctx) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out, &len);
    return std::string(reinterpret_cast<const char*>(out), len);
}

std::string finish(EVP_MD_CTX* ctx) { return hexEncode(finishBytes(ctx)); }

std::string digestBytes(std::string_view data) {
    // One context per thread, set up anew for each digest.
    thread_local const Digest ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Starting again drops the state that the thread's previous digest left in the context.
    EVP_DigestInit_ex2(ctx.get(), sha256(), nullptr);
    EVP_DigestUpdate(ctx.get(), data.data(), data.size());
    return finishBytes(ctx.get());
}

}  // namespace

std::string SHA256Hex(std::string_view data) { return hexEncode(digestBytes(data)); }

std::string SHA256Base64(std::string_view data) {
    const std::string bytes = digestBytes(data);
    // Four characters for every three bytes begun: 32 bytes give 4 * ((32 + 2) / 3) = 44.
    // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int len =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(len));
    return out;
}

Result<std::string> SHA256File(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error("open " + path + ": " + errnoText(errno), errno);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Digest ctx = newDigest();
    std::vector<char> buf(1 << 20);
    while (true) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close() may overwrite errno, so it is saved first.
            int err = errno;
            ::close(fd);
            return Error("read " + path + ": " + errnoText(err), err);
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    return finish(ctx.get());
}

}  // namespace mavlet::platform

namespace mavlet::platform {

// Ownership passes to the untyped pointer, which keeps OpenSSL out of the header; the destructor
// frees it.
SHA256Stream::SHA256Stream() : ctx_(newDigest().release()) {}

SHA256Stream::~SHA256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void SHA256Stream::Update(std::string_view data) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

std::string SHA256Stream::Finish() { return finish(static_cast<EVP_MD_CTX*>(ctx_)); }

}  // namespace mavlet::platform
