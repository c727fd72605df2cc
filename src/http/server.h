// HTTP/1.1 server on one listening address, one thread per connection, so a
// long stream never holds up another request. A connection costs one file
// descriptor: its socket, read and written with poll deadlines. Until its
// head is complete a connection may be closed to make room for a new one,
// and its body is read only once the route is about to run.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "http/handler.h"
#include "platform/result.h"

namespace mavlet::http {

namespace detail {
struct ServerState;
}

struct ServerOptions {
    // Reading one whole request, body included.
    std::chrono::milliseconds readTimeout = std::chrono::seconds(30);
    // The request head (request line and headers) must be complete this soon
    // after the accept or, on a kept-alive connection, after its first byte.
    std::chrono::milliseconds headTimeout = std::chrono::seconds(10);
    // A whole reply must be written within this time from its first byte; in
    // a stream (chunks, events, files) each single write must progress within it.
    std::chrono::milliseconds writeTimeout = std::chrono::seconds(60);
    // A kept-alive connection waits this long for its next request.
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(10);
    // No route takes a larger request body (each route has its own, smaller
    // limit); a larger one is refused with 413 before it is read.
    std::size_t maxBodyBytes = 64 * 1024 * 1024;
    // Larger header blocks are refused with 431.
    std::size_t maxHeaderBytes = 1024 * 1024;
    // Open connections at most (further limited by the open-file limit). A
    // connection beyond it takes the place of the one idle the longest
    // between requests, else of the oldest one whose head is not complete;
    // when every connection is being served it is answered 503 and closed.
    std::size_t maxConnections = 512;
    // Called on the thread of a connection that closed, each time one did:
    // what that thread took from the heap is free now. Must not throw.
    std::function<void()> onConnectionClosed;
};

class Server {
public:
    explicit Server(Handler handler, ServerOptions options = {});
    // Drains with no grace if Shutdown was not called. Serve must have returned.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens on host:port (port 0 picks a free one). A failure
    // leaves the server unbound, so the caller may try another port.
    Status Listen(const std::string& host, int port);
    // The bound port, 0 before a successful Listen.
    int port() const;

    // Accepts connections until Shutdown; returns OK after a shutdown.
    Status Serve();

    // Stops accepting, closes idle connections, waits for requests in
    // progress until `grace` has passed, then closes the rest (their next
    // write fails), waits up to one more second for their handlers to
    // return, and returns. Safe to call from any thread, also more than once.
    void Shutdown(std::chrono::milliseconds grace);

private:
    std::shared_ptr<detail::ServerState> state_;
};

}  // namespace mavlet::http
