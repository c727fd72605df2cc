// The jobs that ask the vision language model about a thumbnail: a one-line
// caption added to the notes, and descriptive tags. The model's answers are
// untrusted text: stored as given, never interpreted beyond the tag list.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <nlohmann/json.hpp>

#include "ai/jobs.h"
#include "applog/applog.h"
#include "db/writer.h"
#include "library/names.h"
#include "platform/text.h"
#include "platform/text_fold.h"

namespace mavlet::ai {
namespace {

// The length of the white space (Unicode White_Space) at the front of text.
size_t leadingSpace(std::string_view text) {
    // Offsets are int32_t because the ICU macros work with that type; they count bytes, not
    // characters.
    int32_t i = 0;
    const auto len = static_cast<int32_t>(text.size());
    while (i < len) {
        // The macro moves its index past the character it reads, so it works on a copy. i follows
        // only once the character has proved to be white space.
        int32_t next = i;
        UChar32 c;
        U8_NEXT(text.data(), next, len, c);
        // ICU reports an ill-formed sequence as a negative value. Such bytes count as text and end
        // the scan, so trimming does not remove them.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        i = next;
    }
    return static_cast<size_t>(i);
}

// Where the white space at the end of text begins.
size_t trailingSpaceStart(std::string_view text) {
    auto i = static_cast<int32_t>(text.size());
    while (i > 0) {
        int32_t prev = i;
        UChar32 c;
        // Steps back over one whole code point, with 0 as the lower limit, so a multi-byte space
        // such as U+3000 is removed as a unit.
        U8_PREV(text.data(), 0, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        i = prev;
    }
    return static_cast<size_t>(i);
}

std::string trimUnicode(std::string_view text) {
    const size_t start = leadingSpace(text);
    // Text made of white space only ends here. For two spaces the start is 2, while the scan from
    // the end would give 0, and the length below would wrap around.
    if (start == text.size()) return "";
    const size_t end = trailingSpaceStart(text);
    return std::string(text.substr(start, end - start));
}

// The thumbnail's bare file name; empty when the item has none.
Result<std::string> thumbnailOf(db::Database& database, int64_t mediaId) {
    // Two levels keep two cases apart: the outer one stays unset when no row was found, which is
    // an error, and the inner one is empty when thumb_path is NULL, which becomes an empty name.
    std::optional<std::optional<std::string>> thumb;
    Status st = database.Query(
        "SELECT thumb_path FROM media WHERE id = ?",
        [&](const db::Row& r) {
            thumb = r.optText(0);
            return false;
        },
        mediaId);
    if (!st) return st.error();
    if (!thumb) return noRowError();
    return thumb->value_or("");
}

}  // namespace

const char* const kCaptionPrompt =
    "Describe this image in one sentence. Be specific about people, objects, setting, and mood. Answer in the same "
    "language as any visible text, otherwise in English.";

// The demand for a bare array matches parseTagArray, which can drop prose around the array but
// gives up on members that are not strings.
const char* const kAutoTagPrompt =
    "Analyze this image carefully and suggest 5 to 10 highly relevant descriptive tags.\n"
    "\n"
    "Rules:\n"
    "- Return ONLY a JSON array of tag strings, nothing else\n"
    "- Tags must be specific and accurate and match what the image actually shows\n"
    "- Cover objects, people, setting, activity, mood, colors and time of day\n"
    "- For adult content include the tags \"nsfw\", \"adult\" and \"explicit\"\n"
    "- If children are shown include the tag \"children\" or \"kids\"\n"
    "- Use lower case, single words or short phrases\n"
    "- Leave out generic tags that would fit any image\n"
    "\n"
    "Example: [\"beach\", \"sunset\", \"dog\", \"running\", \"summer\", \"ocean\"]";

// One normal form serves both the tag names from the vision model and the language key looked up
// in langToCountryCodes.
std::string normaliseTagText(const std::string& text) { return trimUnicode(platform::lowerUnicode(text)); }

// Models often wrap the array in prose, so only the part between the outermost brackets is parsed:
// 'Tags: ["dog", "sea"] done' gives dog and sea. An answer with two separate arrays, '["a"] or
// ["b"]', is cut as one piece, does not parse and gives nothing.
std::vector<std::string> parseTagArray(const std::string& answer) {
    const size_t open = answer.find('[');
    const size_t close = answer.rfind(']');
    if (open == std::string::npos || close == std::string::npos || close < open) return {};
    // With exceptions switched off, a parse error yields a discarded value. That is not an array,
    // so the next check covers it as well.
    auto doc = nlohmann::json::parse(answer.substr(open, close - open + 1), nullptr, false);
    if (!doc.is_array()) return {};
    std::vector<std::string> out;
    for (const auto& item : doc) {
        // One member of another kind makes the whole answer unusable.
        if (!item.is_string()) return {};
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Asks for the model first, then for the thumbnail, then sends the picture. An item without a
// thumbnail and a blank answer both end in success with the notes unchanged.
Status AIWorker::runCaptionGenerate(const JobContext& /*ctx*/, int64_t mediaId) {
    const VisionHealth health = c_.ollama->HealthCheck();
    // A server that answers but offers no model is as useless to the job as no server, so both
    // report the same missing peer.
    if (!health.Available || health.BestModel.empty()) return peerMissing(kOllamaMissing);
    auto thumb = thumbnailOf(*db_, mediaId);
    if (!thumb) return thumb.error();
    if (thumb->empty()) return OkStatus();

    auto answer = c_.ollama->AnalyzeImage(health.BestModel, cfg_->ThumbDir() + "/" + *thumb, kCaptionPrompt);
    if (!answer) return Error("ollama caption error: " + answer.error().message);
    const std::string caption = trimUnicode(*answer);
    if (caption.empty()) return OkStatus();
    // Existing notes are kept: "Trip" becomes "Trip", an empty line and "AI: " with the caption,
    // while empty notes receive the caption alone. Doing this within one statement avoids reading
    // the notes first and overwriting a change made in between.
    auto stored = db_->Writer().Exec(
        "UPDATE media SET notes = CASE\n"
        "WHEN notes IS NULL OR notes = '' THEN ?\n"
        "ELSE notes || char(10) || char(10) || 'AI: ' || ?\n"
        "END WHERE id = ?",
        caption, caption, mediaId);
    if (!stored) {
        return Error(strprintf("failed to store caption for media %lld: %s", static_cast<long long>(mediaId),
                               stored.error().message.c_str()));
    }
    LOGF("Caption generated for media %lld: %s", static_cast<long long>(mediaId), caption.c_str());
    return OkStatus();
}

// Follows the path of the caption job up to the answer, then turns each usable text into a tag.
// Here a failed thumbnail lookup ends in success, just like an absent thumbnail.
Status AIWorker::runAutoTag(int64_t mediaId) {
    const VisionHealth health = c_.ollama->HealthCheck();
    if (!health.Available || health.BestModel.empty()) return peerMissing(kOllamaMissing);
    auto thumb = thumbnailOf(*db_, mediaId);
    if (!thumb || thumb->empty()) return OkStatus();

    auto answer = c_.ollama->AnalyzeImage(health.BestModel, cfg_->ThumbDir() + "/" + *thumb, kAutoTagPrompt);
    if (!answer) return answer.error();
    const std::vector<std::string> texts = parseTagArray(*answer);
    // The answer holds no scores, so its tags share one configured confidence.
    const double confidence = cfg_->AI.OllamaTag();
    for (const auto& raw : texts) {
        const std::string name = normaliseTagText(raw);
        // The limit counts bytes of UTF-8 after normalising: 26 times "ü" is 52 bytes and is
        // skipped.
        if (name.empty() || name.size() > 50) continue;
        // Unicode lower case on both sides: SQLite's LOWER leaves "Ü" alone.
        auto tag =
            library::FindOrCreateTag(*db_, name, library::NameMatch::UnicodeCaseInsensitive, std::string("#90a4ae"));
        // A tag that can't be found or created is passed over, and the remaining ones still get
        // their turn.
        if (!tag) continue;
        assignTagOrPennant(mediaId, *tag, "ollama", confidence);
    }
    if (!texts.empty()) {
        LOGF("Auto-tag: %d tags suggested for media %lld", static_cast<int>(texts.size()),
             static_cast<long long>(mediaId));
    }
    return OkStatus();
}

}  // namespace mavlet::ai
