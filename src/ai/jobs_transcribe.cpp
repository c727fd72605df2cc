// The transcription job: the transcript with its timed segments, the SubRip
// file beside the video and the country flags of the spoken language.
#include <algorithm>
#include <cerrno>

#include "ai/jobs.h"
#include "applog/applog.h"
#include "db/writer.h"
#include "pathutil/pathutil.h"
#include "platform/files.h"
#include "platform/text.h"

namespace mavlet::ai {
namespace {

// Stands in for the model name when the result carries none, so the model_version column gets a
// non-empty text either way.
const char* const kDefaultModelVersion = "whisper-small";

// What is needed to rebuild an earlier subtitle file: runTranscribe loads one before it stores the
// new transcript, and writeSubtitleFile renders its segments to compare them with the file on
// disk.
struct StoredTranscript {
    int64_t id = 0;
    std::vector<TranscriptSegment> segments;
};

// The newest transcript of the item with its segments in stored order.
std::optional<StoredTranscript> newestTranscript(db::Database& database, int64_t mediaId) {
    auto id = database.QueryInt("SELECT id FROM transcripts WHERE media_id = ? ORDER BY id DESC LIMIT 1", mediaId);
    // The outer optional is empty when the query failed, the inner one when the item has no
    // transcript. Both come back as "no previous transcript", which makes writeSubtitleFile keep a
    // file that already exists.
    if (!id || !id->has_value()) return std::nullopt;
    StoredTranscript out{**id, {}};
    Status st = database.Query(
        "SELECT start_seconds, end_seconds, text FROM transcript_segments WHERE transcript_id = ? ORDER BY id",
        [&](const db::Row& r) {
            // The confidence is not read back, because renderSRT uses only the two times and the
            // text.
            TranscriptSegment s;
            s.StartSeconds = r.real(0);
            s.EndSeconds = r.real(1);
            s.Text = r.text(2);
            out.segments.push_back(std::move(s));
        },
        out.id);
    // A partly read list would render a different text than the one once written, so it is dropped
    // as a whole.
    if (!st) return std::nullopt;
    return out;
}

// Header and segments together: a header without all its segments would
// count as a finished transcript for good.
Result<int64_t> storeTranscript(db::Database& database, int64_t mediaId, const TranscriptResult& result) {
    const std::string model = result.Model.empty() ? kDefaultModelVersion : result.Model;
    // Declared outside the lambda and captured by reference, so the id of the header row is still
    // there to return after the transaction has ended.
    int64_t transcriptId = 0;
    Status st = database.Writer().WriteTx([&](db::Connection& conn) -> Status {
        auto header = conn.Exec("INSERT INTO transcripts (media_id, language, model_version) VALUES (?, ?, ?)", mediaId,
                                result.Language, model);
        if (!header) return header.error();
        transcriptId = header->lastInsertId;
        // Rows go in by segment order, and newestTranscript reads them back by ascending id. That
        // order decides the cue numbers, so changing it would make the rendered text differ from
        // the file written earlier.
        for (const auto& seg : result.Segments) {
            auto row = conn.Exec(
                "INSERT INTO transcript_segments (transcript_id, start_seconds, end_seconds, text, confidence) "
                "VALUES (?, ?, ?, ?, ?)",
                transcriptId, seg.StartSeconds, seg.EndSeconds, seg.Text, static_cast<double>(seg.Confidence));
            if (!row) {
                LOGF("Whisper: failed to insert segment for transcript %lld: %s", static_cast<long long>(transcriptId),
                     row.error().message.c_str());
                // Leaving with an error on the first failed row keeps the transaction from
                // reporting success with segments missing.
                return row.error().wrap(
                    strprintf("store segment of transcript %lld", static_cast<long long>(transcriptId)));
            }
        }
        return OkStatus();
    });
    if (!st) return st.error();
    return transcriptId;
}

// Writes the subtitle file through a temporary beside it. An existing file is
// replaced only when it holds exactly what this system wrote for the item's
// previous transcript; any other file is the user's and stays.
void writeSubtitleFile(const std::string& path, const std::string& text,
                       const std::optional<StoredTranscript>& previous) {
    const bool exists = platform::PathExists(path);
    if (exists) {
        auto current = platform::ReadFile(path);
        // The comparison is byte for byte. A file that can't be read, an item without an earlier
        // transcript and a single edited character all give false, and the file stays.
        const bool ours = current && previous && *current == renderSRT(previous->segments);
        if (!ours) {
            LOGF("Whisper: kept existing subtitle file %s", path.c_str());
            return;
        }
    }
    // The temporary lies in the same directory, so the rename below stays within one file system
    // and readers never meet a half-written subtitle file.
    const std::string tmp = platform::TempNameBeside(path, ".srt");
    if (Status st = platform::WriteFileAtomic(tmp, text, 0644); !st) {
        LOGF("Whisper: subtitle file %s not written: %s", path.c_str(), st.error().message.c_str());
        (void)platform::RemoveFile(tmp);  // most likely never made
        return;
    }
    // The check at the top may be out of date by now. If no file was there then, the rename must
    // not replace one that has appeared since; it fails with EEXIST instead, which is logged as a
    // kept file.
    Status renamed = exists ? platform::RenameReplace(tmp, path) : platform::RenameNoReplace(tmp, path);
    if (!renamed) {
        (void)platform::RemoveFile(tmp);  // clean-up; the failed rename is what matters
        if (!exists && renamed.error().code == EEXIST) LOGF("Whisper: kept existing subtitle file %s", path.c_str());
        return;
    }
    LOGF("Whisper: exported %s", path.c_str());
}

// Formats the codes for the log line, for example "[DE AT CH]".
std::string countryList(const std::vector<std::string>& codes) { return "[" + joinStrings(codes, " ") + "]"; }

}  // namespace

// The table is built on the first call and shared by reference afterwards. Keys must be lower
// case, since suggestCountryFlagsByLanguage looks them up after normalising. The order within a
// list matters too: the code at index 0 gets the primary confidence, the others the secondary one.
const std::map<std::string, std::vector<std::string>>& langToCountryCodes() {
    static const std::map<std::string, std::vector<std::string>> table = {
        {"de", {"DE", "AT", "CH"}},
        {"en", {"GB", "US", "AU", "CA", "NZ", "IE"}},
        {"fr", {"FR", "BE", "CH", "CA"}},
        {"it", {"IT", "CH"}},
        {"es", {"ES", "MX", "AR", "CO", "CL", "PE"}},
        {"pt", {"PT", "BR"}},
        {"nl", {"NL", "BE"}},
        {"pl", {"PL"}},
        {"cs", {"CZ"}},
        {"sk", {"SK"}},
        {"hu", {"HU"}},
        {"ro", {"RO", "MD"}},
        {"bg", {"BG"}},
        {"hr", {"HR"}},
        {"sr", {"RS"}},
        {"sl", {"SI"}},
        {"bs", {"BA"}},
        {"mk", {"MK"}},
        {"sq", {"AL"}},
        {"el", {"GR", "CY"}},
        {"tr", {"TR"}},
        {"ru", {"RU", "BY", "KZ"}},
        {"uk", {"UA"}},
        {"be", {"BY"}},
        {"da", {"DK"}},
        {"sv", {"SE"}},
        {"no", {"NO"}},
        {"fi", {"FI"}},
        {"et", {"EE"}},
        {"lv", {"LV"}},
        {"lt", {"LT"}},
        {"ja", {"JP"}},
        {"zh", {"CN", "TW"}},
        {"ko", {"KR"}},
        {"ar", {"SA", "AE", "EG", "MA", "DZ", "TN", "IQ", "JO", "LB", "SY"}},
        {"hi", {"IN"}},
        {"bn", {"BD", "IN"}},
        {"ta", {"IN", "LK"}},
        {"th", {"TH"}},
        {"vi", {"VN"}},
        {"id", {"ID"}},
        {"ms", {"MY"}},
        {"tl", {"PH"}},
        {"sw", {"KE", "TZ"}},
        {"am", {"ET"}},
        {"he", {"IL"}},
        {"fa", {"IR"}},
        {"ur", {"PK"}},
        {"ka", {"GE"}},
        {"hy", {"AM"}},
        {"az", {"AZ"}},
        {"kk", {"KZ"}},
        {"uz", {"UZ"}},
        {"mn", {"MN"}},
        {"km", {"KH"}},
        {"lo", {"LA"}},
        {"my", {"MM"}},
        {"ne", {"NP"}},
        {"si", {"LK"}},
    };
    return table;
}

std::string srtTime(double seconds) {
    const auto whole = static_cast<int64_t>(seconds);
    const int64_t hours = whole / 3600;
    const int64_t minutes = (whole % 3600) / 60;
    // Only full hours and minutes are subtracted, so the fraction survives; %06.3f then pads to
    // six characters, as in "01.500".
    const double rest = seconds - static_cast<double>(hours * 3600 + minutes * 60);
    std::string text =
        strprintf("%02lld:%02lld:%06.3f", static_cast<long long>(hours), static_cast<long long>(minutes), rest);
    // SubRip separates the milliseconds with a comma, while the format above prints a point.
    std::replace(text.begin(), text.end(), '.', ',');
    return text;
}

// Each cue is its number, its time line, its text and an empty line. The output also serves as the
// fingerprint of files written earlier: after a change of format, existing files no longer match
// their stored transcript and writeSubtitleFile treats them as the user's.
std::string renderSRT(const std::vector<TranscriptSegment>& segments) {
    std::string out;
    for (size_t i = 0; i < segments.size(); ++i) {
        out += std::to_string(i + 1) + "\n";
        out += srtTime(segments[i].StartSeconds) + " --> " + srtTime(segments[i].EndSeconds) + "\n";
        out += segments[i].Text + "\n\n";
    }
    return out;
}

std::string subtitlePathFor(const std::string& videoPath) {
    const size_t sep = videoPath.find_last_of("/\\");
    const size_t dot = videoPath.find_last_of('.');
    // A dot counts only after the last separator, since an earlier one belongs to a directory.
    // "/a/clip.mp4" gives "/a/clip.srt", but "/a.b/clip" has no extension and gives
    // "/a.b/clip.srt".
    const bool hasExt = dot != std::string::npos && (sep == std::string::npos || dot > sep);
    return (hasExt ? videoPath.substr(0, dot) : videoPath) + ".srt";
}

// Runs from the lookup of the path through transcription and storage to the two extras, subtitle
// file and flag suggestions. The transcript is what counts: once it is stored, trouble with either
// extra is at most logged and the job still succeeds.
Status AIWorker::runTranscribe(const JobContext& /*ctx*/, int64_t mediaId) {
    if (!c_.whisper->IsReady()) return peerMissing(kWhisperMissing);
    // The type condition makes an item that is not a video look like a missing row, so it ends
    // with noRowError.
    auto stored = db_->QueryText("SELECT path FROM media WHERE id = ? AND media_type = 'video'", mediaId);
    if (!stored) return stored.error();
    if (!stored->has_value()) return noRowError();
    auto videoPath = mediaFile(**stored);
    if (!videoPath) return videoPath.error();

    // The transcription runs before the write transaction is opened, so that transaction covers
    // only the inserts.
    auto result = c_.whisper->Transcribe(*videoPath, options_.ffmpeg, tmpDir());
    if (!result) return result.error();
    // Must come before storeTranscript. Afterwards the newest transcript would be the one just
    // made, and the file on disk would be compared with the wrong text.
    const auto previous = newestTranscript(*db_, mediaId);
    auto transcriptId = storeTranscript(*db_, mediaId, *result);
    if (!transcriptId) return transcriptId.error();
    LOGF("Whisper: %d segments stored for media %lld (lang=%s)", static_cast<int>(result->Segments.size()),
         static_cast<long long>(mediaId), result->Language.c_str());

    // The subtitle file sits beside the stored name, where the subtitle route
    // looks; one that leads out of the media roots is not written through.
    const auto& roots = cfg_->MediaPaths.get();
    const std::string beside = subtitlePathFor(pathutil::ToAbsolute(**stored, roots));
    // The subtitle may not exist yet, hence Missing::Allow. Writing goes to the resolved path, not
    // to the name it was derived from.
    if (auto subtitle = pathutil::RealPathUnderRoots(beside, roots, pathutil::Missing::Allow)) {
        writeSubtitleFile(*subtitle, renderSRT(result->Segments), previous);
    } else {
        LOGF("Whisper: subtitle file not written: %s", subtitle.error().message.c_str());
    }
    if (!result->Language.empty()) suggestCountryFlagsByLanguage(mediaId, result->Language);
    return OkStatus();
}

// Handles the countries of the language one by one; a missing tag or a failed insert affects that
// country only. A language without a table entry suggests nothing.
void AIWorker::suggestCountryFlagsByLanguage(int64_t mediaId, const std::string& language) {
    const std::string key = normaliseTagText(language);
    const auto& table = langToCountryCodes();
    auto entry = table.find(key);
    if (entry == table.end()) return;
    const auto& codes = entry->second;
    for (size_t i = 0; i < codes.size(); ++i) {
        // The pattern wants a space before the code at the end of the name: for "DE" a tag named
        // "X DE" matches, a tag named just "DE" does not. Only tags in groups of the category
        // 'Flaggen' are considered.
        auto tag = db_->QueryInt(
            "SELECT id FROM tags WHERE name LIKE '% ' || ? AND tag_group_id IN (SELECT id FROM tag_groups WHERE "
            "category_id IN (SELECT id FROM tag_categories WHERE name = 'Flaggen'))",
            codes[i]);
        if (!tag || !tag->has_value()) continue;
        const int64_t tagId = **tag;
        auto carried =
            db_->QueryInt("SELECT EXISTS(SELECT 1 FROM media_tags WHERE media_id = ? AND tag_id = ?)", mediaId, tagId);
        if (carried && carried->value_or(0) == 1) continue;
        // A suggestion that is pending or accepted is not made again.
        auto open = db_->QueryInt(
            "SELECT EXISTS(SELECT 1 FROM ai_tag_suggestions WHERE media_id = ? AND tag_id = ? AND status IN "
            "('pending','accepted'))",
            mediaId, tagId);
        if (open && open->value_or(0) == 1) continue;
        // The position in the table decides, not the first tag found: if the first country has no
        // tag, the second still gets the secondary confidence.
        const double confidence = i == 0 ? cfg_->AI.WhisperPrimary() : cfg_->AI.WhisperSecondary();
        auto suggested = db_->Writer().Exec(
            "INSERT OR IGNORE INTO ai_tag_suggestions (media_id, tag_id, confidence, source, status) "
            "VALUES (?, ?, ?, 'whisper_language', 'pending')",
            mediaId, tagId, confidence);
        if (!suggested) {
            LOGF("Whisper: flag suggestion for media %lld not stored: %s", static_cast<long long>(mediaId),
                 suggested.error().message.c_str());
        }
    }
    LOGF("Whisper: suggested country flags for media %lld (lang=%s, countries=%s)", static_cast<long long>(mediaId),
         key.c_str(), countryList(codes).c_str());
}

}  // namespace mavlet::ai
