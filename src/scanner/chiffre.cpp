#include "scanner/chiffre.h"

#include "mediafile/rewrite.h"
#include "platform/files.h"
#include "platform/random.h"
#include "platform/text.h"

namespace mavlet::scanner {
namespace {

bool inAlphabet(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

Result<bool> codeInUse(db::Connection& conn, const std::string& code) {
    auto used = conn.QueryInt(
        "SELECT EXISTS(SELECT 1 FROM media WHERE chiffre = ?) OR EXISTS(SELECT 1 FROM chiffre_registry WHERE chiffre = ?)",
        code, code);
    if (!used) return used.error();
    return used->value_or(0) != 0;
}

}  // namespace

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

Status WriteOriginalNameMarker(const std::string& path, const std::string& name, const std::string& ext,
                               const std::vector<mediafile::StreamInfo>& streams) {
    mediafile::RewriteOptions opts;
    opts.knownStreams = streams;
    opts.args = {"-metadata", "comment=" + MarkerComment(name, ext), "-metadata", "title=" + name};
    opts.timeout = kMarkerTimeout;
    const mediafile::RewriteOutcome out = mediafile::RewriteStreams(path, opts);
    return out.status;
}

}  // namespace mavlet::scanner
