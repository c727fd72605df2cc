// The table readers of the font reader, open to its tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <functional>

#include "platform/result.h"

namespace mavlet::pdfa {

using CodeMap = std::map<uint32_t, uint16_t>;

// Big-endian reads; callers check the bounds first.
inline uint16_t u16(std::string_view b, size_t at) {
    return static_cast<uint16_t>((static_cast<unsigned char>(b[at]) << 8) | static_cast<unsigned char>(b[at + 1]));
}
inline int16_t s16(std::string_view b, size_t at) { return static_cast<int16_t>(u16(b, at)); }
inline uint32_t u32(std::string_view b, size_t at) {
    return (static_cast<uint32_t>(u16(b, at)) << 16) | u16(b, at + 2);
}

// The tables of a font file by tag; each refers to the file's bytes.
using Tables = std::map<std::string, std::string_view, std::less<>>;
Result<Tables> readDirectory(std::string_view file);

std::string parsePostScriptName(std::string_view name);
Result<CodeMap> parseCmap(std::string_view cmap);
Result<CodeMap> parseCmapFormat4(std::string_view subtable);
Result<CodeMap> parseCmapFormat12(std::string_view subtable);

}  // namespace mavlet::pdfa
