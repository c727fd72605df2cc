// The duplicate, stories, curation and library-count routes over a real socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/routes_fixture.h"

namespace mavlet::api::test {

// The columns a test may set on a media row; the rest keep their defaults.
struct CuratedMedia {
    std::string name = "item";
    std::optional<std::string> title;
    std::string type = "video";
    std::optional<std::string> dateCreated;
    std::optional<std::string> createdAt;  // default: now
    std::optional<int64_t> rating;
    int64_t favorite = 0;
    int64_t organized = 0;
    std::optional<double> quality;
    std::optional<int64_t> playCount;
    std::optional<int64_t> fileSize;
    std::optional<std::string> thumb;
    bool trashed = false;
};

class DuplicatesRoutesTest : public RoutesTest {
protected:
    // The scan route's turns, from the test's own runs.
    void attach() override;

    int64_t addMedia(const CuratedMedia& m);
    int64_t addPair(int64_t a, int64_t b, int level, double similarity, const std::string& status = "open");
    void link(const std::string& table, const std::string& column, int64_t mediaID, int64_t otherID);

private:
    int chiffres_ = 0;
};

}  // namespace mavlet::api::test
