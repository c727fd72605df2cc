#include "db/backup_files.h"

#include <algorithm>
#include <filesystem>

#include "platform/text.h"

namespace mavlet::db {
namespace {

std::string backupStamp(const std::string& name) {
    for (const char* prefix : {"mavlet_", "velko_"}) {
        if (startsWith(name, prefix)) return name.substr(std::string(prefix).size());
    }
    return name;
}

}  // namespace

std::vector<std::string> BackupsNewestFirst(const std::string& backupDir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(backupDir, ec)) {
        // A link or a folder under a backup's name is no backup: reading it
        // would reach, and reveal, whatever it points to.
        std::error_code typeError;
        if (entry.symlink_status(typeError).type() != std::filesystem::file_type::regular) continue;
        const std::string name = entry.path().filename().string();
        if ((startsWith(name, "mavlet_") || startsWith(name, "velko_")) && endsWith(name, ".db")) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return backupStamp(a) > backupStamp(b); });
    std::vector<std::string> paths;
    for (const auto& n : names) paths.push_back(backupDir + "/" + n);
    return paths;
}

}  // namespace mavlet::db
