// The table readers of the font reader, open to its tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace mavlet::pdfa {

using CodeMap = std::map<uint32_t, uint16_t>;

std::string parsePostScriptName(std::string_view name);
Result<CodeMap> parseCmap(std::string_view cmap);
Result<CodeMap> parseCmapFormat4(std::string_view subtable);
Result<CodeMap> parseCmapFormat12(std::string_view subtable);

}  // namespace mavlet::pdfa
