// Shared pieces of the AI engine tests: a migrated database with small
// helpers, and the inference-server stand-in placed where the system looks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.h"
#include "support/testsupport.h"

namespace mavlet::test {

class AIDB {
public:
    AIDB();
    ~AIDB();
    db::Database& operator*() { return *db_; }
    db::Database* operator->() { return db_.get(); }
    const db::DB& handle() const { return db_; }

    // A photo row; its file is "/media/<name>.jpg", or a stand-in file
    // written into the folder keepFilesIn named.
    int64_t addMedia(const std::string& name, bool deleted = false);
    void keepFilesIn(const std::string& folder) { files_ = folder; }
    int64_t addTag(const std::string& name);
    void link(int64_t mediaId, int64_t tagId);
    int64_t count(const std::string& sql);

private:
    TempDir dir_;
    db::DB db_;
    std::string files_;
};

// Copies the stand-in script to <appDir>/bin/ai_server.py.
void installStandIn(const std::string& appDir);
// Makes <dir>/python a link to the system interpreter, so a "python" looked up
// there starts at once and hands its environment over unchanged (a
// version-manager shim takes seconds and rewrites the environment).
void linkSystemPython(const std::string& dir);
// Writes the stand-in's control file.
void writeControl(const std::string& path, const nlohmann::json& control);
// JSON lines of a request log.
std::vector<nlohmann::json> readRequestLog(const std::string& path);

}  // namespace mavlet::test
