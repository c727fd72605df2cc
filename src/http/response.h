// The reply side of one request. A reply is either whole (status, headers and
// body in one go, bounded by the write time-out as a whole) or streamed
// (chunks, server-sent events, files: each write must progress within the
// write time-out, so a stream lasts as long as the client reads).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.h"

namespace mavlet::http {

class Request;

namespace detail {
class Transport;
class ResponseControl;
}  // namespace detail

struct Cookie {
    std::string name;
    std::string value;
    std::string path;
    std::string domain;
    int maxAge = 0;  // seconds; 0 = session cookie, negative = delete now
    bool httpOnly = false;
    bool secure = false;
    std::string sameSite;  // "Lax", "Strict", "None" or "" for none
};

class ResponseWriter {
public:
    // `headRequest` suppresses every body; `http11` allows chunked replies;
    // `keepAlive` is whether the client wants the connection kept open.
    ResponseWriter(detail::Transport& transport, bool headRequest, bool http11, bool keepAlive);
    ResponseWriter(const ResponseWriter&) = delete;
    ResponseWriter& operator=(const ResponseWriter&) = delete;

    // Reply headers; changes after the headers were sent have no effect.
    Headers& headers() { return headers_; }
    void setCookie(const Cookie& cookie);

    // Whole replies. Each ends the reply; a second reply is ignored.
    void write(int status, std::string_view body);
    void writeText(int status, std::string_view contentType, std::string_view body);
    void writeStatus(int status);  // no body
    // Plain-text error form: Content-Type "text/plain; charset=utf-8",
    // X-Content-Type-Options "nosniff", no Content-Length, text + "\n".
    void error(int status, std::string_view text);
    void redirect(int status, std::string_view location);

    // Streaming: sends the headers now (chunked, Content-Length dropped).
    // Returns false when the client is gone.
    bool startStream(int status = 200);
    // Sends one chunk at once (one event for server-sent events), starting
    // the stream with 200 if needed. False when the client is gone, the write
    // made no progress within the write time-out, or the request was HEAD.
    bool writeChunk(std::string_view data);
    // Copies `fd` (a pipe from a child process, say) to the client chunk by
    // chunk until end of file. Returns false, leaving the rest unread, when
    // the client goes away (also noticed while the source is silent) or a
    // read fails; the caller then stops the producer.
    bool streamFrom(int fd, size_t pieceSize = 64 * 1024);
    // Whether the client has closed its side (a failed write included).
    bool clientGone() const;

    // Answers with a file from disk, read piecewise: content type by
    // extension unless set, a strong ETag that changes with the file (its
    // device, inode, size and modification and change times), Last-Modified
    // (the later of the modification and change times, so a rewrite that
    // keeps the modification time still moves it), conditional requests
    // (If-None-Match and If-Modified-Since: 304; If-Match and
    // If-Unmodified-Since: 412), byte ranges (206, multipart/byteranges for
    // several) honoured under If-Range only for the current ETag or the
    // exact Last-Modified, 404 when missing or not a regular file. With
    // `Links::Refuse` a path that is itself a symbolic link answers 404 as
    // well (files served without a token).
    enum class Links { Follow, Refuse };
    void serveFile(const Request& request, const std::string& path, Links links = Links::Follow);
    // The same for a file the caller holds open (and keeps open until this
    // returns); `name` gives the content type.
    void serveOpenFile(const Request& request, int fd, std::string_view name);
    // The same for content held in memory (embedded files); `name` gives the
    // content type, `modified` the Last-Modified time when known.
    void serveContent(const Request& request, std::string_view name, std::string_view data,
                      std::optional<std::time_t> modified = std::nullopt);

    bool headersSent() const { return state_ != State::NotSent; }
    // The status sent, or 200 when nothing was sent yet.
    int status() const { return status_; }
    uint64_t bytesWritten() const { return bytes_; }

    // Drops the connection without completing the reply, so the client sees
    // a cut reply instead of a complete-looking one.
    void abort();

private:
    friend class detail::ResponseControl;
    enum class State { NotSent, Fixed, Chunked, CloseDelimited, Done, Failed };

    using ContentReader = std::function<bool(uint64_t offset, size_t length, char* out)>;

    std::string beginReply(int status);
    bool sendBody(std::string_view data, bool streaming);
    void markFailed();
    void serveSource(const Request& request, std::string_view name, uint64_t size, std::optional<std::time_t> modified,
                     const ContentReader& read);
    bool sendRange(uint64_t offset, uint64_t length, const ContentReader& read);
    void finish();
    bool reusable() const;

    detail::Transport& transport_;
    Headers headers_;
    State state_ = State::NotSent;
    int status_ = 200;
    uint64_t bytes_ = 0;
    uint64_t remaining_ = 0;  // body bytes still due after a Content-Length
    bool head_;
    bool http11_;
    bool keepAlive_;
    bool failed_ = false;
};

}  // namespace mavlet::http
