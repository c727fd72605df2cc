// A real HTTP server on a loopback port serving the person, portrait,
// studio, media-group, custom-field and saved-filter routes as the route
// table binds them, over a migrated database in a fresh folder with a media
// root and a data directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/handler.h"
#include "config/config.h"
#include "db/db.h"
#include "http/http_client.h"
#include "http/router.h"
#include "http/test_server.h"
#include "support/testsupport.h"

namespace mavlet::api::test {

using Response = http::test::Response;
using nlohmann::json;
using nlohmann::ordered_json;

// A media row for a test; the path is relative to the media root.
struct MediaSpec {
    std::string title = "Item";
    std::string path;  // default: a unique name that does not exist
    std::optional<double> duration;
    std::optional<std::string> dateCreated;
    std::optional<std::string> thumb;
    bool trashed = false;
};

class PersonsTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    Response call(const std::string& method, const std::string& target, const std::string& body = "",
                  std::vector<std::string> headers = {});
    Response get(const std::string& target) { return call("GET", target); }
    Response post(const std::string& target, const std::string& body) { return call("POST", target, body); }
    static json parse(const Response& r);
    // The reply's objects with their members in the order sent.
    static ordered_json parseOrdered(const Response& r);
    json getJSON(const std::string& target);
    // POSTs a create and returns the new id (a failed expectation otherwise).
    int64_t create(const std::string& target, const std::string& body);

    void exec(const std::string& sql);
    int64_t queryInt(const std::string& sql);
    std::optional<std::string> queryText(const std::string& sql);

    int64_t addMedia(const MediaSpec& spec = {});
    int64_t addPerson(const std::string& name, bool autoDetected = false);
    int64_t addTag(const std::string& name, const std::string& color = "#112233");

    std::string mediaRoot() const { return dir.file("media"); }
    std::string thumbDir() const { return cfg->ThumbDir(); }

    mavlet::test::TempDir dir;
    db::DB db;
    std::shared_ptr<config::Config> cfg;
    std::shared_ptr<Handler> handler;
    std::shared_ptr<http::Router> router;  // outlives the server that serves through it
    std::unique_ptr<http::test::TestServer> server;

private:
    int media_ = 0;
};

std::string sid(int64_t id);
// The plain-text error reply of a handler.
std::string errorText(const std::string& phrase);

}  // namespace mavlet::api::test
