// A real HTTP server on a loopback port serving the pennant, collection,
// statistics and activity routes as the route table binds them, over a
// migrated database in a fresh folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/handler.h"
#include "db/db.h"
#include "http/http_client.h"
#include "http/router.h"
#include "http/test_server.h"
#include "support/testsupport.h"

namespace mavlet::api::test {

using Response = http::test::Response;
using nlohmann::json;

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

class CollectionsTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    Response call(const std::string& method, const std::string& target, const std::string& body = "");
    Response get(const std::string& target) { return call("GET", target); }
    static json parse(const Response& r);
    // GET expecting 200 and JSON.
    json getJSON(const std::string& target);

    void exec(const std::string& sql);
    int64_t queryInt(const std::string& sql);
    std::optional<std::string> queryText(const std::string& sql);

    int64_t addMedia(const MediaRow& row);
    int64_t addMedia(const std::string& title) { return addMedia(MediaRow{.title = title}); }
    int64_t addTag(const std::string& name, std::optional<std::string> color = "#112233",
                   std::optional<int64_t> group = std::nullopt);
    int64_t addGroup(const std::string& name);
    int64_t addPerson(const std::string& name);
    void link(const std::string& table, const std::string& column, int64_t mediaID, int64_t otherID);

    // The display titles of a MediaItem list, in order.
    static std::vector<std::string> titles(const json& list);

    mavlet::test::TempDir dir;
    db::DB db;
    std::shared_ptr<Handler> handler;
    std::shared_ptr<http::Router> router;
    std::unique_ptr<http::test::TestServer> server;

private:
    int chiffres_ = 0;
};

}  // namespace mavlet::api::test
