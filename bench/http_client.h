// A small keep-alive HTTP/1.1 client for the benches: requests to a server
// on the loopback address; any failure ends the program.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace mavlet::bench {

// Sends one request at a time over a single blocking socket and reads the reply up to its exact
// end. Bytes received beyond what has been parsed stay in a buffer shared by successive calls, so
// each reply must be consumed in full before the next request. The object owns the socket and
// cannot be copied, which keeps it from being closed twice.
class Client {
public:
    explicit Client(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect");
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Status and body of one GET on the kept-alive connection.
    std::pair<int, std::string> get(const std::string& target) { return call("GET", target); }

    // Status and body of one request with `payload` as its body; `headers` are extra header lines
    // without their line ends.
    std::pair<int, std::string> call(const std::string& method, const std::string& target,
                                     const std::string& payload = "", const std::vector<std::string>& headers = {}) {
        std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
        for (const auto& h : headers) req += h + "\r\n";
        // With an empty payload no length header is sent, whatever the method.
        if (!payload.empty()) req += "Content-Length: " + std::to_string(payload.size()) + "\r\n";
        req += "\r\n" + payload;
        // A short send counts as a failure too; the rest is not retried.
        if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) fail("send");
        size_t headEnd;
        while ((headEnd = buf_.find("\r\n\r\n")) == std::string::npos) fill();
        std::string head = buf_.substr(0, headEnd);
        // Drops the head and its blank line; what remains is the start of the body.
        buf_.erase(0, headEnd + 4);
        // The status code follows the nine characters of "HTTP/1.1 ".
        const int status = std::atoi(head.c_str() + 9);
        // Header names are case-insensitive, so the searches below use a lowercase copy.
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        std::string body;
        if (lower.find("transfer-encoding: chunked") != std::string::npos) {
            while (true) {
                size_t eol;
                while ((eol = buf_.find("\r\n")) == std::string::npos) fill();
                // Chunk sizes are hexadecimal: "1a" means 26 bytes. Parsing stops at the first
                // character that is not a hex digit.
                size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
                buf_.erase(0, eol + 2);
                while (buf_.size() < size + 2) fill();
                body.append(buf_, 0, size);
                // The two extra bytes are the line end after the chunk's data. The closing chunk
                // of size 0 has them as well, so they are removed before the loop ends.
                buf_.erase(0, size + 2);
                if (size == 0) break;
            }
        } else {
            auto at = lower.find("content-length: ");
            // The value starts 16 characters on, just past "content-length: ". Without that header
            // the body is taken as empty.
            size_t length = at == std::string::npos ? 0 : std::stoul(lower.substr(at + 16));
            while (buf_.size() < length) fill();
            body = buf_.substr(0, length);
            buf_.erase(0, length);
        }
        return {status, body};
    }

private:
    [[noreturn]] static void fail(const char* what) {
        std::fprintf(stderr, "bench client: %s\n", what);
        std::exit(1);
    }

    void fill() {
        char chunk[1 << 16];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        // Zero means the server closed the connection, a negative value an error; both end the
        // program, so the waiting loops in call cannot spin.
        if (n <= 0) fail("connection closed");
        buf_.append(chunk, static_cast<size_t>(n));
    }

    int fd_ = -1;
    std::string buf_;
};

}  // namespace mavlet::bench
