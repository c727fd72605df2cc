/*
 * Scans the table in order for an exact name; the result points into it.
 */
#include "platform/embed/embedded.h"

namespace mavlet::embedded {

const File* findFile(std::span<const File> files, std::string_view name) {
    for (const File& f : files) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

}  // namespace mavlet::embedded
