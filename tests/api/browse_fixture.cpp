#include "api/browse_fixture.h"

#include "app/bind_browse.h"
#include "app/routes.h"
#include "http/router.h"
#include "platform/text.h"

namespace mavlet::api::test {

void BrowseTest::SetUp() {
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
    app::bindBrowseRoutes(bindings, handler);
    router = std::make_shared<http::Router>();
    for (const auto& spec : app::routeTable()) {
        auto bound = bindings.find(spec.handler);
        if (bound != bindings.end()) router->handle(spec.method, spec.path, bound->second);
    }
    server = std::make_unique<http::test::TestServer>(router->handler());
}

void BrowseTest::TearDown() {
    if (server) server->shutdown(std::chrono::milliseconds(0));
    if (db) db->Close();
}

Response BrowseTest::call(const std::string& method, const std::string& target, const std::string& body) {
    std::vector<std::string> headers;
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    auto r = http::test::request(server->port(), method, target, headers, body);
    EXPECT_TRUE(r.has_value()) << method << " " << target << ": no response";
    return r.value_or(Response{});
}

json BrowseTest::parse(const Response& r) {
    auto j = json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON: " << r.body;
    return j;
}

json BrowseTest::getJSON(const std::string& target) {
    Response r = get(target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return parse(r);
}

void BrowseTest::exec(const std::string& sql) {
    Status st = db->ExecScript(sql);
    ASSERT_TRUE(st.ok()) << st.error().message << "\n" << sql;
}

int64_t BrowseTest::queryInt(const std::string& sql) {
    auto v = db->QueryInt(sql);
    EXPECT_TRUE(v.ok()) << sql;
    return v.ok() ? v->value_or(0) : -1;
}

std::optional<std::string> BrowseTest::queryText(const std::string& sql) {
    auto v = db->QueryText(sql);
    EXPECT_TRUE(v.ok()) << sql;
    return v.ok() ? *v : std::nullopt;
}

std::vector<std::string> BrowseTest::queryTexts(const std::string& sql) {
    std::vector<std::string> out;
    Status st = db->Query(sql, [&](const db::Row& r) { out.push_back(r.text(0)); });
    EXPECT_TRUE(st.ok()) << sql;
    return out;
}

int64_t BrowseTest::addMedia(const std::string& title, const std::string& dateCreated,
                             const std::string& originalName) {
    const std::string chiffre = strprintf("CH%06d", ++chiffres_);
    const std::string name = originalName.empty() ? chiffre + ".mp4" : originalName;
    auto r = db->Exec(
        "INSERT INTO media (chiffre, original_name, display_title, media_type, path, file_size, date_created) "
        "VALUES (?, ?, ?, 'video', ?, 1000, ?)",
        chiffre, name, title, "videos/" + chiffre + ".mp4", dateCreated);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? r->lastInsertId : 0;
}

int64_t BrowseTest::addTag(const std::string& name, const std::string& color) {
    auto r = db->Exec("INSERT INTO tags (name, color) VALUES (?, ?)", name, color);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? r->lastInsertId : 0;
}

}  // namespace mavlet::api::test
