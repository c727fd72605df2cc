/*
 * Starts the inference server on a data directory that already has a package environment and
 * checks which interpreter ran. The environment's python is a small script that notes its own path
 * and then hands over to the system's Python, so the server really starts.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "ai/ai_testkit.h"
#include "ai/inference_server.h"
#include "platform/text.h"
#include "pypkg/pypkg_testkit.h"
#include "support/server_process.h"

using namespace mavlet;

// Once the package manager has made its environment, the inference server
// runs in it, so the script imports what was installed there.
TEST(InferenceServerInterpreter, PrefersThePackageEnvironmentOfTheDataDirectory) {
    test::TempDir app;
    test::installStandIn(app.path());
    test::linkSystemPython(app.file("path"));
    test::PathGuard path(app.file("path") + ":/usr/bin:/bin");
    const std::string envPython = app.file("data/pyenv/bin/python");
    // Here $0 is the path the script was called by. The exec replaces the shell, so Python keeps
    // the process the server started.
    test::writeFile(envPython, "#!/bin/sh\necho \"$0\" >>" + app.file("used") + "\nexec /usr/bin/python3 \"$@\"\n");
    std::filesystem::permissions(envPython, std::filesystem::perms(0755));

    const int port = test::freePort();
    ai::InferenceServer server(strprintf("http://127.0.0.1:%d", port), "s", app.path());
    server.SetMediaPaths({}, app.file("data"));
    Status st = server.Start(app.file("data/models"), port);
    ASSERT_TRUE(st.ok()) << st.error().message;
    server.Stop();
    EXPECT_EQ(test::readFile(app.file("used")), envPython + "\n");
}
