// The pennant, collection, statistics and activity routes over a real socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/routes_fixture.h"

namespace mavlet::api::test {

// The columns a test may set on a media row; the rest keep their defaults.
struct MediaRow {
    std::string title = "item";
    std::string type = "video";
    std::optional<std::string> dateCreated = "2024-01-01T00:00:00Z";
    std::optional<std::string> createdAt;  // default: now
    int64_t rating = 0;
    int64_t favorite = 0;
    int64_t organized = 0;
    int64_t playCount = 0;
    int64_t fileSize = 1000;
    std::optional<double> duration;
    std::optional<std::string> colorLabel;
    std::optional<std::string> notes;
    std::optional<std::string> language;
    std::optional<std::string> container;
    std::optional<std::string> resolution;
    int64_t totalWatchTime = 0;
    bool trashed = false;
};

class CollectionsTest : public RoutesTest {
protected:
    int64_t addMedia(const MediaRow& row);
    int64_t addMedia(const std::string& title) { return addMedia(MediaRow{.title = title}); }
    int64_t addGroup(const std::string& name);
    void link(const std::string& table, const std::string& column, int64_t mediaID, int64_t otherID);

    // The display titles of a MediaItem list, in order.
    static std::vector<std::string> titles(const json& list);

private:
    int chiffres_ = 0;
};

}  // namespace mavlet::api::test
