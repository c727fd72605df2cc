#include "http/server.h"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/transport.h"

namespace mavlet::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using Socket = tcp::socket::rebind_executor<asio::io_context::executor_type>::other;

constexpr std::chrono::seconds kAfterCut{1};

struct detail::ServerState {
    Handler handler;
    ServerOptions options;
    asio::io_context acceptContext;
    tcp::acceptor acceptor{acceptContext};
    int port = 0;

    struct Conn {
        int fd;
        bool idle;
    };
    std::mutex mu;
    std::condition_variable drained;
    std::map<uint64_t, Conn> conns;
    uint64_t nextId = 0;
    std::atomic<bool> draining{false};
    bool shutDown = false;

    // Called with `mu` held: cuts the connection so that any blocked read or
    // write on it returns. The fd stays open until its own thread closes it.
    static void cut(const Conn& c) { ::shutdown(c.fd, SHUT_RDWR); }
};

namespace {

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

std::string endpointText(const tcp::endpoint& ep) {
    std::string host = ep.address().to_string();
    if (ep.address().is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(ep.port());
}

class Connection final : public detail::Transport {
public:
    Connection(std::shared_ptr<detail::ServerState> state, std::shared_ptr<asio::io_context> context, Socket socket,
               uint64_t id, Clock::time_point accepted)
        : state_(std::move(state)),
          context_(std::move(context)),
          socket_(std::move(socket)),
          timer_(*context_),
          id_(id),
          accepted_(accepted) {}

    void run() {
        const ServerOptions& opts = state_->options;
        bool first = true;
        while (true) {
            // The first request has the read time-out from the accept on;
            // later ones wait at most the idle time-out for their first byte.
            Clock::time_point wait = first ? accepted_ + opts.readTimeout : Clock::now() + opts.idleTimeout;
            if (!waitForRequest(wait) || !setIdle(false)) break;
            Clock::time_point readDeadline = (first ? accepted_ : Clock::now()) + opts.readTimeout;
            if (!serveOne(readDeadline) || !setIdle(true)) break;
            first = false;
        }
        {
            std::lock_guard lock(state_->mu);
            state_->conns.erase(id_);
            state_->drained.notify_all();
        }
        closeGently();
    }

    bool send(std::initializer_list<std::string_view> pieces, bool streaming) override {
        if (closed_) return false;
        Clock::time_point deadline;
        if (streaming) {
            deadline = Clock::now() + state_->options.writeTimeout;
        } else {
            if (!replyStarted_) {
                replyDeadline_ = Clock::now() + state_->options.writeTimeout;
                replyStarted_ = true;
            }
            deadline = replyDeadline_;
        }
        std::vector<asio::const_buffer> buffers;
        for (std::string_view p : pieces) {
            if (!p.empty()) buffers.emplace_back(p.data(), p.size());
        }
        if (buffers.empty()) return true;
        error_code ec = runUntil(deadline, [&](auto done) { asio::async_write(socket_, buffers, done); });
        if (ec) abort();
        return !ec;
    }

    bool peerClosed() override {
        if (closed_) return true;
        pollfd p{socket_.native_handle(), POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

    void abort() override {
        closed_ = true;
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
    }

    bool draining() override { return state_->draining.load(); }

private:
    // Runs one asynchronous operation on this connection's own context until
    // it completes or the deadline passes (then it is cancelled: timed_out).
    template <typename Start>
    error_code runUntil(Clock::time_point deadline, Start&& start) {
        if (Clock::now() >= deadline) return asio::error::timed_out;
        error_code result = asio::error::would_block;
        bool finished = false;
        bool timedOut = false;
        timer_.expires_at(deadline);
        timer_.async_wait([&](error_code ec) {
            if (!ec && !finished) {
                timedOut = true;
                error_code ignored;
                socket_.cancel(ignored);
            }
        });
        start([&](error_code ec, auto&&...) {
            finished = true;
            result = ec;
            timer_.cancel();
        });
        context_->restart();
        context_->run();
        if (result && timedOut) return asio::error::timed_out;
        return result;
    }

    // Closing with unread request bytes pending would reset the connection
    // and could destroy a reply the client has not read yet (a 413 while it
    // still uploads), so the sending side is closed first and what is left
    // is read and dropped for a short while.
    void closeGently() {
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        Clock::time_point until = Clock::now() + std::chrono::milliseconds(500);
        std::array<char, 16 * 1024> sink;
        for (size_t dropped = 0; dropped < 1024 * 1024;) {
            size_t n = 0;
            error_code ec = runUntil(until, [&](auto done) {
                socket_.async_read_some(asio::buffer(sink), [&n, done](error_code e, size_t got) mutable {
                    n = got;
                    done(e, got);
                });
            });
            if (ec) break;
            dropped += n;
        }
        socket_.close(ignored);
    }

    bool waitForRequest(Clock::time_point deadline) {
        if (buffer_.size() > 0) return true;  // a pipelined request is already here
        error_code ec =
            runUntil(deadline, [&](auto done) { socket_.async_wait(tcp::socket::wait_read, done); });
        return !ec;
    }

    // Registers the connection as idle (between requests) or busy. Refuses
    // when the server is draining, which ends the connection.
    bool setIdle(bool idle) {
        std::lock_guard lock(state_->mu);
        if (state_->draining.load()) return false;
        state_->conns[id_].idle = idle;
        return true;
    }

    // Reads, serves and answers one request; true when the connection may
    // carry another one.
    bool serveOne(Clock::time_point readDeadline) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(state_->options.maxHeaderBytes));
        parser.body_limit(state_->options.maxBodyBytes);
        replyStarted_ = false;

        error_code ec = runUntil(readDeadline, [&](auto done) {
            bhttp::async_read_header(socket_, buffer_, parser, done);
        });
        if (ec) return failRead(ec, parser.get().version());
        if (!parser.is_done()) {
            if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                ec = runUntil(readDeadline, [&](auto done) {
                    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()), done);
                });
                if (ec) return false;
            }
            ec = runUntil(readDeadline, [&](auto done) { bhttp::async_read(socket_, buffer_, parser, done); });
            if (ec) return failRead(ec, parser.get().version());
        }
        auto& msg = parser.get();
        bool http11 = msg.version() >= 11;

