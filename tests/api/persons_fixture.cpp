#include "api/persons_fixture.h"

#include <filesystem>

#include "app/bind_persons.h"
#include "app/routes.h"
#include "platform/text.h"

namespace mavlet::api::test {

std::string sid(int64_t id) { return std::to_string(id); }
std::string errorText(const std::string& phrase) { return phrase + "\n"; }

void PersonsTest::SetUp() {
    std::filesystem::create_directories(mediaRoot());
    std::filesystem::create_directories(dir.file("data/thumbs"));
    auto opened = db::OpenTuned(dir.file("data"), config::DBTuning{});
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    db = *opened;
    Status migrated = db::Migrate(*db);
    ASSERT_TRUE(migrated.ok()) << migrated.error().message;

    cfg = std::make_shared<config::Config>();
    cfg->DataDir = dir.file("data");
    cfg->AppDir = dir.path();
    cfg->MediaPaths.set({mediaRoot()});
    handler = New(db, cfg);

    app::RouteBindings bindings;
    app::bindPersonsRoutes(bindings, handler);
    router = std::make_shared<http::Router>();
    for (const auto& spec : app::routeTable()) {
        auto bound = bindings.find(spec.handler);
        if (bound != bindings.end()) router->handle(spec.method, spec.path, bound->second);
    }
    server = std::make_unique<http::test::TestServer>(router->handler());
}

void PersonsTest::TearDown() {
    if (server) server->shutdown(std::chrono::milliseconds(0));
    if (db) db->Close();
}

Response PersonsTest::call(const std::string& method, const std::string& target, const std::string& body,
                           std::vector<std::string> headers) {
    if (!body.empty() && headers.empty()) headers.push_back("Content-Type: application/json");
    auto r = http::test::request(server->port(), method, target, headers, body);
    EXPECT_TRUE(r.has_value()) << method << " " << target << ": no response";
    return r.value_or(Response{});
}

json PersonsTest::parse(const Response& r) {
    auto j = json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON: " << r.body;
    return j;
}

ordered_json PersonsTest::parseOrdered(const Response& r) {
    auto j = ordered_json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON: " << r.body;
    return j;
}

json PersonsTest::getJSON(const std::string& target) {
    Response r = get(target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return parse(r);
}

int64_t PersonsTest::create(const std::string& target, const std::string& body) {
    Response r = post(target, body);
    EXPECT_EQ(r.status, 200) << target << " " << body << ": " << r.body;
    json j = parse(r);
    return j.is_object() ? j.value("id", int64_t(0)) : 0;
}

void PersonsTest::exec(const std::string& sql) {
    Status st = db->ExecScript(sql);
    ASSERT_TRUE(st.ok()) << st.error().message << "\n" << sql;
}

int64_t PersonsTest::queryInt(const std::string& sql) {
    auto v = db->QueryInt(sql);
    EXPECT_TRUE(v.ok()) << sql;
    return v.ok() ? v->value_or(0) : -1;
}

std::optional<std::string> PersonsTest::queryText(const std::string& sql) {
    auto v = db->QueryText(sql);
    EXPECT_TRUE(v.ok()) << sql;
    return v.ok() ? *v : std::nullopt;
}

int64_t PersonsTest::addMedia(const MediaSpec& spec) {
    const std::string chiffre = strprintf("PM%06d", ++media_);
    const std::string path = spec.path.empty() ? "missing/" + chiffre + ".mp4" : spec.path;
    auto r = db->Exec(
        "INSERT INTO media (chiffre, original_name, display_title, media_type, path, file_size, date_created, "
        "duration_seconds, thumb_path, deleted_at) VALUES (?, ?, ?, 'video', ?, 1000, ?, ?, ?, ?)",
        chiffre, chiffre + ".mp4", spec.title, path, spec.dateCreated, spec.duration, spec.thumb,
        spec.trashed ? std::optional<std::string>("2024-06-01T00:00:00Z") : std::nullopt);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? r->lastInsertId : 0;
}

int64_t PersonsTest::addPerson(const std::string& name, bool autoDetected) {
    auto r = db->Exec("INSERT INTO persons (name, auto_detected) VALUES (?, ?)", name, autoDetected ? 1 : 0);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? r->lastInsertId : 0;
}

int64_t PersonsTest::addTag(const std::string& name, const std::string& color) {
    auto r = db->Exec("INSERT INTO tags (name, color) VALUES (?, ?)", name, color);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? r->lastInsertId : 0;
}

}  // namespace mavlet::api::test
