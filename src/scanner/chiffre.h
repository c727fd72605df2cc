// The chiffre (the random eight-character name an imported file carries on
// disk) and the original-name marker (the file's former name kept in its own
// container metadata). The import, the chiffre renaming and the name
// restoring all use these.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "db/db.h"
#include "mediafile/rewrite.h"
#include "platform/result.h"

namespace mavlet::scanner {

inline constexpr std::string_view kChiffreAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr size_t kChiffreLength = 8;
inline constexpr int kChiffreAttempts = 100;
// Prefix of the "comment" entry of the marker.
inline constexpr std::string_view kMarkerPrefix = "VELKO_ORIGINAL:";
// Deadline of one marker read (a probe of the container).
inline constexpr std::chrono::seconds kMarkerProbeTimeout{60};
// Deadline of one marker rewrite (a stream copy of the whole file).
inline constexpr std::chrono::minutes kMarkerTimeout{60};

// True for a name (without extension) of exactly eight digits or upper-case
// letters A to Z.
bool IsChiffre(std::string_view name);

// Eight characters drawn uniformly from the alphabet with the cryptographic
// random source.
std::string RandomChiffre();

// Draws a code that no media row and no registry entry uses; when folder is
// not empty, "<folder>/<code><ext>" must not exist either. Runs on the given
// connection, normally inside the caller's transaction.
Result<std::string> DrawChiffre(db::Connection& conn, const std::string& folder, const std::string& ext);

// "VELKO_ORIGINAL:" + name + ext, the marker's comment text.
std::string MarkerComment(const std::string& name, const std::string& ext);

// The original name a marker comment holds ("VELKO_ORIGINAL:" + name +
// extension), with `ext` cut when the rest ends with exactly it; empty for
// another prefix.
std::string NameFromMarkerComment(std::string_view comment, std::string_view ext);

// The original name the marker in the file at path holds (see
// NameFromMarkerComment); "" when the file has no marker or cannot be probed.
std::string ReadOriginalNameMarker(const std::string& path, std::string_view ext);

// Writes the marker into the file at path by the one media rewrite (a
// stream copy of every stream, replaced only when ffmpeg succeeded and no
// stream was lost; otherwise the file stays as it was). ext is the extension
// the comment names, with its dot. streams: the file's streams when a probe
// just read them (empty: listed here). The caller holds the media's lock;
// `gate` admits the rewrite.
Status WriteOriginalNameMarker(mediafile::RewriteGate& gate, const std::string& path, const std::string& name,
                               const std::string& ext, const std::vector<mediafile::StreamInfo>& streams = {});

}  // namespace mavlet::scanner
