// A tiny blocking HTTP/1.1 client over plain POSIX sockets, so the tests
// see exactly the bytes the server sends.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mavlet::http::test {

using namespace std::chrono_literals;

struct Response {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool chunked = false;

    // First value, "" when absent (names compared without case).
    std::string header(std::string_view name) const;
    std::vector<std::string> headerValues(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
};

// A socket connected to 127.0.0.1:port, or -1.
int connectLoopback(int port);

class Connection {
public:
    explicit Connection(int port);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(std::string_view bytes);
    // Sends a request; `headers` are extra header lines without CRLF.
    bool sendRequest(std::string_view method, std::string_view target, const std::vector<std::string>& headers = {},
                     std::string_view body = {}, std::string_view host = "localhost");
    // Reads one whole response; nullopt on a timeout or a cut connection.
    std::optional<Response> readResponse(std::chrono::milliseconds timeout = 5s, bool headRequest = false);
    // Reads the status line and headers only; the body is left for readBytes.
    std::optional<Response> readHead(std::chrono::milliseconds timeout = 5s);
    // Reads exactly `n` more bytes of the stream.
    std::optional<std::string> readBytes(size_t n, std::chrono::milliseconds timeout = 5s);
    // Reads one chunk of a chunked body; "" for the last chunk, nullopt when
    // cut or timed out.
    std::optional<std::string> readChunk(std::chrono::milliseconds timeout = 5s);
    // Waits for the server to close the connection (EOF or reset).
    bool waitClosed(std::chrono::milliseconds timeout);
    // Shrinks the receive buffer before any data flows (slow-reader tests).
    void setReceiveBuffer(int bytes);

private:
    bool fill(std::chrono::milliseconds timeout);
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);

    int fd_ = -1;
    std::string buffer_;
};

// One request on a fresh connection with "Connection: close".
std::optional<Response> request(int port, std::string_view method, std::string_view target,
                                const std::vector<std::string>& headers = {}, std::string_view body = {},
                                std::string_view host = "localhost");

}  // namespace mavlet::http::test
