// What a run of the thumbnailer did with the items due: how many it made, and
// why it did not make the others, in words the user reads.
#pragma once

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/result.h"

namespace mavlet::thumbnailer {

// Codes of the errors by which the thumbnailer says why an item was not made.
// No live item of that id (trashed, or not in the library).
constexpr int kNotLive = ENOENT;
// The item's media root is not there (an unplugged drive, a file server that
// is down): nothing is made from its file, and nothing made from it goes.
constexpr int kRootOffline = ENOMEDIUM;
// The item's file is missing, or ffmpeg cannot make anything of it (a code
// no database error carries).
constexpr int kUnreadable = EBADMSG;
// A preview clip or sheet asked of an item that is no video.
constexpr int kNotAVideo = EMEDIUMTYPE;

// Why an item due was not made, in the order the message names them.
enum class Unmade { Unreadable, Offline, NotLive, NotAVideo, Failed, Stopped };
inline constexpr size_t kUnmadeKinds = 6;

// The reason an error of the thumbnailer stands for; one it gives no code of
// its own (a write, the database) counts as Failed.
Unmade UnmadeBy(const Error& error);

struct Tally {
    int64_t made = 0;
    std::array<int64_t, kUnmadeKinds> unmade{};

    void notMade(Unmade why, int64_t count = 1) { unmade[static_cast<size_t>(why)] += count; }
    // Counts the outcome of one item.
    void add(const Status& outcome) {
        if (outcome) {
            ++made;
        } else {
            notMade(UnmadeBy(outcome.error()));
        }
    }
    int64_t of(Unmade why) const { return unmade[static_cast<size_t>(why)]; }
    int64_t notMadeCount() const;
    int64_t due() const { return made + notMadeCount(); }
    bool complete() const { return notMadeCount() == 0; }
    // "2 of 5 not made: 1 source could not be read, 1 on an offline media
    // root"; empty when every item due was made.
    std::string Message() const;
};

}  // namespace mavlet::thumbnailer
