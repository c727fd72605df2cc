// The server's peak memory for one large metadata import: the real binary
// in a fresh folder of its own for each body, one POST /api/import, then the
// peak resident size of its process (VmHWM) beside the body's size:
//   flat: one "tags" array of small rows, about 60 MB;
//   deep: objects nested in one another ({"a":{"a":...), about 36 MB.
//
//   import_memory_bench [server binary (the built one)] [flat MB (60)] [deep MB (36)]
//
// Target: the peak at most 4 times the body above the idle server's. The
// program only reports.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "server_run.h"
#include "support/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string flatBody(size_t bytes) {
    std::string body = R"({"version":1,"tags":[)";
    for (int id = 1; body.size() < bytes; ++id) {
        if (id > 1) body += ',';
        body += R"({"id":)" + std::to_string(id) + R"(,"name":"tag )" + std::to_string(id) + R"(","color":"#123456"})";
    }
    return body + "]}";
}

std::string deepBody(size_t bytes) {
    const size_t levels = bytes / 6;  // {"a": and }
    std::string body;
    body.reserve(levels * 6 + 1);
    for (size_t i = 0; i < levels; ++i) body += "{\"a\":";
    body += '1';
    body.append(levels, '}');
    return body;
}

// The peak resident size of a process in MiB, from /proc; -1 when unknown.
double peakMiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    }
    return -1;
}

// The reply's status line and the first bytes of its body, or "" on failure.
std::string post(const mavlet::bench::ServerRun& server, const std::string& target, const std::string& body) {
    const int fd = mavlet::loopback::Connect(server.port());
    if (fd < 0) return "";
    const std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                             server.token() +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n";
    std::string reply;
    bool sent = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
    for (size_t at = 0; sent && at < body.size();) {
        const ssize_t n = ::send(fd, body.data() + at, body.size() - at, MSG_NOSIGNAL);
        sent = n > 0;
        if (sent) at += static_cast<size_t>(n);
    }
    char buf[4096];
    for (ssize_t got; (got = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(got));
    ::close(fd);
    const size_t line = reply.find("\r\n");
    const size_t bodyAt = reply.find("\r\n\r\n");
    if (line == std::string::npos || bodyAt == std::string::npos) return "";
    return reply.substr(9, line - 9) + ": " + reply.substr(bodyAt + 4, 60);
}

bool measure(const std::string& base, const std::string& binary, const char* what, const std::string& body) {
    const std::string dir = base + "/" + what;
    std::filesystem::create_directories(dir);
    mavlet::bench::ServerRun server(dir, binary);
    if (const std::string why = server.start(); !why.empty()) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return false;
    }
    const double idle = peakMiB(server.pid());
    const auto start = Clock::now();
    std::string reply = post(server, "/api/import", body);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double peak = peakMiB(server.pid());
    while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.pop_back();
    const double bodyMiB = static_cast<double>(body.size()) / (1024.0 * 1024.0);
    std::printf("%s body %.1f MiB (%zu bytes): %s in %.2f s\n", what, bodyMiB, body.size(), reply.c_str(), seconds);
    std::printf("  peak RSS %.0f MiB (idle %.0f MiB, +%.0f MiB = %.2fx the body; target at most 4x)\n", peak, idle,
                peak - idle, (peak - idle) / bodyMiB);
    server.stop();
    std::filesystem::remove_all(dir);
    return !reply.empty();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string binary = argc > 1 ? argv[1] : MAVLET_SERVER_BINARY;
    const double flatMB = argc > 2 ? std::atof(argv[2]) : 60;
    const double deepMB = argc > 3 ? std::atof(argv[3]) : 36;
    std::string tmpl = (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : std::string("/tmp")) +
                       "/mavlet-import-memory-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    std::printf("server %s\n", binary.c_str());
    bool ok = measure(tmpl, binary, "flat", flatBody(static_cast<size_t>(flatMB * 1e6)));
    ok = measure(tmpl, binary, "deep", deepBody(static_cast<size_t>(deepMB * 1e6))) && ok;
    std::filesystem::remove_all(tmpl);
    return ok ? 0 : 1;
}
