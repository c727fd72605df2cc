/*
 * Binds a real server to a loopback port, serves it from a background thread and stops it by
 * shutdown then join.
 */
#include "test_server.h"

#include <gtest/gtest.h>

namespace mavlet::http::test {

TestServer::TestServer(Handler handler, ServerOptions options)
    : server_(std::make_unique<Server>(std::move(handler), options)) {
    Status listening = server_->Listen("127.0.0.1", 0);
    EXPECT_TRUE(listening.ok()) << listening.error().message;
    thread_ = std::thread([this] { serveOk_ = server_->Serve().ok(); });
}

TestServer::~TestServer() { shutdown(std::chrono::milliseconds(0)); }

void TestServer::shutdown(std::chrono::milliseconds grace) {
    if (stopped_) return;
    // Set first, so that a test's own shutdown followed by the destructor's does not join the
    // thread twice, which would throw.
    stopped_ = true;
    server_->Shutdown(grace);
    thread_.join();
}

void Gate::open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
}

bool Gate::wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // The predicate covers an open that came before the wait.
    return cv_.wait_for(lock, timeout, [&] { return open_; });
}

bool Gate::isOpen() {
    std::lock_guard lock(mu_);
    return open_;
}

}  // namespace mavlet::http::test
