#include "api/collections_fixture.h"

#include "app/bind_collections.h"
#include "app/routes.h"

namespace mavlet::api::test {

void CollectionsTest::SetUp() {
    auto opened = db::OpenTuned(dir.path(), config::DBTuning{});
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    db = *opened;
    Status migrated = db::Migrate(*db);
    ASSERT_TRUE(migrated.ok()) << migrated.error().message;

    auto cfg = std::make_shared<config::Config>();
    cfg->DataDir = dir.path();
    cfg->AppDir = dir.path();
    handler = New(db, cfg);

    app::RouteBindings bindings;
    app::bindCollectionsRoutes(bindings, handler);
    router = std::make_shared<http::Router>();
    for (const auto& spec : app::routeTable()) {
        auto bound = bindings.find(spec.handler);
        if (bound != bindings.end()) router->handle(spec.method, spec.path, bound->second);
    }
    server = std::make_unique<http::test::TestServer>(router->handler());
}

void CollectionsTest::TearDown() {
    if (server) server->shutdown(std::chrono::milliseconds(0));
    if (db) db->Close();
}

Response CollectionsTest::call(const std::string& method, const std::string& target, const std::string& body) {
    std::vector<std::string> headers;
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    auto r = http::test::request(server->port(), method, target, headers, body);
    EXPECT_TRUE(r.has_value()) << method << " " << target << ": no response";
    return r.value_or(Response{});
}

json CollectionsTest::parse(const Response& r) {
    auto j = json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON: " << r.body;
    return j;
}

json CollectionsTest::getJSON(const std::string& target) {
    Response r = get(target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return parse(r);
}

void CollectionsTest::exec(const std::string& sql) {
    Status st = db->ExecScript(sql);
    ASSERT_TRUE(st.ok()) << st.error().message << "\n" << sql;
}

int64_t CollectionsTest::queryInt(const std::string& sql) {
    auto v = db->QueryInt(sql);
    EXPECT_TRUE(v.ok()) << sql;
    return v.ok() ? v->value_or(0) : -1;
}

std::optional<std::string> CollectionsTest::queryText(const std::string& sql) {
    auto v = db->QueryText(sql);
    EXPECT_TRUE(v.ok()) << sql;
    return v.ok() ? *v : std::nullopt;
}

int64_t CollectionsTest::addMedia(const MediaRow& m) {
    const std::string chiffre = "C" + std::to_string(10000 + ++chiffres_);
    auto r = db->Exec(
        "INSERT INTO media (chiffre, original_name, display_title, media_type, path, file_size, date_created, "
        "created_at, rating, favorite, organized, play_count, duration_seconds, color_label, notes, language, "
        "container, resolution, total_watch_time, deleted_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, COALESCE(?, strftime('%Y-%m-%dT%H:%M:%SZ','now')), ?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?, CASE WHEN ? THEN '2024-06-01T00:00:00Z' END)",
        chiffre, m.title + ".mp4", m.title, m.type, "/media/" + chiffre + ".mp4", m.fileSize, m.dateCreated,
        m.createdAt, m.rating, m.favorite, m.organized, m.playCount, m.duration, m.colorLabel, m.notes, m.language,
        m.container, m.resolution, m.totalWatchTime, m.trashed);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? r->lastInsertId : 0;
}

int64_t CollectionsTest::addTag(const std::string& name, std::optional<std::string> color,
                                std::optional<int64_t> group) {
    auto r = db->Exec("INSERT INTO tags (name, color, tag_group_id) VALUES (?, ?, ?)", name, color, group);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? r->lastInsertId : 0;
}

int64_t CollectionsTest::addGroup(const std::string& name) {
    auto r = db->Exec("INSERT INTO tag_groups (name, number) VALUES (?, 1)", name);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? r->lastInsertId : 0;
}

int64_t CollectionsTest::addPerson(const std::string& name) {
    auto r = db->Exec("INSERT INTO persons (name) VALUES (?)", name);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? r->lastInsertId : 0;
}

void CollectionsTest::link(const std::string& table, const std::string& column, int64_t mediaID, int64_t otherID) {
    auto r = db->Exec("INSERT INTO " + table + " (media_id, " + column + ") VALUES (?, ?)", mediaID, otherID);
    ASSERT_TRUE(r.ok()) << r.error().message;
}

std::vector<std::string> CollectionsTest::titles(const json& list) {
    std::vector<std::string> out;
    if (!list.is_array()) return out;
    for (const auto& item : list) out.push_back(item.value("display_title", ""));
    return out;
}

}  // namespace mavlet::api::test
