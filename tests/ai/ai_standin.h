// The inference-server stand-in (tests/ai/ai_server.py) on a free loopback
// port for one test, with its control file; stopped at the end of the scope.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/standin.h"
#include "support/testsupport.h"

namespace mavlet::test {

namespace detail {
// Comes first among the bases, so the control file's folder exists before the
// script starts.
struct ControlFolder {
    TempDir controlDir;
};
}  // namespace detail

class AIStandIn : private detail::ControlFolder, public StandInServer {
public:
    // `initial`: the control file's content before the first request.
    explicit AIStandIn(const nlohmann::json& initial = nlohmann::json::object())
        : StandInServer("tests/ai/ai_server.py",
                        {"--control", writeControl(controlDir.file("control.json"), initial)}) {}
    AIStandIn(nlohmann::json::initializer_list_t initial) : AIStandIn(nlohmann::json(initial)) {}

    // Replaces the control file; read again by every request.
    void control(const nlohmann::json& value) { writeControl(controlDir.file("control.json"), value); }

private:
    static std::string writeControl(const std::string& path, const nlohmann::json& value) {
        std::ofstream(path) << value.dump();
        return path;
    }
};

// A loopback port that nothing listens on (bound, then released).
inline int UnusedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace mavlet::test
