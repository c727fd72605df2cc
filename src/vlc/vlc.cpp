#include "vlc/vlc.h"

#include <cerrno>
#include <sys/wait.h>
#include <thread>

#include "platform/process.h"
#include "platform/text.h"

namespace mavlet::vlc {

// One started player. Its process is only touched under Slot::mu: the
// tracking thread waits for the exit without reaping (WNOWAIT), so the
// process id stays valid for a kill until the reap under the lock.
struct Tracked {
    std::unique_ptr<platform::ChildProcess> child;
    bool done = false;
    std::condition_variable ended;
};

struct Player::Slot {
    std::mutex mu;
    std::shared_ptr<Tracked> current;
};

namespace {

void waitForExitWithoutReaping(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
}

void track(std::shared_ptr<Player::Slot> slot, std::shared_ptr<Tracked> tracked) {
    waitForExitWithoutReaping(tracked->child->pid());
    std::lock_guard lock(slot->mu);
    tracked->child->Wait();  // reaps at once: the process has ended
    if (slot->current == tracked) slot->current.reset();
    tracked->done = true;
    tracked->ended.notify_all();
}

std::string lastPathElement(const std::string& path) {
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

Player::Player() : slot_(std::make_shared<Slot>()) {}

Status Player::Play(const std::string& playerPath, const std::string& mediaPath,
                    const std::vector<std::string>& extraArgs) {
    std::vector<std::string> argv{playerPath};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    argv.push_back(mediaPath);
    return start(std::move(argv));
}

Status Player::PlayAt(const std::string& playerPath, const std::string& mediaPath,
                      const std::vector<std::string>& extraArgs, double startSeconds) {
    std::vector<std::string> argv{playerPath};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    argv.push_back(StartOption(playerPath, startSeconds));
    argv.push_back(mediaPath);
    return start(std::move(argv));
}

pid_t Player::CurrentPid() const {
    std::lock_guard lock(slot_->mu);
    return slot_->current ? slot_->current->child->pid() : -1;
}

Status Player::start(std::vector<std::string> argv) {
    std::lock_guard starting(startMu_);
    std::unique_lock lock(slot_->mu);
    stopCurrent(lock);

    platform::ProcessOptions opts;
    opts.argv = std::move(argv);
    opts.stdoutMode = platform::Output::Discard;
    opts.stderrMode = platform::Output::Discard;
    auto child = platform::ChildProcess::Start(opts);
    if (!child) return Error("player start error: " + child.error().message, child.error().code);

    auto tracked = std::make_shared<Tracked>();
    tracked->child = std::move(*child);
    slot_->current = tracked;
    // Detached: the child's reaper, which only waits for the player and
    // shares its slot (held by pointer) with the player object.
    std::thread(track, slot_, tracked).detach();
    return OkStatus();
}

// Kills the tracked player and waits until its tracking thread has reaped it;
// the lock is released while waiting so that thread can record the end.
void Player::stopCurrent(std::unique_lock<std::mutex>& lock) {
    while (auto tracked = slot_->current) {
        tracked->child->Kill();
        tracked->ended.wait(lock, [&] { return tracked->done; });
    }
}

std::string StartOption(const std::string& playerPath, double startSeconds) {
    const std::string program = lastPathElement(playerPath);
    if (program.find("vlc") != std::string::npos) return strprintf("--start-time=%.1f", startSeconds);
    if (program.find("mpv") != std::string::npos) return strprintf("--start=%.1f", startSeconds);
    return strprintf("--start-time=%.1f", startSeconds);
}

Player& Default() {
    static Player* player = new Player();  // deliberately never destroyed
    return *player;
}

Status Play(const std::string& playerPath, const std::string& mediaPath, const std::vector<std::string>& extraArgs) {
    return Default().Play(playerPath, mediaPath, extraArgs);
}

Status PlayAt(const std::string& playerPath, const std::string& mediaPath, const std::vector<std::string>& extraArgs,
              double startSeconds) {
    return Default().PlayAt(playerPath, mediaPath, extraArgs, startSeconds);
}

}  // namespace mavlet::vlc
