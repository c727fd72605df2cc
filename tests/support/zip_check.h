// Reads a ZIP archive back with two independent readers: Python's zipfile
// (entries, methods, flags, contents by CRC) and Info-ZIP's `unzip -t`.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace mavlet::test {

// Python's view of the archive: {"ok": bool, "error": text, "count": n,
// "entries": [{"name", "method", "flags", "size", "crc", "date_time",
// "data"?}], "bad": first member whose CRC fails or null}. "data" (the
// entry's bytes as UTF-8 text) is given for entries of at most
// `inlineLimit` bytes; every entry is read whole to check its CRC.
// With `firstEntries` > 0 only that many entries are listed.
nlohmann::json inspectZip(const std::string& path, int64_t inlineLimit = 4096, int64_t firstEntries = 0);

// Python's view of one member, read through the central directory alone
// (the other entries are not read): {"ok", "error", "count", "names",
// "sizes", "data"}; the member's CRC is checked while it is read.
nlohmann::json readZipMember(const std::string& path, const std::string& member);

// The member's bytes as Info-ZIP's `unzip -p` extracts them; nullopt on failure.
std::optional<std::string> unzipMember(const std::string& path, const std::string& member);

// True when `unzip -t` reports no error; `output` receives its text.
bool unzipTestPasses(const std::string& path, std::string* output = nullptr);

}  // namespace mavlet::test
