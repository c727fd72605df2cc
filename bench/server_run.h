// The real server for the benches: a copy of the built binary in a folder of
// its own with its own config.json (a free loopback port, a high idle limit,
// the peers' addresses on unused loopback ports), its own HOME and a stub
// xdg-open first on PATH. Stopped when destroyed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/loopback.h"

extern char** environ;

namespace mavlet::bench {

// A fresh folder /tmp/<prefix>_XXXXXX, removed with all it holds when
// destroyed; path() is empty when it could not be made.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix) {
        std::string tmpl = "/tmp/" + prefix + "_XXXXXX";
        if (::mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class ServerRun {
public:
    // `extraConfig` is merged into the config.json written (media_paths...).
    ServerRun(const std::string& dir, const std::string& binary, const nlohmann::json& extraConfig = nullptr)
        : dir_(dir), port_(loopback::FreePort()) {
        const std::string unused = "http://127.0.0.1:";
        nlohmann::json config = {{"port", port_},
                                 {"timeouts", {{"auto_shutdown_idle", 3600}, {"shutdown_grace", 5}}},
                                 {"concurrency", {{"inference_port", loopback::FreePort()}}},
                                 {"ollama_url", unused + std::to_string(loopback::FreePort())},
                                 {"ai", {{"model_download_base", unused + std::to_string(loopback::FreePort())}}},
                                 {"vlc_path", "/bin/true"}};
        if (extraConfig.is_object()) config.update(extraConfig);
        std::filesystem::create_directories(dir_ + "/stub");
        std::filesystem::create_directories(dir_ + "/home");
        std::filesystem::copy_file(binary, dir_ + "/mavlet");
        std::ofstream(dir_ + "/config.json") << config.dump(2);
        std::ofstream(dir_ + "/stub/xdg-open") << "#!/bin/sh\nexit 0\n";
        std::filesystem::permissions(dir_ + "/stub/xdg-open", std::filesystem::perms::owner_all);
    }
    ~ServerRun() { stop(); }
    ServerRun(const ServerRun&) = delete;
    ServerRun& operator=(const ServerRun&) = delete;

    // Starts the binary and waits (bounded) until it printed its access URL
    // and accepts a connection; "" on success, else what went wrong.
    // `extraEnv` ("NAME=value") is added to the server's environment.
    std::string start(const std::vector<std::string>& extraEnv = {}) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, (dir_ + "/stdout.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, logPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
        std::string exe = dir_ + "/mavlet";
        char* argv[] = {exe.data(), nullptr};
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string_view entry(*e);
            if (entry.substr(0, 5) != "PATH=" && entry.substr(0, 5) != "HOME=") env.emplace_back(entry);
        }
        const char* path = std::getenv("PATH");
        env.push_back("PATH=" + dir_ + "/stub:" + (path ? path : "/usr/bin:/bin"));
        env.push_back("HOME=" + dir_ + "/home");
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::vector<char*> cenv;
        for (auto& e : env) cenv.push_back(e.data());
        cenv.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, cenv.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) return "cannot start " + exe;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string err = logText();
            const size_t at = err.rfind("?token=");
            if (at != std::string::npos && err.size() >= at + 7 + 64) {
                if (const int fd = loopback::Connect(port_); fd >= 0) {
                    ::close(fd);
                    token_ = err.substr(at + 7, 64);
                    return "";
                }
            }
            if (!running())
                return "the server ended at start: " + err.substr(err.size() > 2000 ? err.size() - 2000 : 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "the server did not answer within 60 s";
    }

    // Waits (bounded) until the log, from byte `from` on, holds one of the
    // texts; false on timeout or once the server ended.
    bool waitForLog(const std::vector<std::string>& anyOf, std::chrono::milliseconds limit, size_t from = 0) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string err = logText();
            for (const auto& text : anyOf) {
                if (err.find(text, from) != std::string::npos) return true;
            }
            if (!running()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 200 && ::waitpid(pid_, nullptr, WNOHANG) != pid_; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

    std::string logText() const {
        std::ifstream in(logPath(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    int port() const { return port_; }
    // The server's process id (-1 before the start and after the stop).
    pid_t pid() const { return pid_; }
    // A size line of /proc/PID/status ("VmRSS", "RssAnon", "VmHWM") in kB;
    // -1 when the server is not running or the line is missing.
    long statusKB(const std::string& field) const {
        if (pid_ <= 0) return -1;
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(in, line);) {
            if (line.compare(0, field.size() + 1, field + ":") == 0) return std::atol(line.c_str() + field.size() + 1);
        }
        return -1;
    }
    // The API token from the printed access URL ("" before the start).
    const std::string& token() const { return token_; }

private:
    bool running() {
        if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
        return pid_ > 0;
    }
    std::string logPath() const { return dir_ + "/stderr.log"; }

    std::string dir_;
    int port_;
    pid_t pid_ = -1;
    std::string token_;
};

}  // namespace mavlet::bench
