// The real executable built without an update address: an update check
// sends nothing, neither to a release server nor through a proxy, and the
// network log stays without an update entry.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "http/http_client.h"
#include "support/server_process.h"

namespace mavlet::updater {
namespace {

using mavlet::test::ServerProcess;

// A listener on loopback that counts the connections made to it and closes
// each at once, so a client trying it fails fast.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                if (int c = ::accept(fd_, nullptr, nullptr); c >= 0) {
                    ++connections_;
                    ::close(c);
                }
            }
        });
    }
    ~Listener() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    int connections() const { return connections_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// Every outgoing request to another host goes to the listener while it lives;
// loopback peers are reached directly.
class ProxyEnvironment {
public:
    explicit ProxyEnvironment(int port) {
        const std::string proxy = "http://127.0.0.1:" + std::to_string(port);
        for (const char* name : kProxyNames) ::setenv(name, proxy.c_str(), 1);
        for (const char* name : {"no_proxy", "NO_PROXY"}) ::setenv(name, "127.0.0.1,localhost", 1);
    }
    ~ProxyEnvironment() {
        for (const char* name : kProxyNames) ::unsetenv(name);
        for (const char* name : {"no_proxy", "NO_PROXY"}) ::unsetenv(name);
    }

private:
    static constexpr const char* kProxyNames[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
};

nlohmann::json getJSON(const ServerProcess& srv, const std::string& target) {
    auto r = http::test::request(srv.port(), "GET", target, {"Authorization: Bearer " + srv.token()});
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    EXPECT_EQ(r->status, 200) << r->body;
    return nlohmann::json::parse(r->body, nullptr, false);
}

int updateEntries(const nlohmann::json& log) {
    int n = 0;
    for (const auto& e : log.value("entries", nlohmann::json::array())) n += e.value("purpose", "") == "update-check";
    return n;
}

TEST(UpdateWithoutSource, ACheckSendsNothing) {
    Listener proxy;
    ProxyEnvironment env(proxy.port());
    ServerProcess srv{"{}", UPDATE_UNSET_BINARY};
    ASSERT_TRUE(srv.start()) << srv.stderrText();
    for (int i = 0; i < 2; ++i) {
        const auto info = getJSON(srv, "/api/update/check");
        EXPECT_EQ(info, nlohmann::json::parse(R"({"available":false,"current_version":"2605.4","latest_version":"",
            "release_notes":"","download_url":"","signed":false,"error":"no update source configured"})"));
    }
    EXPECT_EQ(updateEntries(getJSON(srv, "/api/network-log")), 0);
    EXPECT_EQ(proxy.connections(), 0) << "no connection was attempted";
}

// The same set-up sees the attempt of a build that names an address, so the
// silence above is no blind spot of the test.
TEST(UpdateWithoutSource, ABuildWithAnAddressIsSeenReachingOut) {
    Listener proxy;
    ProxyEnvironment env(proxy.port());
    ServerProcess srv{"{}", UPDATE_OLD_BINARY};
    ASSERT_TRUE(srv.start()) << srv.stderrText();
    const auto info = getJSON(srv, "/api/update/check");
    EXPECT_EQ(info["error"], "update server not reachable");
    EXPECT_EQ(updateEntries(getJSON(srv, "/api/network-log")), 1);
    EXPECT_GE(proxy.connections(), 1);
}

}  // namespace
}  // namespace mavlet::updater
