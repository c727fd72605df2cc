#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/middleware.h"
#include "http/transport.h"

namespace mavlet::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr std::chrono::seconds kAfterCut{1};
// Descriptors kept free for the database, logs, child processes and files
// being served, whatever the connection cap says.
constexpr std::size_t kReservedDescriptors = 128;
// Connections over the cap that are being answered 503 at the same time.
constexpr std::size_t kMaxRefusing = 32;
// Pause before accepting again after accept failed (out of descriptors...).
constexpr std::chrono::milliseconds kAcceptRetry{50};

struct detail::ServerState {
    Handler handler;
    ServerOptions options;
    asio::io_context acceptContext;
    tcp::acceptor acceptor{acceptContext};
    int port = 0;
    int wakeFd = -1;  // an eventfd that ends the accept loop's wait

    // Idle: kept alive after a reply, waiting for the next request;
    // Unproven: new, or the head of its next request is arriving; Busy: its
    // head is complete and it is being served. Only busy connections are
    // safe from being cut to make room.
    enum class Phase { Idle, Unproven, Busy };
    struct Conn {
        int fd;
        Phase phase;
        bool closing;  // cut to make room; its thread is on the way out
        // Since when it is idle, or unproven: the accept, or the first byte
        // of a later request.
        Clock::time_point since;
    };
    std::mutex mu;
    std::condition_variable drained;
    std::map<uint64_t, Conn> conns;
    std::size_t live = 0;      // conns not closing
    std::size_t refusing = 0;  // connections being answered 503
    uint64_t nextId = 0;
    std::atomic<bool> draining{false};
    bool shutDown = false;

    // Called with `mu` held: cuts the connection so that any blocked read or
    // write on it returns. The fd stays open until its own thread closes it.
    static void cut(const Conn& c) { ::shutdown(c.fd, SHUT_RDWR); }
};

using Phase = detail::ServerState::Phase;

namespace {

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

std::string peerText(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
    char host[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in4->sin_port));
}

// A fault of the request's own bytes, as opposed to a connection that ended
// or went silent.
bool isProtocolError(error_code ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Waits until fd is ready for `events` or the deadline passes.
error_code waitReady(int fd, short events, Clock::time_point deadline) {
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return asio::error::timed_out;
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 60 * 1000)));
        if (n > 0) return {};
        if (n < 0 && errno != EINTR) return error_code(errno, boost::system::system_category());
    }
}

// The connection's socket as a synchronous stream for the parser: each read
// waits at most until the deadline of the current step.
class DeadlineSocket {
public:
    explicit DeadlineSocket(int fd) : fd_(fd) {}
    void setDeadline(Clock::time_point deadline) { deadline_ = deadline; }

    template <typename Buffers>
    std::size_t read_some(const Buffers& buffers, error_code& ec) {
        ec = {};
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            asio::mutable_buffer b = *it;
            if (b.size() == 0) continue;
            while (true) {
                ssize_t n = ::recv(fd_, b.data(), b.size(), MSG_DONTWAIT);
                if (n > 0) return static_cast<std::size_t>(n);
                if (n == 0) {
                    ec = asio::error::eof;
                    return 0;
                }
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    ec = error_code(errno, boost::system::system_category());
                    return 0;
                }
                if ((ec = waitReady(fd_, POLLIN, deadline_))) return 0;
            }
        }
        return 0;
    }

    template <typename Buffers>
    std::size_t read_some(const Buffers& buffers) {
        error_code ec;
        std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    // Writes all of `pieces` before the deadline.
    error_code writeAll(std::vector<iovec> pieces, Clock::time_point deadline) {
        std::size_t first = 0;
        while (first < pieces.size()) {
            msghdr msg{};
            msg.msg_iov = pieces.data() + first;
            msg.msg_iovlen = std::min<std::size_t>(pieces.size() - first, IOV_MAX);
            ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) return error_code(errno, boost::system::system_category());
                if (error_code ec = waitReady(fd_, POLLOUT, deadline)) return ec;
                continue;
            }
            auto sent = static_cast<std::size_t>(n);
            while (first < pieces.size() && sent >= pieces[first].iov_len) sent -= pieces[first++].iov_len;
            if (sent > 0) {
                pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + sent;
                pieces[first].iov_len -= sent;
            }
        }
        return {};
    }

private:
    int fd_;
    Clock::time_point deadline_;
};

using Parser = bhttp::request_parser<bhttp::string_body>;

class Connection final : public detail::Transport {
public:
    Connection(std::shared_ptr<detail::ServerState> state, int fd, uint64_t id, Clock::time_point accepted)
        : state_(std::move(state)), fd_(fd), socket_(fd), id_(id), accepted_(accepted) {}

