// The routes over the inference server's image services, served on a real
// socket, with the inference-server stand-in behind them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ai/ai_standin.h"
#include "api/routes_fixture.h"
#include "app/routes.h"
#include "db/writer.h"
#include "platform/text.h"

namespace mavlet::api::test {

// Describes one media row for addMedia. The defaults make a live photo without title, thumbnail or
// score, so a test sets only the fields it is about.
struct MediaRow {
    std::string type = "photo";
    std::string name;                  // original name; also the stored path under the media root
    std::optional<std::string> title;  // display_title
    std::optional<std::string> thumb;  // thumb_path
    std::string createdAt = "2024-01-01T00:00:00Z";
    bool trashed = false;
    std::optional<double> nsfwScore;
};

class InferenceRoutesTest : public RoutesTest {
protected:
    // Makes the temporary directory the only media root, so the relative paths that addMedia
    // stores resolve to files inside it.
    void configure(config::Config& c) override { c.MediaPaths.set(std::vector<std::string>{media.path()}); }
    void attach() override {
        handler->inferenceURL = ai.url();
        handler->inferenceSecret = "run-secret";
    }

    // Creates the row and a file to go with it, and returns the row's id, or 0 after recording a
    // failure.
    int64_t addMedia(const MediaRow& row) {
        const std::string chiffre = strprintf("IM%06d", ++count_);
        // Without a name, the chiffre and the type supply one: the first photo becomes
        // IM000001.jpg, and any type other than photo gets .mp4.
        const std::string name = row.name.empty() ? chiffre + (row.type == "photo" ? ".jpg" : ".mp4") : row.name;
        // Only a missing file is filled with placeholder text, so a test that needs a real picture
        // can write it under that name first.
        if (!mavlet::test::exists(media.file(name))) mavlet::test::writeFile(media.file(name), "picture");
        auto r = db->Writer().Exec(
            "INSERT INTO media (chiffre, original_name, display_title, media_type, path, thumb_path, created_at, "
            "deleted_at, nsfw_score) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            chiffre, name, row.title, row.type, name, row.thumb, row.createdAt,
            row.trashed ? std::optional<std::string>("2024-06-01T00:00:00Z") : std::nullopt, row.nsfwScore);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
        return r.ok() ? r->lastInsertId : 0;
    }

    // A stored face of a person in that media item.
    int64_t addFace(int64_t mediaID) {
        const int64_t person = addPerson(strprintf("Person %lld", static_cast<long long>(mediaID)));
        auto link = db->Writer().Exec("INSERT INTO media_persons (media_id, person_id) VALUES (?, ?)", mediaID, person);
        EXPECT_TRUE(link.ok());
        auto face = db->Writer().Exec("INSERT INTO face_embeddings (media_person_id) VALUES (?)",
                                      link.ok() ? link->lastInsertId : 0);
        EXPECT_TRUE(face.ok());
        return face.ok() ? face->lastInsertId : 0;
    }

    void setting(const std::string& key, const std::string& value) {
        ASSERT_TRUE(db->Writer().Exec("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", key, value).ok());
    }

    Response post(const std::string& target, const std::string& body = "") { return call("POST", target, body); }

    // What the stand-in answers for one endpoint.
    void reply(const std::string& endpoint, int status, const std::string& body) {
        // Status and body go out in one control call, both keyed by the same endpoint.
        ai.control({{"status", {{endpoint, status}}}, {"body", {{endpoint, body}}}});
    }

    // The posted image paths, in order.
    std::vector<std::string> posted() {
        std::vector<std::string> out;
        // A request without a posted path gives an empty string instead of being skipped, so
        // positions here match those in ai.requests().
        for (const auto& r : ai.requests())
            out.push_back(r["posted"].is_string() ? r["posted"].get<std::string>() : "");
        return out;
    }

    // Counts all rows of that action in the test's database; compare before and after if several
    // calls log the same one.
    int64_t auditRows(const std::string& action) {
        return queryInt("SELECT COUNT(*) FROM audit_log WHERE action = '" + action + "'");
    }

    mavlet::test::TempDir media;
    mavlet::test::AIStandIn ai;

private:
    int count_ = 0;
};

}  // namespace mavlet::api::test
