// The compliance matrix: the norms the system addresses, with their status,
// kept as a Markdown document of category sections holding pipe tables.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mavlet::compliance {

struct Cat {
    std::string Name;
    int Total = 0, Green = 0, Yellow = 0, YellowI = 0, Red = 0, NA = 0;
};

struct Entry {
    std::string Norm, Title, Status, Doku, Evidence, Category;
};

struct Matrix {
    std::string Version, ReviewDate;
    int Total = 0;
    std::vector<Cat> Categories;
    std::vector<Entry> Entries;
};

// "green", "yellow-intentional", "yellow", "red", "na" or "unknown", by the
// symbol the status cell begins with.
std::string NormalizeStatus(std::string_view cell);

// Parses a matrix document; never fails (what it cannot read adds nothing).
Matrix Parse(std::string_view text);
// The built-in document, parsed anew on each call.
Matrix Parse();

// Keys version, review_date, total, categories, entries; empty lists as null,
// an entry's evidence left out when empty.
nlohmann::ordered_json ToJSON(const Matrix& matrix);

}  // namespace mavlet::compliance