        auto made = Request::make(std::string(msg.method_string()), std::string(msg.target()));
        if (!made) {
            replyError(400, "400 Bad Request", http11);
            return false;
        }
        Request& req = *made;
        req.setProtocol(http11 ? "HTTP/1.1" : "HTTP/1.0");
        for (const auto& field : msg) req.headers().add(view(field.name_string()), view(field.value()));
        error_code epErr;
        tcp::endpoint peer = socket_.remote_endpoint(epErr);
        if (!epErr) req.setRemoteAddr(endpointText(peer));
        req.setBody(std::move(msg.body()));

        ResponseWriter w(*this, req.method() == "HEAD", http11, parser.keep_alive() && !draining());
        callHandler(req, w);
        detail::ResponseControl::finish(w);
        return detail::ResponseControl::reusable(w);
    }

    // Last line of defence: the recoverer middleware normally catches first.
    void callHandler(Request& req, ResponseWriter& w) {
        try {
            state_->handler(req, w);
            return;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "http: handler for %s %s threw: %s\n", req.method().c_str(), req.path().c_str(),
                         e.what());
        } catch (...) {
            std::fprintf(stderr, "http: handler for %s %s threw\n", req.method().c_str(), req.path().c_str());
        }
        if (w.headersSent()) {
            w.abort();
        } else {
            w.error(500, "500 Internal Server Error");
        }
    }

    bool failRead(error_code ec, unsigned version) {
        bool http11 = version >= 11;
        if (ec == bhttp::error::header_limit) {
            replyError(431, "431 Request Header Fields Too Large", http11);
        } else if (ec == bhttp::error::body_limit) {
            replyError(413, "request body too large", http11);
        } else if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
                   ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
            replyError(400, "400 Bad Request", http11);
        }
        return false;
    }

    void replyError(int status, std::string_view text, bool http11) {
        replyStarted_ = false;
        ResponseWriter w(*this, false, http11, false);
        w.error(status, text);
    }

    std::shared_ptr<detail::ServerState> state_;
    std::shared_ptr<asio::io_context> context_;
    Socket socket_;
    asio::steady_timer timer_;
    beast::flat_buffer buffer_;
    uint64_t id_;
    Clock::time_point accepted_;
    Clock::time_point replyDeadline_;
    bool replyStarted_ = false;
    bool closed_ = false;
};

