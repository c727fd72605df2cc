/*
 * Prepares a private folder with binary, configuration, browser stub and home, then spawns the
 * binary there and follows its life. launch() spawns, start() also waits for readiness, and both
 * can be repeated on the same folder once the earlier run has ended. The output goes to files in
 * that folder, from which readiness, token and browser calls are read back. pid_ and exitStatus_
 * carry the state: a positive pid_ with a negative exitStatus_ means a child that has not been
 * reaped, and running() is what reaps it during normal use.
 */
#include "support/server_process.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/loopback.h"
#include "support/wait.h"

extern char** environ;

namespace mavlet::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool canConnect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

int freePort() { return loopback::FreePort(); }

PortBlocker::PortBlocker(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // After a failed bind or listen fd_ is -1, so ok() reports false and the destructor has
    // nothing to close. Connections are never accepted; listening is enough to occupy the port.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

PortBlocker::~PortBlocker() {
    if (fd_ >= 0) ::close(fd_);
}

ServerProcess::ServerProcess(const std::string& configJSON, const std::string& binary) {
    const nlohmann::json config = nlohmann::json::parse(configJSON);
    port_ = freePort();
    // A free inference port too: a test never meets a stranger's server there.
    // Ollama and the model downloads point at unused loopback ports, so a
    // start never reaches the internet (the automatic download fails at once).
    const std::string unused = "http://127.0.0.1:";
    config_ = nlohmann::json{{"port", port_},
                             {"timeouts", {{"auto_shutdown_idle", 3600}, {"shutdown_grace", 5}}},
                             {"concurrency", {{"inference_port", freePort()}}},
                             {"ollama_url", unused + std::to_string(freePort())},
                             {"ai", {{"model_download_base", unused + std::to_string(freePort())}}},
                             {"vlc_path", "/bin/true"}};
    // A merge patch goes key by key into nested objects: {"timeouts": {"shutdown_grace": 1}} keeps
    // auto_shutdown_idle at 3600. A null value removes the default key.
    config_.merge_patch(config);
    // The test may have chosen its own port; port_ has to follow it, because start() probes port_.
    if (config_.contains("port") && config_["port"].is_number_integer()) port_ = config_["port"].get<int>();

    fs::copy_file(binary.empty() ? BinaryDir() + "/bin/mavlet" : binary, dir_.path() + "/mavlet");
    writeFile(dir_.path() + "/config.json", config_.dump(2));
    // $0 is the stub's own path, so the log lands one level above stub/, where browserCalls()
    // reads it. Each call appends one line.
    writeFile(dir_.path() + "/stub/xdg-open", "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/../browser.log\"\n");
    fs::permissions(dir_.path() + "/stub/xdg-open", fs::perms::owner_all);
    fs::create_directories(homeDir());
}

ServerProcess::~ServerProcess() {
    // A child already reaped is left alone, since the system may have given its process id to
    // another process. The waitpid after the kill keeps a zombie from staying behind.
    if (pid_ > 0 && exitStatus_ < 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool ServerProcess::launch(const std::vector<std::string>& args) {
    // running() also reaps a child that has ended, which is what makes a second launch possible
    // without waitExit().
    if (running()) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_.path() + "/stdout.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Both logs are truncated at each launch, so start() and token() do not pick up lines of an
    // earlier run in the same folder.
    posix_spawn_file_actions_addopen(&fa, 2, (dir_.path() + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string workDir = workDir_.empty() ? dir_.path() : workDir_;
    // The paths of the logs and of the binary start with the test folder's absolute path, so
    // changing the directory does not affect them.
    posix_spawn_file_actions_addchdir_np(&fa, workDir.c_str());

    std::vector<std::string> argv;
    // prlimit sets the limit on itself and then executes the binary in place.
    if (openFileLimit_ > 0) argv = {"/usr/bin/prlimit", "--nofile=" + std::to_string(openFileLimit_), "--"};
    argv.push_back(dir_.path() + "/mavlet");
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // The pointers refer to the strings' own buffers: argv must be complete before this loop and
    // stay unchanged until the spawn. The same holds for env and cenv below.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        // Both are added again below with the test's values; keeping the inherited entries would
        // leave two of each in the environment.
        if (entry.substr(0, 5) == "PATH=" || entry.substr(0, 5) == "HOME=") continue;
        // An inherited "LANG=C" is dropped when extraEnv_ has the key "LANG", even with an empty
        // value. As the next loop skips empty values, that variable ends up unset.
        if (extraEnv_.count(std::string(entry.substr(0, entry.find('='))))) continue;
        env.emplace_back(entry);
    }
    for (const auto& [name, value] : extraEnv_) {
        if (!value.empty()) env.push_back(name + "=" + value);
    }
    // Its own home: the key file a server keeps there never touches the
    // real user's, and each test's server starts without one.
    env.push_back("HOME=" + homeDir());
    const char* path = ::getenv("PATH");
    // The stub folder comes first, so a lookup of xdg-open finds the stub before a real one.
    env.push_back("PATH=" + dir_.path() + "/stub:" + (path ? path : "/usr/bin:/bin"));
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    exitStatus_ = -1;  // a restart of the same folder: the new process has not ended
    int rc = posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;  // nothing runs that could be signalled or reaped
    return rc == 0;
}

bool ServerProcess::start(std::chrono::milliseconds timeout) {
    if (!launch()) return false;
    bool ready = false;
    // The condition ends the wait for readiness and for an early exit alike, so `ready` tells the
    // two apart; a timeout leaves `decided` false.
    const bool decided = waitUntil(
        [&] {
            if (!running()) return true;  // ended before it was ready
            // The printed line and an accepted connection are both required, as either one alone
            // does not show that the other has happened.
            ready = stderrText().find("Access: ") != std::string::npos && canConnect(port_);
            return ready;
        },
        timeout);
    return decided && ready;
}

void ServerProcess::signal(int sig) {
    if (pid_ > 0 && exitStatus_ < 0) ::kill(pid_, sig);
}

bool ServerProcess::running() {
    if (pid_ <= 0 || exitStatus_ >= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        // An exit with code 3 gives 3, an end by SIGKILL (9) gives 137. Both are non-negative,
        // which marks the child as reaped and stops later signals and waits on its id.
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

int ServerProcess::waitExit(std::chrono::milliseconds timeout) {
    // The polling calls running(), which sets exitStatus_ when the child ends. A timeout leaves
    // the process running.
    if (!waitUntil([&] { return !running(); }, timeout)) return -1;
    return exitStatus_;
}

std::string ServerProcess::stdoutText() const { return readFile(dir_.path() + "/stdout.log"); }
std::string ServerProcess::stderrText() const { return readFile(dir_.path() + "/stderr.log"); }
std::string ServerProcess::browserCalls() const { return readFile(dir_.path() + "/browser.log"); }

size_t ServerProcess::statusKiB(const std::string& field) const {
    if (pid_ <= 0) return 0;
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    const std::string prefix = field + ":";
    for (std::string line; std::getline(status, line);) {
        // For "VmRSS:    1234 kB" the number parser skips the blanks and stops before "kB", giving
        // 1234. The colon in the prefix keeps a field from matching a longer name.
        if (line.rfind(prefix, 0) == 0) return std::strtoull(line.c_str() + prefix.size(), nullptr, 10);
    }
    return 0;
}

std::string ServerProcess::token() const {
    const std::string err = stderrText();
    // The last URL printed counts. 7 is the length of "?token=", and at most 64 characters after
    // it are taken, fewer if the text ends sooner.
    auto pos = err.rfind("?token=");
    if (pos == std::string::npos) return "";
    return err.substr(pos + 7, 64);
}

}  // namespace mavlet::test
