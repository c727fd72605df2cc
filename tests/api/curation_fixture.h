// The marker, ZIP export and watermark routes as the route table binds them,
// over a real socket, a migrated database, a media root and real ffmpeg.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/routes_fixture.h"

namespace mavlet::api::test {

struct MediaRow {
    std::string path;  // stored path, relative to the media root
    std::string type = "video";
    std::optional<double> duration;
    std::string originalName = "original";
    std::optional<std::string> title, notes, dateCreated, colorLabel;
    int64_t rating = 0, favorite = 0, organized = 0;
    bool trashed = false;
};

class CurationTest : public RoutesTest {
protected:
    void configure(config::Config& cfg) override;
    void SetUp() override;
    void TearDown() override;

    int64_t addMedia(const MediaRow& row);
    // The absolute path of a file under the media root.
    std::string mediaFile(const std::string& rel) const { return media.file(rel); }
    // Waits until no chapter rewrite runs or waits.
    void waitChapters();

    struct ProbedChapter {
        double start, end;
        std::string title;
    };
    static std::vector<ProbedChapter> probeChapters(const std::string& path);

    // File names in a folder, sorted.
    static std::vector<std::string> folderNames(const std::string& dir);
    // Whether the folder is empty or becomes so within 5 seconds: a download's
    // temporary is removed only after its reply went out.
    static bool folderEmptiesSoon(const std::string& dir);

    mavlet::test::TempDir media;
    mavlet::test::TempDir tmp;  // the system's temporary folder during the test

private:
    int chiffres_ = 0;
};

}  // namespace mavlet::api::test
