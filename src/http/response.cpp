/*
 * Writes one HTTP reply: headers are collected first, beginReply then fixes how the body is
 * framed, and sendBody follows that framing until finish closes the reply. The state moves from
 * NotSent to Fixed, Chunked, CloseDelimited or straight to Done, and a failed send makes it
 * Failed. One-shot replies go through write, streams through startStream and writeChunk, and files
 * or memory through serveSource, which handles conditional requests and byte ranges. Headers must
 * be set before the first send, and the connection can be reused only after a complete reply.
 */
#include "http/response.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "http/internal.h"
#include "http/mime.h"
#include "http/request.h"
#include "http/transport.h"

namespace mavlet::http {

namespace {

constexpr size_t kPieceSize = 64 * 1024;

// The whole text must be decimal digits: "", "+5", "12x" and a number too large for 64 bits all
// give nullopt.
std::optional<uint64_t> parseUnsigned(std::string_view text) {
    uint64_t v = 0;
    if (text.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Drops blanks, control and non-ASCII characters as well as the separators, so a value can't add
// attributes or header lines of its own: "a b;c" becomes "abc".
std::string cookieText(std::string_view s) {
    std::string out;
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (u > 0x20 && u < 0x7f && c != ';' && c != '"' && c != '\\' && c != ',') out.push_back(c);
    }
    return out;
}

// ---- conditional requests ----

enum class Cond { None, True, False };

// Entity tags of an If-Match / If-None-Match list, "*" kept as such.
std::vector<std::string> etagList(std::string_view s) {
    std::vector<std::string> out;
    while (true) {
        s = trim(s);
        if (s.empty()) break;
        if (s.front() == ',') {
            s.remove_prefix(1);
            continue;
        }
        if (s.front() == '*') {
            out.emplace_back("*");
            s.remove_prefix(1);
            continue;
        }
        size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
        // Parsing stops at the first malformed tag and keeps those read before it. An If-Match
        // header with no readable tag thus matches nothing.
        if (s.size() <= start || s[start] != '"') break;
        size_t close = s.find('"', start + 1);
        if (close == std::string_view::npos) break;
        out.emplace_back(s.substr(0, close + 1));
        s.remove_prefix(close + 1);
    }
    return out;
}

bool isWeak(std::string_view tag) { return tag.substr(0, 2) == "W/"; }
std::string_view opaque(std::string_view tag) { return isWeak(tag) ? tag.substr(2) : tag; }

// Testing one side for weakness is enough, since both are equal by then. Two identical weak tags
// don't match.
bool strongMatch(std::string_view a, std::string_view b) { return !a.empty() && a == b && !isWeak(a); }
// Ignores the weak marker on either side, so W/"x" matches "x". An empty first tag never matches.
bool weakMatch(std::string_view a, std::string_view b) { return !a.empty() && opaque(a) == opaque(b); }

bool isGetOrHead(const Request& r) { return r.method() == "GET" || r.method() == "HEAD"; }

// None means the header is absent, which lets serveSource fall back to the date condition. "*" is
// satisfied even when the content has no tag.
Cond checkIfMatch(const Request& r, std::string_view etag) {
    std::string im = r.header("If-Match");
    if (im.empty()) return Cond::None;
    for (const std::string& tag : etagList(im)) {
        if (tag == "*" || strongMatch(tag, etag)) return Cond::True;
    }
    return Cond::False;
}

// The result is inverted against checkIfMatch: a matching tag gives False, because the condition
// asks that none match.
Cond checkIfNoneMatch(const Request& r, std::string_view etag) {
    std::string inm = r.header("If-None-Match");
    if (inm.empty()) return Cond::None;
    for (const std::string& tag : etagList(inm)) {
        if (tag == "*" || weakMatch(tag, etag)) return Cond::False;
    }
    return Cond::True;
}

// An absent header, an unreadable date or an unknown modification time all give None, so the
// condition is ignored rather than failed. With notAfterIsTrue set, content as old as the given
// date or older gives True.
Cond compareDate(const Request& r, std::string_view header, std::optional<std::time_t> modified, bool notAfterIsTrue) {
    std::string value = r.header(header);
    if (value.empty() || !modified) return Cond::None;
    auto t = detail::parseHttpDate(value);
    if (!t) return Cond::None;
    bool notAfter = *modified <= *t;
    return notAfter == notAfterIsTrue ? Cond::True : Cond::False;
}

// False makes serveSource drop the Range header and send the full content. A value starting with a
// quote or W/ is compared as a tag, and a weak one never matches; anything else must be a date
// equal to the modification time, not just later.
Cond checkIfRange(const Request& r, std::string_view etag, std::optional<std::time_t> modified) {
    if (!isGetOrHead(r)) return Cond::None;
    std::string ir = r.header("If-Range");
    if (ir.empty()) return Cond::None;
    if (ir.front() == '"' || isWeak(ir)) return strongMatch(ir, etag) ? Cond::True : Cond::False;
    auto t = detail::parseHttpDate(ir);
    if (!modified || !t) return Cond::False;
    return *modified == *t ? Cond::True : Cond::False;
}

// ---- byte ranges ----

struct ByteRange {
    uint64_t start;
    uint64_t length;
    // The last position is inclusive: start 0 and length 500 of 1234 bytes give "bytes
    // 0-499/1234". A length of zero would wrap around, which is why parseRanges removes empty
    // ranges.
    std::string contentRange(uint64_t size) const {
        return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
    }
};

struct RangeParse {
    std::vector<ByteRange> ranges;
    std::string error;  // "" on success
    bool noOverlap = false;
};

// For 200 bytes, "bytes=0-99,150-" gives the ranges {0, 100} and {150, 50}. A range starting past
// the end is left out and the others still count; it is an error only if nothing remains.
RangeParse parseRanges(std::string_view header, uint64_t size) {
    RangeParse out;
    constexpr std::string_view prefix = "bytes=";
    if (header.substr(0, prefix.size()) != prefix) {
        out.error = "invalid range";
        return out;
    }
    bool noOverlap = false;
    std::string_view rest = header.substr(prefix.size());
    while (true) {
        size_t comma = rest.find(',');
        std::string_view item = trim(rest.substr(0, comma));
        if (!item.empty()) {
            size_t dash = item.find('-');
            if (dash == std::string_view::npos) {
                out.error = "invalid range";
                return out;
            }
            std::string_view first = trim(item.substr(0, dash));
            std::string_view last = trim(item.substr(dash + 1));
            if (first.empty()) {
                auto n = parseUnsigned(last);
                if (!n) {
                    out.error = "invalid range";
                    return out;
                }
                // A suffix range asks for the last n bytes. One longer than the content is cut to
                // all of it: "-500" of 200 bytes starts at 0 with length 200.
                uint64_t len = std::min(*n, size);
                out.ranges.push_back({size - len, len});
            } else {
                auto start = parseUnsigned(first);
                if (!start) {
                    out.error = "invalid range";
                    return out;
                }
                if (*start >= size) {
                    noOverlap = true;
                } else if (last.empty()) {
                    out.ranges.push_back({*start, size - *start});
                } else {
                    auto end = parseUnsigned(last);
                    if (!end || *start > *end) {
                        out.error = "invalid range";
                        return out;
                    }
                    // start is below size here, so size is at least 1 and size - 1 can't wrap. An
                    // end past the content is pulled back to its last byte.
                    uint64_t e = std::min(*end, size - 1);
                    out.ranges.push_back({*start, e - *start + 1});
                }
            }
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    // Empty ranges come from "-0", or from a suffix range on empty content. If nothing else was
    // asked for, the result is empty without an error and the content is served whole.
    std::erase_if(out.ranges, [](const ByteRange& r) { return r.length == 0; });
    if (out.ranges.empty() && noOverlap) {
        out.error = "invalid range: failed to overlap";
        out.noOverlap = true;
    }
    return out;
}

// Thirty random bytes give 60 hex digits, within the 70 characters a MIME boundary may have.
std::string randomBoundary() {
    std::random_device rd;
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 30; ++i) {
        unsigned v = rd() & 0xff;
        out.push_back(hex[v >> 4]);
        out.push_back(hex[v & 15]);
    }
    return out;
}

// Later parts begin with the line break that ends the previous part's data. serveSource calls this
// once to add up the length and again to send, so equal arguments must give equal text.
std::string partHeader(const std::string& boundary, bool first, const std::string& contentType,
                       const std::string& contentRange) {
    return (first ? "--" : "\r\n--") + boundary + "\r\nContent-Range: " + contentRange +
           "\r\nContent-Type: " + contentType + "\r\n\r\n";
}

// A strong validator of a file as it is now: every write moves its change
// time (nanoseconds, as far as the file system's clock ticks) and a
// replacement gives another inode.
std::string fileETag(const struct stat& st) {
    const auto nanos = [](const struct timespec& t) {
        return static_cast<unsigned long long>(t.tv_sec) * 1000000000ull + static_cast<unsigned long long>(t.tv_nsec);
    };
    // Five numbers of up to 16 hex digits, four dashes, two quotes and the terminator take at most
    // 87 bytes.
    char buf[128];
    std::snprintf(buf, sizeof buf, "\"%llx-%llx-%llx-%llx-%llx\"", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(st.st_size),
                  nanos(st.st_mtim), nanos(st.st_ctim));
    return buf;
}

// Closes the descriptor on every way out of the scope; a failed open leaves a negative fd, which
// is skipped.
struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

ResponseWriter::ResponseWriter(detail::Transport& transport, bool headRequest, bool http11, bool keepAlive)
    : transport_(transport), head_(headRequest), http11_(http11), keepAlive_(keepAlive) {}

// Max-Age has three cases: a positive value is sent as it is, a negative one becomes 0, which
// makes the client delete the cookie, and zero sends no attribute, leaving a session cookie.
// Cookies are added rather than set, so several can go out in one reply.
void ResponseWriter::setCookie(const Cookie& c) {
    std::string line = cookieText(c.name) + "=" + cookieText(c.value);
    if (!c.path.empty()) line += "; Path=" + cookieText(c.path);
    if (!c.domain.empty()) line += "; Domain=" + cookieText(c.domain);
    if (c.maxAge > 0) line += "; Max-Age=" + std::to_string(c.maxAge);
    if (c.maxAge < 0) line += "; Max-Age=0";
    if (c.httpOnly) line += "; HttpOnly";
    if (c.secure) line += "; Secure";
    if (!c.sameSite.empty()) line += "; SameSite=" + cookieText(c.sameSite);
    headers_.add("Set-Cookie", line);
}

// Informational replies, 204 and 304 have no body by the rules of HTTP, whatever their headers
// say.
static bool bodyAllowedFor(int status) { return !(status < 200 || status == 204 || status == 304); }

// Fixes the framing of the reply from its headers and returns the header block.
std::string ResponseWriter::beginReply(int status) {
    status_ = status;
    // An unread request body forces a close, since its bytes would otherwise be taken for the next
    // request. The Connection header is read here because it is removed below and rebuilt once the
    // framing is known.
    if (transport_.draining() || transport_.bodyUnread() || equalsIgnoreCase(headers_.get("Connection"), "close")) {
        keepAlive_ = false;
    }
    // A stream that names keep-alive itself (server-sent events) keeps the
    // header even where HTTP/1.1 implies it.
    const bool namesKeepAlive = equalsIgnoreCase(headers_.get("Connection"), "keep-alive");
    headers_.remove("Connection");
    std::optional<uint64_t> length;
    if (headers_.has("Content-Length")) {
        length = parseUnsigned(headers_.get("Content-Length"));
        // A length that isn't a number is dropped, and the reply is framed as if none had been
        // given.
        if (!length) headers_.remove("Content-Length");
    }
    if (!bodyAllowedFor(status)) {
        headers_.remove("Transfer-Encoding");
        headers_.remove("Content-Length");
        state_ = State::Done;
    } else if (length) {
        headers_.remove("Transfer-Encoding");
        remaining_ = *length;
        // A HEAD reply keeps its Content-Length but sends no body, so it is complete once the
        // headers are out, just like a body of length zero.
        state_ = (head_ || remaining_ == 0) ? State::Done : State::Fixed;
    } else if (head_) {
        state_ = State::Done;
    } else if (http11_) {
        headers_.set("Transfer-Encoding", "chunked");
        state_ = State::Chunked;
    } else {
        // HTTP/1.0 has no chunked encoding, so without a length the end of the body can be shown
        // only by closing the connection.
        keepAlive_ = false;
        state_ = State::CloseDelimited;
    }
    if (!keepAlive_) {
        headers_.set("Connection", "close");
    } else if (!http11_ || namesKeepAlive) {
        headers_.set("Connection", "keep-alive");
    }
    if (!headers_.has("Date")) headers_.set("Date", detail::httpDate(std::time(nullptr)));

    std::string block = http11_ ? "HTTP/1.1 " : "HTTP/1.0 ";
    block += std::to_string(status);
    block += ' ';
    std::string_view reason = detail::reasonPhrase(status);
    // A code without a known phrase still gets some text, in the form "status code 599".
    block += reason.empty() ? "status code " + std::to_string(status) : std::string(reason);
    block += "\r\n";
    for (const auto& [name, value] : headers_.fields()) {
        block += name;
        block += ": ";
        block += value;
        block += "\r\n";
    }
    block += "\r\n";
    return block;
}

void ResponseWriter::markFailed() {
    failed_ = true;
    state_ = State::Failed;
}

// Sends headers and body together and does nothing if a reply has already begun. Content-Length is
// taken from the body, replacing any value set before; a HEAD request gets that length without the
// bytes.
void ResponseWriter::write(int status, std::string_view body) {
    if (headersSent()) return;
    if (bodyAllowedFor(status)) {
        headers_.set("Content-Length", std::to_string(body.size()));
    } else {
        body = {};
    }
    std::string block = beginReply(status);
    std::string_view sent = head_ ? std::string_view() : body;
    if (!transport_.send({block, sent}, false)) {
        markFailed();
        return;
    }
    bytes_ += sent.size();
    // beginReply may have left the state at Fixed. The body went out with the headers, so the
    // reply is marked complete here; otherwise finish would abort it as cut short.
    state_ = State::Done;
}

void ResponseWriter::writeText(int status, std::string_view contentType, std::string_view body) {
    if (headersSent()) return;
    headers_.set("Content-Type", contentType);
    write(status, body);
}

void ResponseWriter::writeStatus(int status) { write(status, {}); }

void ResponseWriter::error(int status, std::string_view text) {
    if (headersSent()) return;
    headers_.remove("Content-Length");
    headers_.set("Content-Type", "text/plain; charset=utf-8");
    headers_.set("X-Content-Type-Options", "nosniff");
    std::string body(text);
    body += '\n';
    write(status, body);
}

// The short HTML page is written only if no Content-Type was set beforehand; with one set, the
// reply goes out without a body.
void ResponseWriter::redirect(int status, std::string_view location) {
    if (headersSent()) return;
    headers_.set("Location", location);
    if (!headers_.has("Content-Type")) {
        headers_.set("Content-Type", "text/html; charset=utf-8");
        std::string body = "<a href=\"" + detail::htmlEscape(location) + "\">" +
                           std::string(detail::reasonPhrase(status)) + "</a>.\n\n";
        write(status, body);
        return;
    }
    writeStatus(status);
}

bool ResponseWriter::startStream(int status) {
    // A repeated call sends nothing and just reports whether a stream is open, so it is false
    // after a one-shot reply or a failure.
    if (headersSent()) return state_ == State::Chunked || state_ == State::CloseDelimited;
    // A length left from earlier would select fixed framing, and writeChunk refuses to write in
    // that state.
    headers_.remove("Content-Length");
    std::string block = beginReply(status);
    if (!transport_.send({block}, true)) {
        markFailed();
        return false;
    }
    return !head_;
}

bool ResponseWriter::sendBody(std::string_view data, bool streaming) {
    // A chunk of size zero would end a chunked body, so empty data is never sent.
    if (data.empty()) return state_ != State::Failed;
    bool ok = false;
    switch (state_) {
        case State::Fixed: {
            // Bytes beyond the declared length are cut off, as the client would read them as the
            // start of the next reply.
            if (data.size() > remaining_) data = data.substr(0, remaining_);
            ok = transport_.send({data}, streaming);
            if (ok) {
                remaining_ -= data.size();
                if (remaining_ == 0) state_ = State::Done;
            }
            break;
        }
        case State::Chunked: {
            char size[24];
            // The chunk size is written in hex, so 300 bytes are preceded by "12c". Up to 16
            // digits and the line break fit in the buffer, and to_chars leaves room for the break.
            auto [end, ec] = std::to_chars(size, size + sizeof size - 2, data.size(), 16);
            *end++ = '\r';
            *end++ = '\n';
            ok = transport_.send({std::string_view(size, end - size), data, "\r\n"}, streaming);
            break;
        }
        case State::CloseDelimited:
            ok = transport_.send({data}, streaming);
            break;
        default:
            return false;
    }
    if (!ok) {
        markFailed();
        return false;
    }
    // Counts content bytes after any cut; chunk sizes and line breaks are left out.
    bytes_ += data.size();
    return true;
}

// The first chunk starts a 200 reply if none has begun. False tells the caller to stop producing:
// the client failed, the request was HEAD, or the reply isn't a stream.
bool ResponseWriter::writeChunk(std::string_view data) {
    if (!headersSent() && !startStream(200)) return false;
    if (head_) return false;
    if (state_ != State::Chunked && state_ != State::CloseDelimited) return false;
    return sendBody(data, true);
}

bool ResponseWriter::streamFrom(int fd, size_t pieceSize) {
    // A buffer of zero bytes would make read return 0, which looks like the end of the input, so
    // at least one byte is used.
    std::vector<char> buf(std::max<size_t>(pieceSize, 1));
    while (true) {
        pollfd p{fd, POLLIN, 0};
        // Waiting in steps of 250 ms lets a silent source be given up soon after the client
        // leaves. Each piece is sent as soon as it is read, without waiting for a full buffer.
        int ready = ::poll(&p, 1, 250);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return false;
        if (ready == 0) {
            if (clientGone()) return false;
            continue;
        }
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return false;
        // End of input counts as success. The stream stays open for further chunks until finish,
        // and the descriptor is left to the caller.
        if (n == 0) return true;
        if (!writeChunk(std::string_view(buf.data(), static_cast<size_t>(n)))) return false;
    }
}

bool ResponseWriter::clientGone() const { return failed_ || transport_.peerClosed(); }

void ResponseWriter::abort() {
    transport_.abort();
    markFailed();
}

// Completes whatever the handler left open: no reply at all becomes an empty 200, and a chunked
// stream gets its zero-size last chunk.
void ResponseWriter::finish() {
    switch (state_) {
        case State::NotSent:
            writeStatus(200);
            break;
        case State::Chunked:
            if (transport_.send({"0\r\n\r\n"}, true)) {
                state_ = State::Done;
            } else {
                markFailed();
            }
            break;
        case State::Fixed:
            // The body fell short of its Content-Length: the client must not
            // take the next bytes for a new reply.
            abort();
            break;
        default:
            break;
    }
}

// Done is required, so a close-delimited, unfinished or failed reply rules out another request on
// the connection.
bool ResponseWriter::reusable() const { return state_ == State::Done && !failed_ && keepAlive_; }

void ResponseWriter::serveFile(const Request& request, const std::string& path, Links links) {
    if (headersSent()) return;
    const int noFollow = links == Links::Refuse ? O_NOFOLLOW : 0;
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; serveOpenFile then turns
    // it away as not a regular file. With O_NOFOLLOW a symbolic link as the last path component
    // fails with ELOOP and is answered 404.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | noFollow);
    FileCloser closer{fd};
    if (fd < 0) {
        // Saved at once, since later calls may overwrite errno.
        const int err = errno;
        if (err == EACCES || err == EPERM) {
            error(403, "403 Forbidden");
        } else if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == ELOOP) {
            error(404, "404 page not found");
        } else {
            error(500, "500 Internal Server Error");
        }
        return;
    }
    serveOpenFile(request, fd, path);
}

// The descriptor stays with the caller, who must keep it open until this returns. Size, times and
// tag come from fstat on that descriptor, so they describe the very file being read, even if its
// path is replaced meanwhile.
void ResponseWriter::serveOpenFile(const Request& request, int fd, std::string_view name) {
    if (headersSent()) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return error(500, "500 Internal Server Error");
    if (!S_ISREG(st.st_mode)) return error(404, "404 page not found");
    auto reader = [fd](uint64_t offset, size_t length, char* out) {
        while (length > 0) {
            // pread leaves the file position alone and may return less than asked for, hence the
            // loop. Reaching the end early is a failure, because the promised length could no
            // longer be met.
            ssize_t n = ::pread(fd, out, length, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            out += n;
            offset += static_cast<uint64_t>(n);
            length -= static_cast<size_t>(n);
        }
        return true;
    };
    // A tag set by the handler takes precedence over the one derived from the file.
    if (headers_.get("ETag").empty()) headers_.set("ETag", fileETag(st));
    // The later of the two times is used, so a file whose modification time was set back still
    // counts as changed.
    serveSource(request, name, static_cast<uint64_t>(st.st_size), std::max(st.st_mtime, st.st_ctime), reader);
}

// The data is read in place while it is being sent and must stay valid until this returns. No tag
// is made here, so tag conditions work only if the handler set an ETag.
void ResponseWriter::serveContent(const Request& request, std::string_view name, std::string_view data,
                                  std::optional<std::time_t> modified) {
    if (headersSent()) return;
    auto reader = [data](uint64_t offset, size_t length, char* out) {
        if (offset + length > data.size()) return false;
        data.copy(out, length, offset);
        return true;
    };
    serveSource(request, name, data.size(), modified, reader);
}

void ResponseWriter::serveSource(const Request& request, std::string_view name, uint64_t size,
                                 std::optional<std::time_t> modified, const ContentReader& read) {
    std::string etag = headers_.get("ETag");
    // A missing or non-positive time counts as unknown: no Last-Modified is sent, and date
    // conditions are ignored.
    if (modified && *modified > 0) {
        headers_.set("Last-Modified", detail::httpDate(*modified));
    } else {
        modified.reset();
    }

    Cond cond = checkIfMatch(request, etag);
    // Dates are consulted only when the matching tag header is absent, since tags are the more
    // exact test. The same order holds for If-None-Match and If-Modified-Since below.
    if (cond == Cond::None) cond = compareDate(request, "If-Unmodified-Since", modified, true);
    if (cond == Cond::False) {
        writeStatus(412);
        return;
    }
    Cond noneMatch = checkIfNoneMatch(request, etag);
    bool notModified =
        noneMatch == Cond::False || (noneMatch == Cond::None && isGetOrHead(request) &&
                                     compareDate(request, "If-Modified-Since", modified, true) == Cond::True);
    // A matching tag means "not modified" for GET and HEAD, but for other methods it is a failed
    // precondition.
    if (noneMatch == Cond::False && !isGetOrHead(request)) {
        writeStatus(412);
        return;
    }
    if (notModified) {
        // These headers describe a body that a 304 doesn't carry. Last-Modified goes too when a
        // tag is there to identify the content.
        headers_.remove("Content-Type");
        headers_.remove("Content-Length");
        headers_.remove("Content-Encoding");
        if (!etag.empty()) headers_.remove("Last-Modified");
        writeStatus(304);
        return;
    }

    std::string contentType = headers_.get("Content-Type");
    if (contentType.empty()) {
        contentType = contentTypeForName(name);
        if (contentType.empty()) {
            // The type is guessed from the first 512 bytes at most, and only when neither the
            // handler nor the file extension gives one. Nothing has been sent yet, so a failed
            // read can still become a 500.
            std::string head(static_cast<size_t>(std::min<uint64_t>(size, 512)), '\0');
            if (!head.empty() && !read(0, head.size(), head.data())) {
                error(500, "500 Internal Server Error");
                return;
            }
            contentType = sniffContentType(head);
        }
        headers_.set("Content-Type", contentType);
    }

    std::string rangeHeader = request.header("Range");
    if (!rangeHeader.empty() && checkIfRange(request, etag, modified) == Cond::False) rangeHeader.clear();
    std::vector<ByteRange> ranges;
    if (!rangeHeader.empty()) {
        RangeParse parsed = parseRanges(rangeHeader, size);
        if (!parsed.error.empty()) {
            if (parsed.noOverlap) headers_.set("Content-Range", "bytes */" + std::to_string(size));
            error(416, parsed.error);
            return;
        }
        // For 100 bytes, "bytes=0-99,0-99" adds up to 200, so ranges stays empty and the reply is
        // a plain 200 with the full content.
        uint64_t total = 0;
        for (const ByteRange& r : parsed.ranges) total += r.length;
        // Ranges adding up to more than the content are answered whole
        // rather than served piece by overlapping piece.
        if (total <= size) ranges = std::move(parsed.ranges);
    }

    headers_.set("Accept-Ranges", "bytes");
    int status = 200;
    uint64_t sendSize = size;
    std::string boundary;
    if (ranges.size() == 1) {
        status = 206;
        sendSize = ranges[0].length;
        headers_.set("Content-Range", ranges[0].contentRange(size));
    } else if (ranges.size() > 1) {
        status = 206;
        boundary = randomBoundary();
        sendSize = 0;
        for (size_t i = 0; i < ranges.size(); ++i) {
            // The total must be known before the headers go out, so the part headers are built
            // here just to be measured. The closing line adds 68 bytes: 60 for the boundary and 8
            // around it.
            sendSize += partHeader(boundary, i == 0, contentType, ranges[i].contentRange(size)).size();
            sendSize += ranges[i].length;
        }
        sendSize += ("\r\n--" + boundary + "--\r\n").size();
        // Replaces the content's own type, which contentType still holds for the part headers.
        headers_.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    }
    headers_.set("Content-Length", std::to_string(sendSize));
    std::string block = beginReply(status);
    if (!transport_.send({block}, true)) {
        markFailed();
        return;
    }
    if (head_) return;

    if (ranges.size() <= 1) {
        uint64_t start = ranges.empty() ? 0 : ranges[0].start;
        sendRange(start, sendSize, read);
        return;
    }
    for (size_t i = 0; i < ranges.size(); ++i) {
        // The part headers go through sendBody, so they count against the declared length like the
        // data does.
        if (!sendBody(partHeader(boundary, i == 0, contentType, ranges[i].contentRange(size)), true)) return;
        if (!sendRange(ranges[i].start, ranges[i].length, read)) return;
    }
    sendBody("\r\n--" + boundary + "--\r\n", true);
}

// Sends in pieces of at most 64 KiB, so memory use doesn't grow with the content: 150000 bytes go
// out as 65536, 65536 and 18928. The headers are already sent, so a failed read can't become an
// error reply and the connection is aborted.
bool ResponseWriter::sendRange(uint64_t offset, uint64_t length, const ContentReader& read) {
    std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(length, kPieceSize)));
    while (length > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(length, buf.size()));
        if (!read(offset, n, buf.data())) {
            abort();  // the file shrank or failed under us
            return false;
        }
        if (!sendBody(std::string_view(buf.data(), n), true)) return false;
        offset += n;
        length -= n;
    }
    return true;
}

namespace detail {

// finish must come before reusable: a chunked reply reaches Done only when its last chunk has been
// sent.
void ResponseControl::finish(ResponseWriter& w) { w.finish(); }
bool ResponseControl::reusable(const ResponseWriter& w) { return w.reusable(); }

}  // namespace detail

}  // namespace mavlet::http
