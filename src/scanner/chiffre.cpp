/*
 * Draws random codes that serve as file names and keeps the former name inside the file's own
 * metadata. A draw is checked against the database and, if a folder is given, the disk, and is
 * repeated on a clash. The marker makes a round trip: the writer puts prefix, name and extension
 * into the comment tag, and the reader probes that tag and strips both ends again. No state is
 * held here; connection and rewrite gate come from the caller.
 */
#include "scanner/chiffre.h"

#include <nlohmann/json.hpp>

#include "mediafile/rewrite.h"
#include "mediatool/mediatool.h"
#include "platform/files.h"
#include "platform/random.h"
#include "platform/text.h"

namespace mavlet::scanner {
namespace {

bool inAlphabet(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

// Either table blocks a code, so a registry entry without a media row still keeps its code from
// being drawn.
Result<bool> codeInUse(db::Connection& conn, const std::string& code) {
    auto used = conn.QueryInt(
        "SELECT EXISTS(SELECT 1 FROM media WHERE chiffre = ?) OR EXISTS(SELECT 1 FROM chiffre_registry WHERE chiffre = ?)",
        code, code);
    if (!used) return used.error();
    return used->value_or(0) != 0;
}

}  // namespace

// Judges the form alone: HOLIDAY1 passes, holiday1 does not. Whether a row owns the name needs a
// separate lookup.
bool IsChiffre(std::string_view name) {
    if (name.size() != kChiffreLength) return false;
    for (char c : name) {
        if (!inAlphabet(c)) return false;
    }
    return true;
}

std::string RandomChiffre() {
    std::string code(kChiffreLength, '0');
    for (char& c : code) c = kChiffreAlphabet[platform::RandomBelow(static_cast<uint32_t>(kChiffreAlphabet.size()))];
    return code;
}

// Nothing is reserved: the code must be stored in the same transaction, and a file may still take
// the name before the rename. A failed lookup ends the draw at once; only a clash uses up an
// attempt.
Result<std::string> DrawChiffre(db::Connection& conn, const std::string& folder, const std::string& ext) {
    for (int attempt = 0; attempt < kChiffreAttempts; ++attempt) {
        std::string code = RandomChiffre();
        auto used = codeInUse(conn, code);
        if (!used) return used.error();
        if (*used) continue;
        if (!folder.empty() && platform::PathExists(folder + "/" + code + ext)) continue;
        return code;
    }
    return Error(strprintf("could not generate unique chiffre after %d attempts", kChiffreAttempts));
}

std::string MarkerComment(const std::string& name, const std::string& ext) {
    return std::string(kMarkerPrefix) + name + ext;
}

namespace {

// The "comment" tag of the file's container, as ffprobe reports it; "" when
// the probe fails or there is none. Matroska keeps its tags in upper case
// ("COMMENT"), so the key is matched without case; an exact "comment" wins.
std::string containerComment(const std::string& path) {
    auto out =
        mediatool::RunFFprobe({"-v", "quiet", "-print_format", "json", "-show_format", path}, kMarkerProbeTimeout);
    if (!out) return "";
    // With exceptions off, malformed output gives a discarded value, which the object check below
    // turns into "".
    const nlohmann::json doc = nlohmann::json::parse(*out, nullptr, false);
    if (!doc.is_object() || !doc.contains("format") || !doc["format"].is_object()) return "";
    const nlohmann::json& format = doc["format"];
    if (!format.contains("tags") || !format["tags"].is_object()) return "";
    const nlohmann::json& tags = format["tags"];
    if (auto exact = tags.find("comment"); exact != tags.end() && exact->is_string()) return exact->get<std::string>();
    for (const auto& [key, value] : tags.items()) {
        if (toLower(key) == "comment" && value.is_string()) return value.get<std::string>();
    }
    return "";
}

}  // namespace

std::string NameFromMarkerComment(std::string_view comment, std::string_view ext) {
    if (!startsWith(comment, kMarkerPrefix)) return "";
    std::string_view rest = comment.substr(kMarkerPrefix.size());
    // "VELKO_ORIGINAL:IMG_1.mp4" gives IMG_1 for ".mp4", but IMG_1.mp4 for ".mkv".
    if (!ext.empty() && endsWith(rest, ext)) rest.remove_suffix(ext.size());
    return std::string(rest);
}

std::string ReadOriginalNameMarker(const std::string& path, std::string_view ext) {
    return NameFromMarkerComment(containerComment(path), ext);
}

Status WriteOriginalNameMarker(mediafile::RewriteGate& gate, const std::string& path, const std::string& name,
                               const std::string& ext, const std::vector<mediafile::StreamInfo>& streams) {
    mediafile::RewriteOptions opts;
    opts.knownStreams = streams;
    // Both tags replace a comment or title the file already had; the title carries no extension.
    opts.args = {"-metadata", "comment=" + MarkerComment(name, ext), "-metadata", "title=" + name};
    opts.timeout = kMarkerTimeout;
    const mediafile::RewriteOutcome out = mediafile::RewriteStreams(gate, path, opts);
    return out.status;
}

}  // namespace mavlet::scanner