void startConnection(const std::shared_ptr<detail::ServerState>& state, std::shared_ptr<asio::io_context> context,
                     Socket socket) {
    uint64_t id;
    {
        std::lock_guard lock(state->mu);
        if (state->draining.load()) return;  // the socket closes on leaving
        id = state->nextId++;
        state->conns[id] = {socket.native_handle(), true};
    }
    Clock::time_point accepted = Clock::now();
    auto conn = std::make_unique<Connection>(state, std::move(context), std::move(socket), id, accepted);
    try {
        std::thread([c = std::move(conn)]() { c->run(); }).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "http: cannot start a connection thread: %s\n", e.what());
        std::lock_guard lock(state->mu);
        state->conns.erase(id);
        state->drained.notify_all();
    }
}

void acceptNext(const std::shared_ptr<detail::ServerState>& state) {
    auto context = std::make_shared<asio::io_context>(1);
    state->acceptor.async_accept(*context, [state, context](error_code ec, Socket socket) {
        if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) return;
        if (ec) {
            // Out of descriptors or a similar passing trouble: retry shortly.
            auto timer = std::make_shared<asio::steady_timer>(state->acceptContext, std::chrono::milliseconds(20));
            timer->async_wait([state, timer](error_code) {
                if (state->acceptor.is_open()) acceptNext(state);
            });
            return;
        }
        startConnection(state, context, std::move(socket));
        acceptNext(state);
    });
}

}  // namespace

Server::Server(Handler handler, ServerOptions options) : state_(std::make_shared<detail::ServerState>()) {
    state_->handler = std::move(handler);
    state_->options = options;
}

Server::~Server() {
    bool needDrain;
    {
        std::lock_guard lock(state_->mu);
        needDrain = !state_->shutDown;
    }
    if (needDrain) Shutdown(std::chrono::milliseconds(0));
    error_code ignored;
    state_->acceptor.close(ignored);
}

Status Server::Listen(const std::string& host, int port) {
    std::string where = "listen tcp " + host + ":" + std::to_string(port);
    error_code ec;
    asio::ip::address addr = asio::ip::make_address(host, ec);
    if (ec) return Error(where + ": " + ec.message(), ec.value());
    tcp::endpoint endpoint(addr, static_cast<unsigned short>(port));
    tcp::acceptor& acceptor = state_->acceptor;
    auto fail = [&](const char* step) {
        error_code ignored;
        acceptor.close(ignored);
        return Error(where + ": " + step + ": " + ec.message(), ec.value());
    };
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return fail("socket");
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) return fail("setsockopt");
    acceptor.bind(endpoint, ec);
    if (ec) return fail("bind");
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen");
    state_->port = acceptor.local_endpoint(ec).port();
    return OkStatus();
}

int Server::port() const { return state_->port; }

Status Server::Serve() {
    if (!state_->acceptor.is_open()) return Error("serve: the server is not listening");
    if (state_->draining.load()) return OkStatus();
    acceptNext(state_);
    state_->acceptContext.run();
    if (state_->draining.load()) return OkStatus();
    return Error("serve: accept loop ended");
}

void Server::Shutdown(std::chrono::milliseconds grace) {
    auto state = state_;
    Clock::time_point deadline = Clock::now() + grace;
    {
        std::lock_guard lock(state->mu);
        state->draining.store(true);
        state->shutDown = true;
        for (const auto& [id, conn] : state->conns) {
            if (conn.idle) detail::ServerState::cut(conn);
        }
    }
    // A raw pointer: the task runs only inside Serve, while the server lives,
    // and must not keep the state alive from within its own context.
    asio::post(state->acceptContext, [raw = state.get()] {
        error_code ignored;
        raw->acceptor.close(ignored);
    });
    std::unique_lock lock(state->mu);
    state->drained.wait_until(lock, deadline, [&] { return state->conns.empty(); });
    for (const auto& [id, conn] : state->conns) detail::ServerState::cut(conn);
    // Handlers of cut connections see their next write fail; give them a
    // moment to return before the caller tears down what they use.
    state->drained.wait_for(lock, kAfterCut, [&] { return state->conns.empty(); });
}

}  // namespace mavlet::http
