/*
 * Opens media in external programs and tracks at most one child process per Player. A start kills
 * the tracked child, waits until its thread has reaped it, launches the new command and gives that
 * child a detached thread of its own. Player and threads meet in Slot, whose mutex guards the
 * current child; startMu_ is taken before that mutex.
 */
#include "vlc/vlc.h"

#include <cerrno>
#include <sys/wait.h>
#include <thread>

#include "platform/desktop.h"
#include "platform/process.h"
#include "platform/text.h"

namespace mavlet::vlc {

// One started player. Its process is only touched under Slot::mu: the
// tracking thread waits for the exit without reaping (WNOWAIT), so the
// process id stays valid for a kill until the reap under the lock.
struct Tracked {
    std::unique_ptr<platform::ChildProcess> child;
    // Set under Slot::mu after the reap. It is the condition stopCurrent waits for, so a spurious
    // wake-up does not count as the end.
    bool done = false;
    std::condition_variable ended;
};

struct Player::Slot {
    std::mutex mu;
    std::shared_ptr<Tracked> current;
};

namespace {

// A signal that interrupts the wait restarts it; any other error ends the loop, and track goes on
// to Wait().
void waitForExitWithoutReaping(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
}

void track(std::shared_ptr<Player::Slot> slot, std::shared_ptr<Tracked> tracked) {
    waitForExitWithoutReaping(tracked->child->pid());
    // Reaping and clearing share one hold of the lock, so CurrentPid and Kill do not meet an id
    // that the system may already have given to another process.
    std::lock_guard lock(slot->mu);
    tracked->child->Wait();  // reaps at once: the process has ended
    if (slot->current == tracked) slot->current.reset();
    tracked->done = true;
    tracked->ended.notify_all();
}

std::string lastPathElement(const std::string& path) {
    // Directories are dropped so that they cannot decide the start option: "/opt/vlc/bin/mpv" is
    // judged as "mpv".
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Builds the command in its own copy of args: {"-f"} becomes {"mpv", "-f", "a.mkv"}.
Opener playerOpener(const std::string& playerPath, std::vector<std::string> args, const std::string& mediaPath) {
    args.insert(args.begin(), playerPath);
    args.push_back(mediaPath);
    return {std::move(args), "video player", "player_path"};
}

}  // namespace

Opener OpenerFor(bool photo, const std::string& mediaPath, const std::string& imageViewerPath,
                 const std::string& playerPath, const std::vector<std::string>& playerArgs) {
    if (!photo) return playerOpener(playerPath, playerArgs, mediaPath);
    if (!imageViewerPath.empty()) return {{imageViewerPath, mediaPath}, "image viewer", "image_viewer_path"};
    // The setting is named here too, so that a missing desktop opener leads to the advice to set
    // image_viewer_path.
    return {platform::DefaultOpenCommand(mediaPath), "image viewer", "image_viewer_path"};
}

Opener PlayerAt(const std::string& playerPath, const std::string& mediaPath, const std::vector<std::string>& extraArgs,
                double startSeconds) {
    std::vector<std::string> args = extraArgs;
    args.push_back(StartOption(playerPath, startSeconds));
    return playerOpener(playerPath, std::move(args), mediaPath);
}

std::optional<std::string> MissingProgram(const Opener& opener, const Error& startError) {
    // ENOENT arrives here because start() copies the cause's code into its own error. The check
    // for an empty argv protects the argv[0] below.
    if (startError.code != ENOENT || opener.argv.empty()) return std::nullopt;
    return opener.role + " not found: " + opener.argv[0] + " \xE2\x80\x94 install it or set " + opener.setting;
}

Player::Player() : slot_(std::make_shared<Slot>()) {}

Status Player::Play(const std::string& playerPath, const std::string& mediaPath,
                    const std::vector<std::string>& extraArgs) {
    return Open(playerOpener(playerPath, extraArgs, mediaPath));
}

Status Player::PlayAt(const std::string& playerPath, const std::string& mediaPath,
                      const std::vector<std::string>& extraArgs, double startSeconds) {
    return Open(PlayerAt(playerPath, mediaPath, extraArgs, startSeconds));
}

Status Player::Open(const Opener& opener) { return start(opener.argv); }

pid_t Player::CurrentPid() const {
    std::lock_guard lock(slot_->mu);
    return slot_->current ? slot_->current->child->pid() : -1;
}

Status Player::start(std::vector<std::string> argv) {
    // Held for the whole start, because stopCurrent gives up the slot's lock while it waits and
    // another start could otherwise slip in.
    std::lock_guard starting(startMu_);
    std::unique_lock lock(slot_->mu);
    stopCurrent(lock);

    platform::ProcessOptions opts;
    opts.argv = std::move(argv);
    opts.stdoutMode = platform::Output::Discard;
    opts.stderrMode = platform::Output::Discard;
    auto child = platform::ChildProcess::Start(opts);
    // The previous player is already gone at this point, so a failed start leaves the slot empty.
    if (!child) return Error("player start error: " + child.error().message, child.error().code);

    // The child is set before the thread exists and the pointer is not replaced later, which lets
    // track read the pid without the lock.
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
    // The local shared_ptr keeps the condition variable alive after track has cleared the slot.
    // The loop then reads the slot again and ends when it is empty, which is also the case when no
    // player was running.
    while (auto tracked = slot_->current) {
        tracked->child->Kill();
        tracked->ended.wait(lock, [&] { return tracked->done; });
    }
}

std::string StartOption(const std::string& playerPath, double startSeconds) {
    const std::string program = lastPathElement(playerPath);
    // The search is case-sensitive and "vlc" wins when a name contains both. For mpv, 83.46
    // seconds gives "--start=83.5".
    if (program.find("vlc") != std::string::npos) return strprintf("--start-time=%.1f", startSeconds);
    if (program.find("mpv") != std::string::npos) return strprintf("--start=%.1f", startSeconds);
    return strprintf("--start-time=%.1f", startSeconds);
}

Player& Default() {
    // A local static is initialised once even when several threads make the first call together.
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

Status Open(const Opener& opener) { return Default().Open(opener); }

}  // namespace mavlet::vlc