    // Serves requests until the connection ends. Nothing thrown below may
    // leave this thread: it would end the process.
    void run() {
        try {
            serveAll();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "http: connection failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "http: connection failed\n");
        }
        {
            std::lock_guard lock(state_->mu);
            auto found = state_->conns.find(id_);
            if (found != state_->conns.end()) {
                if (!found->second.closing) --state_->live;
                state_->conns.erase(found);
            }
            state_->drained.notify_all();
        }
        closeGently();
        if (state_->options.onConnectionClosed) state_->options.onConnectionClosed();
    }

    // Answers 503 at once and closes: the connection is over the cap.
    void refuse() {
        try {
            replyError(503, "server busy", true);
        } catch (...) {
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
        std::vector<iovec> buffers;
        for (std::string_view p : pieces) {
            if (!p.empty()) buffers.push_back({const_cast<char*>(p.data()), p.size()});
        }
        if (buffers.empty()) return true;
        error_code ec = socket_.writeAll(std::move(buffers), deadline);
        if (ec) abort();
        return !ec;
    }

    bool peerClosed() override {
        if (closed_) return true;
        pollfd p{fd_, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

    void abort() override {
        closed_ = true;
        ::shutdown(fd_, SHUT_RDWR);
    }

    bool draining() override { return state_->draining.load(); }

    bool bodyUnread() override { return bodyUnread_; }

private:
    void serveAll() {
        const ServerOptions& opts = state_->options;
        bool first = true;
        while (true) {
            // The first request's head must be complete within the head
            // time-out from the accept on; a later request may take the idle
            // time-out for its first byte, and its head time runs from there.
            Clock::time_point wait = first ? headDeadline(accepted_) : Clock::now() + opts.idleTimeout;
            if (!waitForRequest(wait)) break;
            if (!first && !setPhase(Phase::Unproven)) break;
            if (!serveOne(first ? accepted_ : Clock::now()) || !setPhase(Phase::Idle)) break;
            first = false;
        }
    }

    Clock::time_point headDeadline(Clock::time_point start) const {
        const ServerOptions& opts = state_->options;
        return start + std::min(opts.headTimeout, opts.readTimeout);
    }

    // Closing with unread request bytes pending would reset the connection
    // and could destroy a reply the client has not read yet (a 413 while it
    // still uploads), so the sending side is closed first and what is left
    // is read and dropped for a short while.
    void closeGently() {
        ::shutdown(fd_, SHUT_WR);
        Clock::time_point until = Clock::now() + std::chrono::milliseconds(500);
        std::array<char, 16 * 1024> sink;
        for (size_t dropped = 0; dropped < 1024 * 1024;) {
            if (waitReady(fd_, POLLIN, until)) break;
            ssize_t n = ::recv(fd_, sink.data(), sink.size(), MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n <= 0) break;
            dropped += static_cast<size_t>(n);
        }
        ::close(fd_);
    }

    bool waitForRequest(Clock::time_point deadline) {
        if (buffer_.size() > 0) return true;  // a pipelined request is already here
        return !waitReady(fd_, POLLIN, deadline);
    }

    // Registers the connection's phase. Refuses when the server is draining
    // or the connection was cut to make room.
    bool setPhase(Phase phase) {
        std::lock_guard lock(state_->mu);
        if (state_->draining.load()) return false;
        auto found = state_->conns.find(id_);
        if (found == state_->conns.end() || found->second.closing) return false;
        found->second.phase = phase;
        found->second.since = Clock::now();
        return true;
    }

    // Reads the request head into the parser. Header fields the parser
    // cannot hold (one name or value near 64 KiB) throw from inside it; they
    // count as too large like any oversized header block.
    error_code readHead(Parser& parser, Clock::time_point deadline) {
        socket_.setDeadline(deadline);
        error_code ec;
        try {
            bhttp::read_header(socket_, buffer_, parser, ec);
        } catch (const std::length_error&) {
            ec = bhttp::error::header_limit;
        }
        return ec;
    }

    // Reads the body of the request whose head is in `parser`, at most
    // `limit` bytes (and never more than the server takes at all). A body
    // announced larger is refused before a byte of it is read.
    BodyRead readBody(Parser& parser, Clock::time_point deadline, std::size_t limit, std::string& out) {
        if (!parser.is_done()) {
            limit = std::min(limit, state_->options.maxBodyBytes);
            if (auto length = parser.content_length(); length && *length > limit) return BodyRead::TooLarge;
            parser.body_limit(limit);
            if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                if (socket_.writeAll({{const_cast<char*>(kContinue.data()), kContinue.size()}}, deadline)) {
                    return BodyRead::Lost;
                }
            }
            socket_.setDeadline(deadline);
            error_code ec;
            try {
                bhttp::read(socket_, buffer_, parser, ec);
            } catch (const std::length_error&) {
                ec = bhttp::error::bad_chunk;
            }
            if (ec == bhttp::error::body_limit) return BodyRead::TooLarge;
            if (ec) return isProtocolError(ec) ? BodyRead::Malformed : BodyRead::Lost;
        }
        bodyUnread_ = false;
        out = std::move(parser.get().body());
        return BodyRead::Done;
    }

    // Reads, serves and answers one request that began arriving at `start`;
    // true when the connection may carry another one.
    bool serveOne(Clock::time_point start) {
        Parser parser;
        parser.header_limit(static_cast<std::uint32_t>(state_->options.maxHeaderBytes));
        parser.body_limit(state_->options.maxBodyBytes);
        replyStarted_ = false;

        if (error_code ec = readHead(parser, headDeadline(start))) return failRead(ec, parser.get().version());
        auto& msg = parser.get();
        bool http11 = msg.version() >= 11;
        // Without chunked as the last coding the body has no known end: what
        // follows must not be taken for the next request.
        if (msg.count(bhttp::field::transfer_encoding) > 0 && !parser.chunked()) {
            replyError(400, "400 Bad Request", http11);
            return false;
        }
        // Two Host fields leave open which host was meant: the Host check
        // would read one while another reader of the request took the other.
        if (msg.count(bhttp::field::host) > 1) {
            replyError(400, "400 Bad Request", http11);
            return false;
        }
        if (!setPhase(Phase::Busy)) return false;

        auto made = Request::make(std::string(msg.method_string()), std::string(msg.target()));
        if (!made) {
            replyError(400, "400 Bad Request", http11);
            return false;
        }
        Request& req = *made;
        req.setProtocol(http11 ? "HTTP/1.1" : "HTTP/1.0");
        for (const auto& field : msg) req.headers().add(view(field.name_string()), view(field.value()));
        req.setRemoteAddr(peerText(fd_));
        bodyUnread_ = !parser.is_done();
        req.setBodySource([this, &parser, deadline = start + state_->options.readTimeout](
                              std::size_t limit, std::string& out) { return readBody(parser, deadline, limit, out); });

        ResponseWriter w(*this, req.method() == "HEAD", http11, parser.keep_alive() && !draining());
        callHandler(req, w);
        detail::ResponseControl::finish(w);
        return !bodyUnread_ && detail::ResponseControl::reusable(w);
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
            w.error(500, R"({"error":"internal server error"})");
        }
    }

    bool failRead(error_code ec, unsigned version) {
        bool http11 = version >= 11;
        if (ec == bhttp::error::header_limit) {
            replyError(431, "431 Request Header Fields Too Large", http11);
        } else if (ec == bhttp::error::body_limit) {
            replyError(413, "request body too large", http11);
        } else if (isProtocolError(ec)) {
            replyError(400, "400 Bad Request", http11);
        }
        return false;
    }

    // Replies the server makes before any handler ran carry the same
    // security headers as every other reply, and close the connection.
    void replyError(int status, std::string_view text, bool http11) {
        replyStarted_ = false;
        ResponseWriter w(*this, false, http11, false);
        setSecurityHeaders(w.headers());
        w.error(status, text);
    }

    std::shared_ptr<detail::ServerState> state_;
    int fd_;
    DeadlineSocket socket_;
    beast::flat_buffer buffer_;
    uint64_t id_;
    Clock::time_point accepted_;
    Clock::time_point replyDeadline_;
    bool replyStarted_ = false;
    bool closed_ = false;
    bool bodyUnread_ = false;
};

// Connections allowed at once: the configured cap, within the open-file limit.
std::size_t connectionCap(const ServerOptions& options) {
    std::size_t cap = std::max<std::size_t>(options.maxConnections, 1);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        auto usable = static_cast<std::size_t>(limit.rlim_cur);
        usable = usable > 2 * kReservedDescriptors ? usable - kReservedDescriptors : usable / 2;
        cap = std::min(cap, std::max<std::size_t>(usable, 1));
    }
    return cap;
}

