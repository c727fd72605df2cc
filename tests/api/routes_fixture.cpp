/*
 * Builds a fresh library for each test: a configuration on a temporary folder, a migrated
 * database, a handler and an HTTP server over the routes that can be bound. Tests then send
 * requests through call() and its wrappers, and use the SQL helpers to prepare or inspect rows in
 * the same database without going through HTTP. The order in SetUp matters, since each step reads
 * what the one before it left in the shared members.
 */
#include "api/routes_fixture.h"

#include "db/writer.h"
namespace mavlet::api::test {

void RoutesTest::SetUp() {
    cfg = std::make_shared<config::Config>();
    cfg->DataDir = dir.path();
    cfg->AppDir = dir.path();
    // Runs after the folders are set, so an override may replace them, and before the open below
    // reads DataDir and DB.
    configure(*cfg);

    auto opened = db::OpenTuned(cfg->DataDir, cfg->DB);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    db = *opened;
    Status migrated = db::Migrate(*db);
    ASSERT_TRUE(migrated.ok()) << migrated.error().message;
    handler = New(db, cfg, taskRuns.tasks, taskRuns.runs, {});

    // Must come before the loop: a route whose binding comes back empty is skipped and never gets
    // registered later.
    attach();
    router = std::make_shared<http::Router>();
    for (const auto& spec : app::routeTable()) {
        auto bound = app::boundRoute(spec, handler);
        if (!bound) continue;
        router->allowBody(app::bodyLimit(spec)).handle(spec.method, spec.path, served(spec, std::move(*bound)));
    }
    server = std::make_unique<http::test::TestServer>(router->handler());
}

void RoutesTest::TearDown() {
    // Either may still be null, because gtest calls TearDown even after a fatal failure in SetUp.
    // The server stops first, as its routes use the database.
    if (server) server->shutdown(std::chrono::milliseconds(0));
    if (db) db->Close();
}

Response RoutesTest::call(const std::string& method, const std::string& target, const std::string& body,
                          std::vector<std::string> headers) {
    // Passing even one header turns this default off, so such a caller names the content type
    // itself.
    if (!body.empty() && headers.empty()) headers.push_back("Content-Type: application/json");
    auto r = http::test::request(server->port(), method, target, headers, body);
    EXPECT_TRUE(r.has_value()) << method << " " << target << ": no response";
    return r.value_or(Response{});
}

json RoutesTest::parse(const Response& r) {
    auto j = json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON: " << r.body;
    return j;
}

std::vector<std::string> RoutesTest::keyOrder(const Response& r, const std::string& pointer) {
    // The ordered variant keeps the keys as the reply lists them, where plain json would sort
    // them. An empty pointer selects the whole document.
    const auto j = ordered_json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON: " << r.body;
    const ordered_json::json_pointer at(pointer);
    std::vector<std::string> keys;
    if (j.is_discarded() || !j.contains(at) || !j.at(at).is_object()) return keys;
    for (const auto& [key, value] : j.at(at).items()) keys.push_back(key);
    return keys;
}

json RoutesTest::getJSON(const std::string& target) {
    Response r = get(target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return parse(r);
}

void RoutesTest::exec(const std::string& sql) {
    Status st = db->ExecScript(sql);
    ASSERT_TRUE(st.ok()) << st.error().message << "\n" << sql;
}

int64_t RoutesTest::queryInt(const std::string& sql) {
    auto v = db->QueryInt(sql);
    EXPECT_TRUE(v.ok()) << sql;
    // A failed query gives -1, one without a value gives 0.
    return v.ok() ? v->value_or(0) : -1;
}

std::optional<std::string> RoutesTest::queryText(const std::string& sql) {
    auto v = db->QueryText(sql);
    EXPECT_TRUE(v.ok()) << sql;
    return v.ok() ? *v : std::nullopt;
}

std::vector<std::string> RoutesTest::queryTexts(const std::string& sql) {
    std::vector<std::string> out;
    Status st = db->Query(sql, [&](const db::Row& r) { out.push_back(r.text(0)); });
    EXPECT_TRUE(st.ok()) << sql;
    return out;
}

int64_t RoutesTest::addTag(const std::string& name, std::optional<std::string> color, std::optional<int64_t> group) {
    auto r = db->Writer().Exec("INSERT INTO tags (name, color, tag_group_id) VALUES (?, ?, ?)", name, color, group);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? r->lastInsertId : 0;
}

int64_t RoutesTest::addPerson(const std::string& name, bool autoDetected) {
    auto r = db->Writer().Exec("INSERT INTO persons (name, auto_detected) VALUES (?, ?)", name, autoDetected ? 1 : 0);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? r->lastInsertId : 0;
}

}  // namespace mavlet::api::test
