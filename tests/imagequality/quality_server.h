// Starts the stand-in image-quality server (quality_server.py) for a test and
// stops it at the end of the scope.
#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <netinet/in.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/standin.h"
#include "support/testsupport.h"

namespace mavlet::test {

class QualityServer : public StandInServer {
public:
    // extraArgs are the script's options (--score, --status, ...).
    explicit QualityServer(const std::vector<std::string>& extraArgs = {})
        : StandInServer("tests/imagequality/quality_server.py", extraArgs) {}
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
