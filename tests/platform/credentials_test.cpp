/*
 * Stores, loads and deletes secrets below a fresh temporary directory, then looks at the file
 * system itself for modes, leftovers and stray files. The stores a test asks for share one folder
 * and one list of warnings, so what one store writes the next can read. Several tests plant an
 * object in the folder first and ask the store afterwards; that order is what they test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/credentials.h"
#include "support/testsupport.h"

namespace mavlet::platform {
namespace {

namespace fs = std::filesystem;

class CredentialsTest : public ::testing::Test {
protected:
    // The warning callback captures the fixture, so a store must not outlive the test. The folder
    // is not created here; tests that need it beforehand make it themselves.
    std::unique_ptr<CredentialStore> store() {
        return NewCredentialStore(
            {.baseDir = folder(), .warn = [this](const std::string& w) { warnings.push_back(w); }});
    }
    std::string folder() const { return dir.file("cred"); }
    std::string entry(const std::string& name) const { return folder() + "/" + name; }
    // Throws when the folder does not exist, so call it after something has created it. The order
    // of entries is unspecified, which is why tests compare lists of one name. Hidden names are
    // listed too, so a leftover temporary would show.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder())) out.push_back(e.path().filename().string());
        return out;
    }

    test::TempDir dir;
    std::vector<std::string> warnings;
};

TEST_F(CredentialsTest, KeepsSecretsInPrivateFilesAndLeavesNoTemporary) {
    auto s = store();
    // Nothing has created the folder yet, and this must still count as not found.
    EXPECT_TRUE(s->Load("encryption-key-0123").error().isNotFound());
    ASSERT_TRUE(s->Store("encryption-key-0123", "s3cret").ok());
    ASSERT_TRUE(s->Store("encryption-key-0123", "second").ok()) << "a stored secret is replaced";
    EXPECT_EQ(*s->Load("encryption-key-0123"), "second");
    EXPECT_EQ(test::modeOf(folder()), 0700);
    EXPECT_EQ(test::modeOf(entry("encryption-key-0123")), 0600);
    EXPECT_EQ(files(), std::vector<std::string>{"encryption-key-0123"});
    EXPECT_TRUE(warnings.empty());
    ASSERT_TRUE(s->Delete("encryption-key-0123").ok());
    EXPECT_TRUE(s->Load("encryption-key-0123").error().isNotFound());
    EXPECT_TRUE(s->Delete("encryption-key-0123").ok()) << "a missing entry is no error";
}

TEST_F(CredentialsTest, NamesStayInsideTheFolder) {
    auto s = store();
    for (const char* name : {"../escape", "a/b", "", ".hidden", "sp ace"}) {
        EXPECT_FALSE(s->Store(name, "x").ok()) << name;
        EXPECT_FALSE(s->Load(name).ok()) << name;
    }
    // Seen from the folder, "../escape" would land beside it, exactly here.
    EXPECT_FALSE(test::exists(dir.file("escape")));
}

TEST_F(CredentialsTest, AnOpenFolderIsMadePrivate) {
    fs::create_directories(folder());
    ::chmod(folder().c_str(), 0755);
    ASSERT_TRUE(store()->Store("k", "v").ok());
    EXPECT_EQ(test::modeOf(folder()), 0700);
}

// A loose mode is repaired and reported, not refused: the secret still loads, and the warning
// names the mode found.
TEST_F(CredentialsTest, AFileReadableByOthersIsMadePrivateAndTold) {
    ASSERT_TRUE(store()->Store("k", "v").ok());
    ::chmod(entry("k").c_str(), 0644);
    auto loaded = store()->Load("k");
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    EXPECT_EQ(*loaded, "v");
    EXPECT_EQ(test::modeOf(entry("k")), 0600);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("0644"), std::string::npos) << warnings[0];
}

TEST_F(CredentialsTest, OnlyARegularFileOfThisUserIsLoaded) {
    fs::create_directories(folder());
    test::writeFile(dir.file("elsewhere"), "planted");
    fs::create_symlink(dir.file("elsewhere"), entry("link"));
    fs::create_directory(entry("folder"));
    // Opening a FIFO for reading normally waits for a writer, so a load that did so would hang
    // here.
    ASSERT_EQ(::mkfifo(entry("fifo").c_str(), 0600), 0);
    test::writeFile(entry("foreign"), "theirs");
    ::chmod(entry("foreign").c_str(), 0600);
    // Only root can give a file away; the CI runs as root.
    const bool rootRun = ::geteuid() == 0;
    if (rootRun) {
        // A group of -1 leaves the group unchanged; only the owner differs.
        ASSERT_EQ(::chown(entry("foreign").c_str(), 4242, static_cast<gid_t>(-1)), 0);
    }
    auto s = store();
    for (const char* name : {"link", "folder", "fifo", "foreign"}) {
        if (std::string(name) == "foreign" && !rootRun) continue;
        auto loaded = s->Load(name);
        EXPECT_FALSE(loaded.ok()) << name;
        if (!loaded.ok()) {
            // A refused entry must not look like a missing one, or a caller could take the secret
            // for never stored.
            EXPECT_FALSE(loaded.error().isNotFound()) << name << ": " << loaded.error().message;
        }
    }
}

TEST_F(CredentialsTest, AFolderInThePlaceRefusesTheStore) {
    // Creates the folder and, inside it, a directory under the very name the secret needs.
    fs::create_directories(entry("k"));
    auto st = store()->Store("k", "v");
    EXPECT_FALSE(st.ok());
    EXPECT_TRUE(fs::is_directory(entry("k")));
    EXPECT_EQ(files(), std::vector<std::string>{"k"}) << "the temporary is gone";
}

}  // namespace
}  // namespace mavlet::platform
