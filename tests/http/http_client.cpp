/*
 * Builds HTTP requests as text, sends them over a blocking socket and parses the replies by hand.
 * Received bytes collect in buffer_: fill() appends what the socket has, readLine() and
 * readBytes() take from the front, and the head, chunk and whole-response readers are built on
 * those. Bytes that arrive beyond the piece being read stay in the buffer for the next call, so a
 * reply must be read in stream order, head before body. Timeouts and cut connections come back as
 * nullopt or false. request() runs the whole exchange on a connection of its own.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <strings.h>

#include "support/loopback.h"

namespace mavlet::http::test {

namespace {

using Clock = std::chrono::steady_clock;

// The size check comes first, so a prefix such as "Content" does not match "Content-Length", and
// strncasecmp stays within both views, which need not end in a null.
bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (sameName(key, name)) return value;
    }
    return {};
}

std::vector<std::string> Response::headerValues(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [key, value] : headers) {
        if (sameName(key, name)) out.push_back(value);
    }
    return out;
}

// Tells a header sent with an empty value from one not sent, which header() cannot, as it returns
// "" for both.
bool Response::hasHeader(std::string_view name) const { return !headerValues(name).empty(); }

int connectLoopback(int port) { return loopback::Connect(port); }

// A failed connect leaves fd_ negative; check connected() before using the object, as request()
// does.
Connection::Connection(int port) : fd_(connectLoopback(port)) {}

Connection::~Connection() {
    if (fd_ >= 0) ::close(fd_);
}

void Connection::setReceiveBuffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

// The kernel may take only part of the data, so the loop drops what was accepted and sends the
// rest. MSG_NOSIGNAL turns a write to a closed peer into a false result; a SIGPIPE would end the
// test process.
bool Connection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// An empty host leaves the Host line out altogether, and an empty body sends no Content-Length.
bool Connection::sendRequest(std::string_view method, std::string_view target, const std::vector<std::string>& headers,
                             std::string_view body, std::string_view host) {
    std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    if (!host.empty()) text += "Host: " + std::string(host) + "\r\n";
    for (const std::string& h : headers) text += h + "\r\n";
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n";
    text += body;
    return send(text);
}

// Waits for data, then does one recv of at most 65536 bytes. False covers timeout, close and error
// alike, so callers cannot tell them apart from the result.
bool Connection::fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
}

std::optional<std::string> Connection::readLine(std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so a peer that trickles bytes cannot stretch the wait. The
    // buffer is searched before the clock is checked, so a line already received is returned at
    // once.
    auto deadline = Clock::now() + timeout;
    while (true) {
        size_t eol = buffer_.find("\r\n");
        if (eol != std::string::npos) {
            std::string line = buffer_.substr(0, eol);
            buffer_.erase(0, eol + 2);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !fill(left)) return std::nullopt;
    }
}

// Waits until n bytes are buffered. On failure nothing is removed, so the bytes that did arrive
// stay for a later read.
std::optional<std::string> Connection::readBytes(size_t n, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (buffer_.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !fill(left)) return std::nullopt;
    }
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
}

std::optional<Response> Connection::readHead(std::chrono::milliseconds timeout) {
    auto statusLine = readLine(timeout);
    // "HTTP/1.1 200" is 12 characters long, with the code in the three from index 9.
    if (!statusLine || statusLine->size() < 12) return std::nullopt;
    Response r;
    r.status = std::atoi(statusLine->substr(9, 3).c_str());
    while (true) {
        // The timeout applies to each line anew, not to the head as a whole.
        auto line = readLine(timeout);
        if (!line) return std::nullopt;
        if (line->empty()) break;
        size_t colon = line->find(':');
        std::string value = line->substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace_back(line->substr(0, colon), value);
    }
    r.chunked = sameName(r.header("Transfer-Encoding"), "chunked");
    return r;
}

std::optional<std::string> Connection::readChunk(std::chrono::milliseconds timeout) {
    auto sizeLine = readLine(timeout);
    if (!sizeLine) return std::nullopt;
    size_t size = std::strtoul(sizeLine->c_str(), nullptr, 16);
    // The two extra bytes are the CRLF after the data: for "8" followed by "part one", 10 bytes
    // are read and 8 returned. Leaving them would make the next size line come out empty.
    auto data = readBytes(size + 2, timeout);
    if (!data) return std::nullopt;
    return data->substr(0, size);
}

std::optional<Response> Connection::readResponse(std::chrono::milliseconds timeout, bool headRequest) {
    auto r = readHead(timeout);
    if (!r) return std::nullopt;
    // These replies have no body even when they carry a Content-Length, so reading on would wait
    // for bytes that do not come.
    if (headRequest || r->status == 204 || r->status == 304 || r->status < 200) return r;
    if (r->chunked) {
        while (true) {
            auto chunk = readChunk(timeout);
            if (!chunk) return std::nullopt;
            if (chunk->empty()) break;
            r->body += *chunk;
        }
        return r;
    }
    if (r->hasHeader("Content-Length")) {
        auto body = readBytes(std::strtoull(r->header("Content-Length").c_str(), nullptr, 10), timeout);
        if (!body) return std::nullopt;
        r->body = *body;
        return r;
    }
    // With neither chunks nor a length, the body runs until fill() fails, on close or after a
    // quiet wait. Its start may already have been buffered along with the head.
    while (fill(timeout)) {
    }
    r->body = buffer_;
    buffer_.clear();
    return r;
}

// Pending data has to be drained before recv can report the end of the stream; it is kept in
// buffer_ for later reads.
bool Connection::waitClosed(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return true;
        buffer_.append(buf, static_cast<size_t>(n));
    }
}

std::optional<Response> request(int port, std::string_view method, std::string_view target,
                                const std::vector<std::string>& headers, std::string_view body, std::string_view host) {
    Connection c(port);
    if (!c.connected()) return std::nullopt;
    std::vector<std::string> all = headers;
    all.emplace_back("Connection: close");
    if (!c.sendRequest(method, target, all, body, host)) return std::nullopt;
    // Generous: handlers that run ffmpeg take seconds on a loaded machine.
    // Tests of the server's own deadlines read with their own, shorter waits.
    return c.readResponse(60s, method == "HEAD");
}

}  // namespace mavlet::http::test
