// Starts a stand-in peer (a Python script under tests/ speaking a peer's exact
// protocol) for one test and stops it at the end of the scope. The script
// takes "--port 0 --log FILE" and prints "PORT <n>" once it listens.
#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/testsupport.h"

namespace mavlet::test {

class StandInServer {
public:
    // script: path relative to the source tree, e.g. "tests/ollama/ollama_server.py".
    StandInServer(const std::string& script, const std::vector<std::string>& extraArgs) {
        platform::ProcessOptions opts;
        opts.argv = {pythonProgram(), mavlet::test::SourceDir() + "/" + script, "--port", "0", "--log", logPath()};
        opts.argv.insert(opts.argv.end(), extraArgs.begin(), extraArgs.end());
        opts.stdoutMode = platform::Output::Pipe;
        opts.stderrMode = platform::Output::Inherit;
        auto child = platform::ChildProcess::Start(opts);
        if (!child) throw std::runtime_error("start stand-in server: " + child.error().message);
        child_ = std::move(*child);
        port_ = readPort();
    }

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string logPath() const { return dir_.file("requests.jsonl"); }

    // Every request received so far, in order (one JSON object per line of the log).
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(logPath());
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        }
        return out;
    }

private:
    // The system interpreter starts faster than a version-manager shim; the
    // scripts need nothing beyond the standard library.
    static std::string pythonProgram() {
        return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    }

    int readPort() {
        std::string line;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (line.find('\n') == std::string::npos) {
            if (std::chrono::steady_clock::now() > until) throw std::runtime_error("stand-in server did not start");
            pollfd p{child_->stdoutFd(), POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buf[64];
            ssize_t n = ::read(child_->stdoutFd(), buf, sizeof buf);
            if (n <= 0) throw std::runtime_error("stand-in server exited");
            line.append(buf, static_cast<size_t>(n));
        }
        if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("stand-in server said: " + line);
        return std::stoi(line.substr(5));
    }

    TempDir dir_;
    std::unique_ptr<platform::ChildProcess> child_;
    int port_ = 0;
};

}  // namespace mavlet::test