bool startThread(std::function<void()> body) {
    try {
        // Detached: the server counts its connections and its Shutdown waits
        // for them (cutting the late ones) before the caller goes on.
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "http: cannot start a connection thread: %s\n", e.what());
        return false;
    }
}

// The connection that makes room for a new one: the one idle the longest,
// else the unproven one that came the longest ago (silent, or a head that
// trickles in). Connections that have not sent a whole head cost nothing to
// close, so a flood of idle, silent or slow ones cannot lock out the
// browser, whose fresh requests are the youngest. end() when every
// connection is being served.
auto roomFrom(std::map<uint64_t, detail::ServerState::Conn>& conns) {
    auto best = conns.end();
    auto order = [](const detail::ServerState::Conn& c) { return std::pair(c.phase != Phase::Idle, c.since); };
    for (auto it = conns.begin(); it != conns.end(); ++it) {
        const auto& c = it->second;
        if (c.closing || c.phase == Phase::Busy) continue;
        if (best == conns.end() || order(c) < order(best->second)) best = it;
    }
    return best;
}

// Takes over an accepted socket: served, answered 503 when the server is
// full of busy connections, or closed when even that is too much.
void admit(const std::shared_ptr<detail::ServerState>& state, int fd, std::size_t cap) {
    Clock::time_point accepted = Clock::now();
    std::unique_lock lock(state->mu);
    if (state->draining.load()) {
        lock.unlock();
        ::close(fd);
        return;
    }
    if (state->live >= cap) {
        auto oldest = roomFrom(state->conns);
        if (oldest == state->conns.end()) {
            if (state->refusing >= kMaxRefusing) {
                lock.unlock();
                ::close(fd);
                return;
            }
            ++state->refusing;
            lock.unlock();
            auto conn = std::make_shared<Connection>(state, fd, 0, accepted);
            auto done = [state] {
                std::lock_guard l(state->mu);
                --state->refusing;
            };
            if (!startThread([conn, done] {
                    conn->refuse();
                    done();
                })) {
                done();
                ::close(fd);
            }
            return;
        }
        oldest->second.closing = true;
        --state->live;
        detail::ServerState::cut(oldest->second);
    }
    uint64_t id = state->nextId++;
    state->conns[id] = {fd, Phase::Unproven, false, accepted};
    ++state->live;
    lock.unlock();
    auto conn = std::make_shared<Connection>(state, fd, id, accepted);
    if (!startThread([conn] { conn->run(); })) {
        std::lock_guard l(state->mu);
        state->conns.erase(id);
        --state->live;
        state->drained.notify_all();
        ::close(fd);
    }
}

