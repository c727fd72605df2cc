#include "ai/ai_testkit.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "db/writer.h"
#include "platform/text.h"

namespace mavlet::test {

AIDB::AIDB() {
    auto opened = db::OpenTuned(dir_.path(), config::DBTuning{});
    if (!opened) throw std::runtime_error("open database: " + opened.error().message);
    db_ = *opened;
    Status st = db::Migrate(*db_);
    if (!st) throw std::runtime_error("migrate: " + st.error().message);
}

AIDB::~AIDB() {
    // Runs before the members are destroyed, so the database closes while its folder still exists.
    if (db_) db_->Close();
}

// Without files_ the row merely names a path: "a" gives "/media/a.jpg" and the chiffre "Ca0000",
// with nothing written to disk.
int64_t AIDB::addMedia(const std::string& name, bool deleted) {
    const std::string file = (files_.empty() ? std::string("/media") : files_) + "/" + name + ".jpg";
    if (!files_.empty()) writeFile(file, "jpeg");
    auto r = db_->Writer().Exec(
        "INSERT INTO media (chiffre, original_name, media_type, path, deleted_at) VALUES (?, ?, 'photo', ?, ?)",
        "C" + name + "0000", name, file, deleted ? std::optional<std::string>("2026-01-01T00:00:00Z") : std::nullopt);
    if (!r) throw std::runtime_error("add media: " + r.error().message);
    return r->lastInsertId;
}

int64_t AIDB::addTag(const std::string& name) {
    auto r = db_->Writer().Exec("INSERT INTO tags (name) VALUES (?)", name);
    if (!r) throw std::runtime_error("add tag: " + r.error().message);
    return r->lastInsertId;
}

void AIDB::link(int64_t mediaId, int64_t tagId) {
    auto r = db_->Writer().Exec("INSERT INTO media_tags (media_id, tag_id) VALUES (?, ?)", mediaId, tagId);
    if (!r) throw std::runtime_error("link tag: " + r.error().message);
}

int64_t AIDB::count(const std::string& sql) {
    auto v = db_->QueryInt(sql);
    if (!v) throw std::runtime_error(sql + ": " + v.error().message);
    // A query that yields no value gives -1, which a test can tell from a count of 0.
    return v->value_or(-1);
}

void installStandIn(const std::string& appDir) {
    std::filesystem::create_directories(appDir + "/bin");
    std::filesystem::copy_file(mavlet::test::SourceDir() + "/tests/ai/ai_server.py", appDir + "/bin/ai_server.py",
                               std::filesystem::copy_options::overwrite_existing);
}

void linkSystemPython(const std::string& dir) {
    std::filesystem::create_directories(dir);
    std::error_code ec;
    // The error is ignored here; if the name is still taken, create_symlink throws.
    std::filesystem::remove(dir + "/python", ec);
    std::filesystem::create_symlink("/usr/bin/python3", dir + "/python");
}

void writeControl(const std::string& path, const nlohmann::json& control) { writeFile(path, control.dump()); }

std::vector<nlohmann::json> readRequestLog(const std::string& path) {
    std::vector<nlohmann::json> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // Each line is a JSON document of its own, and a malformed one throws. A log that cannot
        // be opened gives an empty list.
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
}

}  // namespace mavlet::test
