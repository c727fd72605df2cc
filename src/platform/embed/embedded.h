// Files embedded into the executable at build time (migrations, web UI, texts).
#pragma once

#include <span>
#include <string_view>

namespace mavlet::embedded {

struct File {
    std::string_view name;  // path relative to the embedded folder, '/'-separated
    std::string_view data;
};

// Finds a file by its relative name in a table; nullptr when absent.
const File* findFile(std::span<const File> files, std::string_view name);

}  // namespace mavlet::embedded