// Sleeps for `pause` unless the wake descriptor fires; false when it did.
bool pauseUnlessWoken(int wakeFd, std::chrono::milliseconds pause) {
    pollfd p{wakeFd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(pause.count())) == 0;
}

}  // namespace

Server::Server(Handler handler, ServerOptions options) : state_(std::make_shared<detail::ServerState>()) {
    state_->handler = std::move(handler);
    state_->options = options;
    state_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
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
    if (state_->wakeFd >= 0) ::close(state_->wakeFd);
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
    acceptor.non_blocking(true, ec);
    if (ec) return fail("non-blocking");
    state_->port = acceptor.local_endpoint(ec).port();
    return OkStatus();
}

int Server::port() const { return state_->port; }

Status Server::Serve() {
    auto state = state_;
    if (!state->acceptor.is_open()) return Error("serve: the server is not listening");
    if (state->wakeFd < 0) return Error("serve: no wake-up descriptor");
    const int listenFd = state->acceptor.native_handle();
    const std::size_t cap = connectionCap(state->options);
    bool reportedFailure = false;
    while (!state->draining.load()) {
        std::array<pollfd, 2> waits{{{listenFd, POLLIN, 0}, {state->wakeFd, POLLIN, 0}}};
        if (::poll(waits.data(), waits.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return Error(std::string("serve: poll: ") + std::strerror(errno), errno);
        }
        if (waits[1].revents != 0 || state->draining.load()) break;
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED) continue;
            // Out of descriptors or memory, or a passing network fault: the
            // connection waits in the backlog and accept is tried again.
            if (!reportedFailure) std::fprintf(stderr, "http: accept: %s (retrying)\n", std::strerror(err));
            reportedFailure = true;
            if (!pauseUnlessWoken(state->wakeFd, kAcceptRetry)) break;
            continue;
        }
        reportedFailure = false;
        admit(state, fd, cap);
    }
    error_code ignored;
    state->acceptor.close(ignored);
    return OkStatus();
}

void Server::Shutdown(std::chrono::milliseconds grace) {
    auto state = state_;
    Clock::time_point deadline = Clock::now() + grace;
    {
        std::lock_guard lock(state->mu);
        state->draining.store(true);
        state->shutDown = true;
        for (const auto& [id, conn] : state->conns) {
            if (conn.phase != Phase::Busy) detail::ServerState::cut(conn);
        }
    }
    if (state->wakeFd >= 0) {
        uint64_t one = 1;
        (void)!::write(state->wakeFd, &one, sizeof one);  // a full counter has woken the loop already
    }
    std::unique_lock lock(state->mu);
    state->drained.wait_until(lock, deadline, [&] { return state->conns.empty(); });
    for (const auto& [id, conn] : state->conns) detail::ServerState::cut(conn);
    // Handlers of cut connections see their next write fail; give them a
    // moment to return before the caller tears down what they use.
    state->drained.wait_for(lock, kAfterCut, [&] { return state->conns.empty(); });
}

}  // namespace mavlet::http
