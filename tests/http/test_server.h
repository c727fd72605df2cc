// Runs a real Server on a free loopback port for the length of a test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "http/server.h"

namespace mavlet::http::test {

class TestServer {
public:
    explicit TestServer(Handler handler, ServerOptions options = {});
    ~TestServer();

    int port() const { return server_->port(); }
    // Shuts down with the given grace and waits for Serve to return.
    void shutdown(std::chrono::milliseconds grace);
    bool serveReturnedOk() const { return serveOk_; }

private:
    std::unique_ptr<Server> server_;
    std::thread thread_;
    bool serveOk_ = false;
    bool stopped_ = false;
};

// A one-shot signal between a handler thread and the test.
class Gate {
public:
    void open();
    // True when opened within the timeout.
    bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool isOpen();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

}  // namespace mavlet::http::test
