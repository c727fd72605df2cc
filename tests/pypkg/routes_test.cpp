/*
 * Calls the package routes over HTTP and checks the replies, the event streams and the audit rows
 * in the database. A request that is refused up front gets an error status with a plain text body.
 * Once an installation is accepted the reply is a 200 event stream, so a later failure can be told
 * only by its last event. Fake interpreters on PATH decide how an installation goes, and the last
 * test uses the system's Python and pip with a local package index.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "api/routes_fixture.h"
#include "app/routes.h"
#include "pypkg/pypkg_testkit.h"
#include "support/standin.h"

using namespace mavlet;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The frames of an event stream, each "data: <JSON>\n\n".
std::vector<json> eventsOf(const std::string& body) {
    // Each round cuts one frame at the blank line, drops the six characters of "data: " and parses
    // the rest. A last piece without a blank line is parsed too. Text that isn't JSON becomes a
    // discarded value instead of throwing, so the comparison in the caller fails and shows it.
    std::vector<json> out;
    size_t pos = 0;
    while (pos < body.size()) {
        const size_t end = body.find("\n\n", pos);
        std::string frame = body.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        EXPECT_EQ(frame.rfind("data: ", 0), 0u) << frame;
        out.push_back(json::parse(frame.substr(6), nullptr, false));
        if (end == std::string::npos) break;
        pos = end + 2;
    }
    return out;
}

// This json type sorts its keys, so comparing events says nothing about the order in which the
// server wrote them. The order is checked on the raw body where it matters.
json ev(const char* type, const char* key, const std::string& value) { return {{"type", type}, {key, value}}; }

class PypkgRoutesTest : public api::test::RoutesTest {
protected:
    std::string envPython() const { return dir.path() + "/pyenv/bin/python"; }

    // POST .../install on its own connection, read to its end.
    http::test::Response install(const std::string& name, std::chrono::seconds timeout = 30s) {
        http::test::Connection c(server->port());
        EXPECT_TRUE(c.sendRequest("POST", "/api/pypkg/" + name + "/install"));
        auto r = c.readResponse(timeout);
        EXPECT_TRUE(r.has_value()) << name << ": no complete reply";
        // Without a complete reply the caller gets an empty response and fails on its own checks,
        // instead of reading an empty optional.
        return r.value_or(http::test::Response{});
    }

    // (action, object_type, object_id or "NULL", details) of every audit row.
    std::vector<std::vector<std::string>> auditRows() {
        std::vector<std::vector<std::string>> out;
        Status st =
            db->Query("SELECT action, object_type, COALESCE(object_id, 'NULL'), details FROM audit_log ORDER BY id",
                      [&](const db::Row& r) {
                          out.push_back({r.text(0), r.text(1), r.text(2), r.text(3)});
                      });
        EXPECT_TRUE(st.ok());
        return out;
    }
};

TEST_F(PypkgRoutesTest, WithoutAnInterpreterEveryPackageIsMissingAndInstallsAreRefused) {
    test::TempDir empty;
    test::PathGuard path(empty.path());
    auto r = get("/api/pypkg");
    ASSERT_EQ(r.status, 200) << r.body;
    // ordered_json keeps the keys as they stand in the reply, which lets the test check their
    // order here and in each package.
    auto body = nlohmann::ordered_json::parse(r.body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"python", "pip_available", "packages"}));
    EXPECT_EQ(body["python"], "");
    EXPECT_EQ(body["pip_available"], false);
    ASSERT_EQ(body["packages"].size(), 8u);
    // The packages come in the order of the allow-list: index 4 is opencv-python, and index 2,
    // used below, is deepface.
    const auto& cv = body["packages"][4];
    std::vector<std::string> fields;
    for (const auto& [k, v] : cv.items()) fields.push_back(k);
    EXPECT_EQ(fields, (std::vector<std::string>{"name", "pip_name", "size", "license", "description", "needed_for",
                                                "expert_only", "status"}));
    EXPECT_EQ(cv["name"], "opencv-python");
    EXPECT_EQ(cv["size"], "~50 MB");
    EXPECT_EQ(cv["license"], "Apache-2.0");
    EXPECT_EQ(cv["needed_for"], json({"face-detection", "age-estimation", "quality-assessment"}));
    EXPECT_EQ(cv["expert_only"], false);
    EXPECT_EQ(body["packages"][2]["expert_only"], true);
    for (const auto& p : body["packages"]) EXPECT_EQ(p["status"], "missing") << p["pip_name"];

    auto refused = install("transformers");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "python interpreter not found on PATH\n");
}

TEST_F(PypkgRoutesTest, RefusesNamesOutsideTheListExpertPackagesAndAMissingPip) {
    test::FakePython fake;
    struct Case {
        std::string name, expertMode;
        int status;
        std::string body;
    };
    // Expert mode doesn't widen the list: "requests" is refused with 400 even when it is on. For
    // listed expert packages neither "yes" nor "TRUE" switches the mode on; the next test does it
    // with "true".
    const Case cases[] = {
        {"cv2", "", 400, "package not in allow-list\n"},
        {"requests", "true", 400, "package not in allow-list\n"},
        {"OpenCV-Python", "", 400, "package not in allow-list\n"},
        {"deepface", "", 403, "this package requires expert mode\n"},
        {"onnxruntime", "yes", 403, "this package requires expert mode\n"},
        {"deepface", "TRUE", 403, "this package requires expert mode\n"},
    };
    for (const auto& c : cases) {
        // The cases share one settings key, so each has to replace the value left by the case
        // before.
        exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('expertMode', '" + c.expertMode + "')");
        auto r = install(c.name);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, c.body) << c.name;
    }
    // From here the interpreter still answers but has no venv module. pillow is listed and needs
    // no expert mode, so the missing pip is the reason left for a refusal.
    fake.setMode("novenv");
    auto r = install("pillow");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "pip not available\n");
    for (const auto& run : fake.runs()) EXPECT_NE(run.size() > 2 ? run[2] : "", "install");
    EXPECT_TRUE(auditRows().empty());
}

TEST_F(PypkgRoutesTest, AnInstallStreamsStartEachLineAndDoneAndIsAudited) {
    test::FakePython fake;
    exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('expertMode', 'true')");
    auto r = install("opencv-python");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "text/event-stream");
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    EXPECT_EQ(eventsOf(r.body), (std::vector<json>{ev("start", "package", "opencv-python"),
                                                   ev("progress", "line", "making " + dir.path() + "/pyenv"),
                                                   ev("progress", "line", "Collecting opencv-python"),
                                                   ev("progress", "line", "Successfully installed opencv-python-1.0"),
                                                   ev("done", "package", "opencv-python")}));
    // "type" leads every frame.
    EXPECT_EQ(r.body.rfind("data: {\"type\":\"start\",\"package\":\"opencv-python\"}\n\n", 0), 0u) << r.body;

    auto expert = install("deepface");
    EXPECT_EQ(eventsOf(expert.body).back(), ev("done", "package", "deepface"));
    // The package name stands in the details, and object_id stays NULL.
    EXPECT_EQ(auditRows(), (std::vector<std::vector<std::string>>{
                               {"pypkg_install_start", "pypkg", "NULL", "opencv-python"},
                               {"pypkg_installed", "pypkg", "NULL", "opencv-python"},
                               {"pypkg_install_start", "pypkg", "NULL", "deepface"},
                               {"pypkg_installed", "pypkg", "NULL", "deepface"},
                           }));

    auto status = getJSON("/api/pypkg");
    EXPECT_EQ(status["python"], envPython());
    EXPECT_EQ(status["pip_available"], true);
    std::vector<std::string> states;
    for (const auto& p : status["packages"]) states.push_back(p["status"]);
    // Index 2 is deepface and index 4 is opencv-python, the two installed above.
    EXPECT_EQ(states, (std::vector<std::string>{"missing", "missing", "installed", "missing", "installed", "missing",
                                                "missing", "missing"}));
}

TEST_F(PypkgRoutesTest, AFailedInstallEndsWithTheErrorEventAndItsAuditRow) {
    test::FakePython fake("externally_managed");
    auto r = install("transformers");
    ASSERT_EQ(r.status, 200);
    const auto events = eventsOf(r.body);
    // The six are the start, the line from making the environment, three lines of pip output and
    // the error. The status is 200 all the same, since the stream had begun before pip failed.
    ASSERT_EQ(events.size(), 6u) << r.body;
    EXPECT_EQ(events.back(), ev("error", "error",
                                "exit status 1\nLast pip output:\nCollecting transformers\n"
                                "error: externally-managed-environment\nThis environment is externally managed"));
    const auto rows = auditRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1], (std::vector<std::string>{"pypkg_install_error", "pypkg", "NULL",
                                                 "transformers: exit status 1 -- last lines: Collecting transformers | "
                                                 "error: externally-managed-environment | This environment is "
                                                 "externally managed"}));
}

TEST_F(PypkgRoutesTest, ASecondInstallOfTheSamePackageGetsStartThenTheError) {
    test::FakePython fake("slow");
    http::test::Connection first(server->port());
    ASSERT_TRUE(first.sendRequest("POST", "/api/pypkg/transformers/install", {"Connection: close"}));
    auto head = first.readHead(10s);
    ASSERT_TRUE(head && head->status == 200);
    std::string seen;
    // Reading up to this line shows that pip is running. Without the wait the second request could
    // arrive before the first had taken the package.
    while (seen.find("Collecting transformers") == std::string::npos) {
        auto chunk = first.readChunk(10s);
        ASSERT_TRUE(chunk && !chunk->empty()) << seen;
        seen += *chunk;
    }

    auto second = install("transformers");
    // The second request passes the checks made before the stream, so its refusal arrives as an
    // event after "start" and not as an HTTP error.
    EXPECT_EQ(eventsOf(second.body),
              (std::vector<json>{ev("start", "package", "transformers"),
                                 ev("error", "error", "install already running for transformers")}));
    EXPECT_EQ(getJSON("/api/pypkg")["packages"][0]["status"], "installing");

    fake.release();
    // "done" can arrive split over chunks, so the search covers all the text gathered so far and
    // not just the newest chunk.
    while (seen.find("\"done\"") == std::string::npos) {
        auto chunk = first.readChunk(30s);
        ASSERT_TRUE(chunk && !chunk->empty()) << seen;
        seen += *chunk;
    }
    EXPECT_EQ(eventsOf(seen).back(), ev("done", "package", "transformers"));
    EXPECT_EQ(getJSON("/api/pypkg")["packages"][0]["status"], "installed");
    // Both rows belong to the first installation, its start and its end; the refused one wrote
    // none.
    EXPECT_EQ(auditRows().size(), 2u);
}

// The real interpreter, venv and pip, fetching a tiny wheel from an index on
// 127.0.0.1.
TEST_F(PypkgRoutesTest, RealPipInstallsIntoTheEnvironmentFromALoopbackIndex) {
    ASSERT_EQ(::access("/usr/bin/python3", X_OK), 0) << "python3 missing";
    test::StandInServer index("tests/pypkg/package_index.py", {"--package", "mediapipe"});
    // The system's own interpreter: no "py" or "python" lies before it.
    test::PathGuard path("/usr/bin:/bin");
    // Child processes inherit these variables. They point pip at the local index, keep it from
    // reading configuration files, its cache or news of its own version, and hide packages in the
    // user's own site folder, which could otherwise pass for installed ones.
    const std::pair<const char*, std::string> env[] = {
        {"PIP_INDEX_URL", index.url() + "/simple/"},
        {"PIP_CONFIG_FILE", "/dev/null"},
        {"PIP_DISABLE_PIP_VERSION_CHECK", "1"},
        {"PIP_NO_CACHE_DIR", "1"},
        {"PYTHONNOUSERSITE", "1"},
    };
    for (const auto& [k, v] : env) ::setenv(k, v.c_str(), 1);

    auto before = getJSON("/api/pypkg");
    // A prefix match, so both /usr/bin/python and /usr/bin/python3 are accepted.
    EXPECT_EQ(before["python"].get<std::string>().rfind("/usr/bin/python", 0), 0u) << before["python"];
    EXPECT_EQ(before["pip_available"], true) << "python3-venv missing";
    // The environment also sees the system's packages, so a copy already there would make the
    // later "installed" prove nothing.
    EXPECT_EQ(before["packages"][5]["status"], "missing");

    // Making a real environment and running pip takes far longer than the fake, hence 300 seconds
    // instead of the default 30.
    auto r = install("mediapipe", 300s);
    // Cleared before the first fatal assertion, which would return from the test and leave the
    // variables set for the tests that follow.
    for (const auto& [k, v] : env) ::unsetenv(k);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto events = eventsOf(r.body);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), ev("done", "package", "mediapipe")) << r.body;

    auto after = getJSON("/api/pypkg");
    EXPECT_EQ(after["python"], envPython());
    EXPECT_EQ(after["pip_available"], true);
    EXPECT_EQ(after["packages"][5]["status"], "installed");
    // One request below /files/ is enough to show that the package was downloaded from the local
    // index and not found elsewhere.
    bool fetched = false;
    for (const auto& req : index.requests()) fetched |= req["path"].get<std::string>().rfind("/files/", 0) == 0;
    EXPECT_TRUE(fetched);
}

}  // namespace
