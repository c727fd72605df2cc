// The external player: opens a media file in the configured video player (or
// a photo in the image viewer, by default the desktop's own program for it)
// and keeps track of the one player process the system started last, so that
// opening the next file first closes the previous player. A player still
// open when the system shuts down stays open.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/result.h"

namespace mavlet::vlc {

// How a media item opens outside the browser.
struct Opener {
    std::vector<std::string> argv;  // the program first, the media path last
    std::string role;               // "video player" or "image viewer", as the user calls it
    std::string setting;            // the configuration key that names another program
};

// A video opens in the player with its extra arguments. A photo opens in the
// image viewer when one is set (without extra arguments), else with the
// desktop's default program for it (platform::DefaultOpenCommand).
Opener OpenerFor(bool photo, const std::string& mediaPath, const std::string& imageViewerPath,
                 const std::string& playerPath, const std::vector<std::string>& playerArgs);

// The video player's opener for a start at a position (PlayAt's command).
Opener PlayerAt(const std::string& playerPath, const std::string& mediaPath, const std::vector<std::string>& extraArgs,
                double startSeconds);

// For a start that failed because its program does not exist, the user's
// words naming it: "<role> not found: <program> — install it or set
// <setting>"; nullopt for any other failure.
std::optional<std::string> MissingProgram(const Opener& opener, const Error& startError);

class Player {
public:
    Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Closes the player started before (killed and reaped), then starts
    // playerPath with extraArgs followed by mediaPath, without waiting for it.
    // A bare program name is looked up on the search path. The error reads
    // "player start error: <cause>".
    Status Play(const std::string& playerPath, const std::string& mediaPath, const std::vector<std::string>& extraArgs);
    // The same with the player's start option for startSeconds placed between
    // the extra arguments and the media path.
    Status PlayAt(const std::string& playerPath, const std::string& mediaPath,
                  const std::vector<std::string>& extraArgs, double startSeconds);
    // Closes the player started before, then starts the opener's command.
    Status Open(const Opener& opener);

    // Process id of the tracked player, -1 when none runs.
    pid_t CurrentPid() const;

    struct Slot;  // the tracked process; defined by the implementation

private:
    Status start(std::vector<std::string> argv);
    void stopCurrent(std::unique_lock<std::mutex>& lock);

    // Serialises whole starts, so that two requests never both replace the
    // same player and leave one untracked.
    std::mutex startMu_;
    // Shared with the tracking threads, which may outlive a start.
    std::shared_ptr<Slot> slot_;
};

// The start option a player understands for a position: "--start=%.1f" for a
// program whose file name contains "mpv", else "--start-time=%.1f" (VLC and
// any other player).
std::string StartOption(const std::string& playerPath, double startSeconds);

// The process-wide player (never destroyed, so an open player survives the
// end of the process).
Player& Default();

// Play and PlayAt of the process-wide player.
Status Play(const std::string& playerPath, const std::string& mediaPath, const std::vector<std::string>& extraArgs);
Status PlayAt(const std::string& playerPath, const std::string& mediaPath, const std::vector<std::string>& extraArgs,
              double startSeconds);
Status Open(const Opener& opener);

}  // namespace mavlet::vlc
