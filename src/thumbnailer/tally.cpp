/*
 * Sorts error codes into the reasons a user is told, and puts the counts of those reasons into one
 * line of text. UnmadeBy chooses the slot in which a failed item counts, and Message walks the
 * slots in the order of the enum.
 */
#include "thumbnailer/tally.h"

#include "mediatool/ffmpeg_run.h"
#include "platform/text.h"

namespace mavlet::thumbnailer {

namespace {

// The wording for a count of one and for larger counts. A new Unmade value needs its entry at the
// same position in the table below, or the counts get the wrong words.
struct Phrase {
    const char* one;
    const char* many;
};

// Indexed by Unmade.
constexpr std::array<Phrase, kUnmadeKinds> kPhrases = {{
    {"source could not be read", "sources could not be read"},
    {"on an offline media root", "on an offline media root"},
    {"trashed or not in the library", "trashed or not in the library"},
    {"not a video", "not videos"},
    {"failed for another reason", "failed for other reasons"},
    {"not reached before the stop", "not reached before the stop"},
}};

}  // namespace

Unmade UnmadeBy(const Error& error) {
    switch (error.code) {
        case kUnreadable:
        case mediatool::kNoOutput:  // ffmpeg read the source and found nothing to make
            return Unmade::Unreadable;
        case kRootOffline:
            return Unmade::Offline;
        case kNotLive:
            return Unmade::NotLive;
        case kNotAVideo:
            return Unmade::NotAVideo;
        default:
            return Unmade::Failed;
    }
}

int64_t Tally::notMadeCount() const {
    int64_t n = 0;
    for (int64_t count : unmade) n += count;
    return n;
}

std::string Tally::Message() const {
    if (complete()) return "";
    // With 7 made, 3 unreadable and 2 stopped, the text is "5 of 12 not made: 3 sources could not
    // be read, 2 not reached before the stop".
    std::string text =
        strprintf("%lld of %lld not made:", static_cast<long long>(notMadeCount()), static_cast<long long>(due()));
    const char* separator = " ";
    for (size_t i = 0; i < kUnmadeKinds; ++i) {
        if (unmade[i] == 0) continue;
        text += strprintf("%s%lld %s", separator, static_cast<long long>(unmade[i]),
                          unmade[i] == 1 ? kPhrases[i].one : kPhrases[i].many);
        separator = ", ";
    }
    return text;
}

}  // namespace mavlet::thumbnailer
