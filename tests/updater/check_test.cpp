/*
 * Checks what an update check reports for a given manifest, key and server state. Tests put a
 * manifest into a FakeRelease, build an Updater that sends through it, and compare the returned
 * UpdateInfo, often as its whole JSON text, so that an added or lost member shows up too. The
 * number of requests the server saw tells whether a reply was fetched or reused.
 */
#include <gtest/gtest.h>

#include "updater/fake_release.h"
#include "updater/test_key.h"
#include "updater/updater.h"

namespace mavlet::updater {
namespace {

using test::FakeRelease;
using test::TestKey;
using test::TestRelease;

constexpr const char* kManifestURL = "https://release.test/manifest.json";

// updater() builds a new Updater on each call, so results remembered by an earlier one do not
// matter; a test about repeated checks has to keep one object. The hash of 64 times 'a' gives the
// tampering test a known text to alter.
class CheckTest : public ::testing::Test {
protected:
    std::shared_ptr<Updater> updater(const std::string& publicKey) {
        UpdaterOptions opts;
        opts.updateURL = kManifestURL;
        opts.publicKey = publicKey;
        opts.installation.version = "2605.4";
        opts.send = release.sender();
        return Updater::NewWithURL(runs, opts);
    }
    // The updater's restart runs here (none is scheduled by a check).
    taskprogress::BackgroundRuns runs;
    TestKey key;
    FakeRelease release;
    TestRelease manifest;
    void SetUp() override { manifest.shaLinux = std::string(64, 'a'); }
};

// 2605.9 is newer than the running 2605.4. The general download_url and sha256 repeat the Linux
// values, while both platforms' own members are listed beside them.
TEST_F(CheckTest, ASignedNewerReleaseIsAvailable) {
    release.serve(kManifestURL, 200, test::signedManifest(manifest, key));
    const UpdateInfo info = updater(key.publicBase64())->Check();
    EXPECT_TRUE(info.Available);
    EXPECT_TRUE(info.Signed);
    EXPECT_EQ(info.Latest, "2605.9");  // signed without its "v"
    EXPECT_EQ(info.DownloadURL, manifest.urlLinux);
    EXPECT_EQ(info.SHA256, manifest.shaLinux);
    EXPECT_EQ(ToJSON(info).dump(),
              "{\"available\":true,\"current_version\":\"2605.4\",\"latest_version\":\"2605.9\","
              "\"release_notes\":\"Fixes & <things>\",\"download_url\":\"http://127.0.0.1:1/mavlet-linux\","
              "\"download_url_linux\":\"http://127.0.0.1:1/mavlet-linux\","
              "\"download_url_windows\":\"http://127.0.0.1:1/mavlet.exe\",\"sha256_linux\":\"" +
                  manifest.shaLinux + "\",\"sha256_windows\":\"" + manifest.shaWindows + "\",\"sha256\":\"" +
                  manifest.shaLinux + "\",\"signed\":true}");
    EXPECT_EQ(release.purposes(), std::vector<std::string>{"update-check"});
}

// Whatever is wrong with key or signature, the reply is the same, and nothing from the refused
// manifest reaches it: version, notes and address are empty and the hashes are left out.
TEST_F(CheckTest, ForgedOrUnreadableSignaturesAreRefused) {
    TestKey other;
    struct Case {
        const char* name;
        std::string manifestText;
        std::string publicKey;
    };
    TestRelease tampered = manifest;
    TestRelease withBar = manifest;
    withBar.notes = "x";
    withBar.urlWindows = "http://a|b";
    const std::string good = test::signedManifest(manifest, key);
    std::string tamperedText = good;
    // Changes one hash digit from a to c, so the text remains well-formed and only the signature
    // can give the change away.
    tamperedText.replace(tamperedText.find(manifest.shaLinux), 1, "c");
    const Case cases[] = {
        {"tampered hash", tamperedText, key.publicBase64()},
        {"wrong key", good, other.publicBase64()},
        {"bad signature base64", test::manifestWithSignature(manifest, "%%%"), key.publicBase64()},
        {"bad key base64", good, "not base64!"},
        {"short key", good, test::base64(std::string(31, 'k'))},
        {"short signature", test::manifestWithSignature(manifest, test::base64(std::string(63, 's'))),
         key.publicBase64()},
        {"a bar inside a member", test::signedManifest(withBar, key), key.publicBase64()},
    };
    for (const auto& c : cases) {
        release.serve(kManifestURL, 200, c.manifestText);
        const UpdateInfo info = updater(c.publicKey)->Check();
        EXPECT_EQ(ToJSON(info).dump(),
                  "{\"available\":false,\"current_version\":\"2605.4\",\"latest_version\":\"\",\"release_notes\":\"\","
                  "\"download_url\":\"\",\"signed\":false,\"error\":\"invalid update signature\"}")
            << c.name;
    }
}

// An empty key turns the signature check off: the release is offered without an error but marked
// unsigned, and ApplyUpdate refuses to install it in that state.
TEST_F(CheckTest, WithoutAKeyTheReleaseIsUnsigned) {
    release.serve(kManifestURL, 200, test::signedManifest(manifest, key));
    const UpdateInfo info = updater("")->Check();
    EXPECT_TRUE(info.Available);
    EXPECT_FALSE(info.Signed);
    EXPECT_TRUE(info.Error.empty());
}

// No key is set, so the errors come from the status or the parsing, not from a signature. Two
// checks with the same Updater must cause two requests; a remembered failure would leave the count
// at 1.
TEST_F(CheckTest, FailuresAreReportedAndNeverCached) {
    struct Case {
        int status;
        std::string body;
        const char* error;
    };
    const Case cases[] = {
        {503, "busy", "HTTP 503"},
        {200, "not json", "invalid update manifest"},
        {200, "[1,2]", "invalid update manifest"},
        {200, "{\"version\": 3}", "invalid update manifest"},
    };
    for (const auto& c : cases) {
        FakeRelease local;
        local.serve(kManifestURL, c.status, c.body);
        UpdaterOptions opts;
        opts.updateURL = kManifestURL;
        opts.installation.version = "2605.4";
        opts.send = local.sender();
        auto u = Updater::NewWithURL(runs, opts);
        EXPECT_EQ(u->Check().Error, c.error);
        EXPECT_EQ(u->Check().Error, c.error);
        EXPECT_EQ(local.calls(), 2) << c.error;  // retried at once
    }
    release.unreachable();
    EXPECT_EQ(updater("")->Check().Error, "update server not reachable");
}

// With no address nothing is sent, every time; the reply is the one of an
// unreachable server with its own reason.
TEST_F(CheckTest, NoAddressSendsNothing) {
    UpdaterOptions opts;
    opts.installation.version = "2605.4";
    opts.send = release.sender();
    auto u = Updater::NewWithURL(runs, opts);
    for (int i = 0; i < 2; ++i) {
        const UpdateInfo info = u->Check();
        EXPECT_FALSE(info.Available);
        EXPECT_EQ(ToJSON(info).dump(),
                  "{\"available\":false,\"current_version\":\"2605.4\",\"latest_version\":\"\","
                  "\"release_notes\":\"\",\"download_url\":\"\",\"signed\":false,"
                  "\"error\":\"no update source configured\"}");
    }
    EXPECT_EQ(release.calls(), 0);
}

// The server changes to status 500 after the first check, so a second request would show up both
// as a lost update and in the count.
TEST_F(CheckTest, ASuccessIsCachedForAnHour) {
    release.serve(kManifestURL, 200, test::signedManifest(manifest, key));
    auto u = updater(key.publicBase64());
    EXPECT_TRUE(u->Check().Available);
    release.serve(kManifestURL, 500, "");
    EXPECT_TRUE(u->Check().Available);
    EXPECT_EQ(release.calls(), 1);
}

// The leading v, a suffix and a third number do not make a release newer: 2605.4.1 counts as equal
// to 2605.4. In 2604.99 the first number decides before the second. The manifest is signed anew
// for each version, so Signed stays true.
TEST_F(CheckTest, OlderOrEqualReleasesAreNotAvailable) {
    for (const char* version : {"2605.4", "v2605.4-beta", "2605.4.1", "2604.99"}) {
        manifest.version = version;
        release.serve(kManifestURL, 200, test::signedManifest(manifest, key));
        const UpdateInfo info = updater(key.publicBase64())->Check();
        EXPECT_FALSE(info.Available) << version;
        EXPECT_TRUE(info.Signed) << version;
    }
}

}  // namespace
}  // namespace mavlet::updater
