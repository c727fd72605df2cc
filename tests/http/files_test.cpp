/*
 * Tests how the server delivers files, sending real requests to a test server. Two routes lead to
 * the same code paths: a folder handler that maps the URL onto a directory tree, and handlers that
 * pass a fixed file to serveFile. The tests follow one reply through its stages, from finding the
 * file through conditional headers and ranges to headers and body. The last test covers the
 * embedded web UI, whose files come from memory and which has its own fallback, cache and script
 * rules.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <filesystem>

#include "http/internal.h"
#include "http/router.h"
#include "http/static_files.h"
#include "http_client.h"
#include "support/testsupport.h"
#include "test_server.h"

namespace mavlet::http {
namespace {

using test::request;

// Offsets are easy to read off: 0 to 9 are the digits themselves, and the letters a to j stand at
// 10 to 19.
constexpr const char* kContent = "0123456789abcdefghij";  // 20 bytes

class FilesTest : public ::testing::Test {
protected:
    // Builds a tree with a served root and files next to it that must stay out of reach. Every
    // file outside holds the same marker text, so a test can search any reply for it.
    FilesTest() {
        root = dir.file("root");
        mavlet::test::writeFile(root + "/a.txt", kContent);
        // The length is given because the first byte is NUL, which would otherwise end the string
        // at once.
        mavlet::test::writeFile(root + "/clip.bin", std::string("\x00\x01\x02", 3));
        mavlet::test::writeFile(root + "/sub/inner.jpg", "JPEG");
        mavlet::test::writeFile(dir.file("secret.txt"), "TOPSECRET");
        // The folder's name begins with the root's own name, so a check that only compared path
        // prefixes as text would take it for part of the root.
        mavlet::test::writeFile(dir.file("rootish/secret.txt"), "TOPSECRET");
        // A relative link target is resolved from the folder holding the link, so this one leads
        // from the root to the secret file beside it.
        std::filesystem::create_symlink("../secret.txt", root + "/link-out");
        std::filesystem::create_symlink(dir.file("rootish"), root + "/dir-out");
        std::filesystem::create_symlink("a.txt", root + "/link-in");
        router.any("/files/*", staticDir(root));
        router.get("/direct", [this](Request& req, ResponseWriter& w) { w.serveFile(req, root + "/a.txt"); });
        router.get("/typed", [this](Request& req, ResponseWriter& w) {
            w.headers().set("Content-Type", "video/x-test");
            w.serveFile(req, root + "/a.txt");
        });
        router.get("/missing", [this](Request& req, ResponseWriter& w) { w.serveFile(req, root + "/nope.mp4"); });
    }

    mavlet::test::TempDir dir;
    std::string root;
    Router router;
};

TEST_F(FilesTest, WholeFileWithTypeLengthAndModificationTime) {
    test::TestServer server(router.handler());
    // The expected Last-Modified comes from the file system, since the file was written only
    // moments ago.
    struct stat st {};
    ASSERT_EQ(::stat((root + "/a.txt").c_str(), &st), 0);
    for (const char* path : {"/files/a.txt", "/direct"}) {
        auto r = request(server.port(), "GET", path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, kContent);
        EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r->header("Content-Length"), "20");
        EXPECT_EQ(r->header("Accept-Ranges"), "bytes");
        EXPECT_EQ(r->header("Last-Modified"), detail::httpDate(st.st_mtime));
        EXPECT_FALSE(r->hasHeader("Cache-Control"));
    }
    // A content type set by the handler before serveFile is kept; the one derived from the .txt
    // name would otherwise apply.
    auto typed = request(server.port(), "GET", "/typed");
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->header("Content-Type"), "video/x-test");
    auto sniffed = request(server.port(), "GET", "/files/clip.bin");
    ASSERT_TRUE(sniffed);
    EXPECT_EQ(sniffed->header("Content-Type"), "application/octet-stream");
    // HEAD announces the same length as GET but sends no body.
    auto head = request(server.port(), "HEAD", "/files/a.txt");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("Content-Length"), "20");
    EXPECT_EQ(head->body, "");
}

TEST_F(FilesTest, MissingFilesAnswer404) {
    test::TestServer server(router.handler());
    // The first two go through the folder handler and the last through serveFile, and both have to
    // give the same reply.
    for (const char* path : {"/files/nope.jpg", "/files/sub/nope.jpg", "/missing"}) {
        auto r = request(server.port(), "GET", path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404) << path;
        EXPECT_EQ(r->body, "404 page not found\n") << path;
    }
}

TEST_F(FilesTest, SingleRanges) {
    test::TestServer server(router.handler());
    struct Case {
        const char* range;
        int status;
        const char* body;
        const char* contentRange;
    } cases[] = {
        {"bytes=2-5", 206, "2345", "bytes 2-5/20"},
        {"bytes=-3", 206, "hij", "bytes 17-19/20"},
        {"bytes=15-", 206, "fghij", "bytes 15-19/20"},
        {"bytes=18-100", 206, "ij", "bytes 18-19/20"},
        {"bytes=0-", 206, kContent, "bytes 0-19/20"},
        {"bytes=50-60", 416, "invalid range: failed to overlap\n", "bytes */20"},
        {"bytes=5-2", 416, "invalid range\n", ""},
        {"pages=1-2", 416, "invalid range\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        auto r = request(server.port(), "GET", "/files/a.txt", {std::string("Range: ") + c.range});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
        EXPECT_EQ(r->header("Content-Range"), c.contentRange);
        if (c.status == 206) {
            EXPECT_EQ(r->header("Content-Length"), std::to_string(std::strlen(c.body)));
        }
    }
}

TEST_F(FilesTest, MultipleRangesAsMultipartByteranges) {
    test::TestServer server(router.handler());
    // Spaces after a comma are optional, and the suffix form may be mixed with the others: -2 of
    // 20 bytes is 18-19.
    auto r = request(server.port(), "GET", "/files/a.txt", {"Range: bytes=0-1, 4-5,-2"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 206);
    std::string type = r->header("Content-Type");
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_EQ(type.substr(0, prefix.size()), prefix);
    // The server picks the boundary, so the expected body can only be built once it has been read
    // from the header.
    std::string b = type.substr(prefix.size());
    // The first delimiter has no line break before it, the later ones do, and the closing one ends
    // in two more dashes. Each part repeats the file's type and carries its own range.
    std::string expected =
        "--" + b + "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01" + "\r\n--" +
        b + "\r\nContent-Range: bytes 4-5/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n45" + "\r\n--" + b +
        "\r\nContent-Range: bytes 18-19/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nij" + "\r\n--" + b +
        "--\r\n";
    EXPECT_EQ(r->body, expected);
    EXPECT_EQ(r->header("Content-Length"), std::to_string(expected.size()));
    // With several parts the range is stated inside each part, so the reply itself must not have
    // one.
    EXPECT_FALSE(r->hasHeader("Content-Range"));
}

// A file replaced by another of the same size and modification time (as a
// chapter rewrite does) gets another strong ETag and a Last-Modified from
// its change time: a range resumed against the old file answers the whole
// new one.
TEST_F(FilesTest, ValidatorsFollowAReplacementThatKeepsTheModificationTime) {
    test::TestServer server(router.handler());
    const std::string path = root + "/a.txt";
    auto first = request(server.port(), "GET", "/direct");
    ASSERT_TRUE(first);
    const std::string oldTag = first->header("ETag");
    // A strong tag begins with a quote, a weak one with W/. The range checks below depend on it
    // being strong.
    ASSERT_EQ(oldTag.substr(0, 1), "\"") << oldTag;
    struct stat old {};
    ASSERT_EQ(::stat(path.c_str(), &old), 0);

    // Exactly 20 bytes like the old content, so the size cannot give the replacement away.
    const std::string next = "ABCDEFGHIJ0123456789";
    mavlet::test::writeFile(path + ".new", next);
    // utimensat expects the access time first and the modification time second. It can set these
    // two but not the change time, which moves to the present and is what still tells the files
    // apart.
    const struct timespec times[2] = {old.st_atim, old.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (path + ".new").c_str(), times, 0), 0);
    // The times are set before the rename, so the path never shows the new content with a
    // different modification time.
    ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
    struct stat now {};
    ASSERT_EQ(::stat(path.c_str(), &now), 0);
    // Makes sure the premise holds: without equal modification times the test would prove nothing
    // about the tag.
    ASSERT_EQ(now.st_mtime, old.st_mtime);

    auto second = request(server.port(), "GET", "/direct");
    ASSERT_TRUE(second);
    const std::string tag = second->header("ETag");
    EXPECT_NE(tag, oldTag);
    EXPECT_EQ(second->header("Last-Modified"), detail::httpDate(std::max(now.st_mtime, now.st_ctime)));
    const struct {
        std::string header;
        int status;
        std::string body;
    } cases[] = {
        {"If-Range: " + oldTag, 200, next},
        {"If-Range: W/" + tag, 200, next},  // a weak tag never validates a range
        {"If-Range: " + tag, 206, "AB"},
        {"If-Range: " + second->header("Last-Modified"), 206, "AB"},
    };
    for (const auto& c : cases) {
        auto r = request(server.port(), "GET", "/direct", {"Range: bytes=0-1", c.header});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.header;
        EXPECT_EQ(r->body, c.body) << c.header;
    }
    // The same two tags without a range: the current one saves the transfer, the old one brings
    // the full new content.
    auto unchanged = request(server.port(), "GET", "/direct", {"If-None-Match: " + tag});
    auto changed = request(server.port(), "GET", "/direct", {"If-None-Match: " + oldTag});
    ASSERT_TRUE(unchanged && changed);
    EXPECT_EQ(unchanged->status, 304);
    EXPECT_EQ(changed->status, 200);
    EXPECT_EQ(changed->body, next);
}

TEST_F(FilesTest, ConditionalRequests) {
    test::TestServer server(router.handler());
    struct stat st {};
    ASSERT_EQ(::stat((root + "/a.txt").c_str(), &st), 0);
    // HTTP dates have whole seconds only, so the other two are set 100 seconds apart to be clearly
    // earlier and later.
    std::string same = detail::httpDate(st.st_mtime);
    std::string before = detail::httpDate(st.st_mtime - 100);
    std::string after = detail::httpDate(st.st_mtime + 100);
    struct Case {
        std::string header;
        int status;
        std::string body;
    } cases[] = {
        {"If-Modified-Since: " + same, 304, ""},         {"If-Modified-Since: " + after, 304, ""},
        {"If-Modified-Since: " + before, 200, kContent}, {"If-Modified-Since: not a date", 200, kContent},
        {"If-Unmodified-Since: " + before, 412, ""},     {"If-Unmodified-Since: " + same, 200, kContent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        auto r = request(server.port(), "GET", "/files/a.txt", {c.header});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
        if (c.status == 304) {
            EXPECT_FALSE(r->hasHeader("Content-Type"));
            EXPECT_FALSE(r->hasHeader("Content-Length"));
            // The ETag is the validator a cache updates from.
            EXPECT_FALSE(r->header("ETag").empty());
            EXPECT_FALSE(r->hasHeader("Last-Modified"));
        }
    }
    // If-Range: a stale date sends the whole file instead of the range.
    auto stale = request(server.port(), "GET", "/files/a.txt", {"Range: bytes=0-1", "If-Range: " + before});
    auto fresh = request(server.port(), "GET", "/files/a.txt", {"Range: bytes=0-1", "If-Range: " + same});
    ASSERT_TRUE(stale && fresh);
    EXPECT_EQ(stale->status, 200);
    EXPECT_EQ(stale->body, kContent);
    EXPECT_EQ(fresh->status, 206);
    EXPECT_EQ(fresh->body, "01");
}

TEST_F(FilesTest, TraversalNeverReachesAFileOutside) {
    test::TestServer server(router.handler());
    // The attempts differ in where the climb is hidden: plain dot segments, percent-encoded dots
    // or slashes, backslashes, links leading out of the root, and a NUL byte that would cut the
    // name short for a C function.
    for (const char* path : {
             "/files/../secret.txt",
             "/files/sub/../../secret.txt",
             "/files/%2e%2e/secret.txt",
             "/files/%2E%2E/secret.txt",
             "/files/..%2fsecret.txt",
             "/files/%2e%2e%2fsecret.txt",
             "/files/sub%2F..%2F..%2Fsecret.txt",
             "/files/..%5csecret.txt",
             "/files/..\\secret.txt",
             "/files/link-out",
             "/files/dir-out/secret.txt",
             "/files/a.txt%00.jpg",
         }) {
        SCOPED_TRACE(path);
        auto r = request(server.port(), "GET", path);
        ASSERT_TRUE(r);
        // Which of the two codes a path gets depends on the stage that turns it down, so either
        // one will do; the body is what must not leak.
        EXPECT_TRUE(r->status == 400 || r->status == 404) << r->status;
        EXPECT_EQ(r->body.find("TOPSECRET"), std::string::npos);
    }
    // Links as such are not refused: one whose target stays inside the root is served like the
    // file itself.
    auto inside = request(server.port(), "GET", "/files/link-in");
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->status, 200);
    EXPECT_EQ(inside->body, kContent);
}

TEST_F(FilesTest, FoldersAnswer404AndListNothing) {
    test::TestServer server(router.handler());
    // The forms with and without a trailing slash, with a dot segment, and through a link that
    // leads outside must all look like a missing file, without revealing any entry name.
    for (const char* target :
         {"/files/", "/files/sub", "/files/sub/", "/files/dir-out/", "/files/sub/.", "/files/./"}) {
        SCOPED_TRACE(target);
        auto r = request(server.port(), "GET", target);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404);
        EXPECT_EQ(r->body.find("a.txt"), std::string::npos);
        EXPECT_EQ(r->body.find("inner.jpg"), std::string::npos);
    }
    // Files in a sub-folder are still served.
    auto inner = request(server.port(), "GET", "/files/sub/inner.jpg");
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->status, 200);
    EXPECT_EQ(inner->body, "JPEG");
    // No such file exists in the folder. The redirect depends on the name index.html alone and
    // comes before any lookup.
    auto index = request(server.port(), "GET", "/files/sub/index.html");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 301);
    EXPECT_EQ(index->header("Location"), "./");
}

TEST_F(FilesTest, RedirectBodiesEscapeHTML) {
    // The target holds an ampersand, both kinds of quotes and angle brackets. Unescaped, the
    // double quote would close the href attribute and the rest would be read as markup.
    router.get("/away", [](Request&, ResponseWriter& w) { w.redirect(302, "/x?a=1&b=\"<'>\""); });
    test::TestServer server(router.handler());
    auto away = request(server.port(), "GET", "/away");
    ASSERT_TRUE(away);
    EXPECT_EQ(away->status, 302);
    EXPECT_EQ(away->body, "<a href=\"/x?a=1&amp;b=&#34;&lt;&#39;&gt;&#34;\">Found</a>.\n\n");
}

// Every reply of the web UI carries the policy that lets its pages run
// only the server's own scripts.
TEST(Frontend, IndexFallbackCacheHeadersAndScriptPolicy) {
    // Names are stored without a leading slash, which the requests below all have.
    static const embedded::File files[] = {
        {"index.html", "<!doctype html><title>ui</title>"},
        {"assets/app-1a2b.js", "console.log(1)"},
        {"favicon.ico", "ICO"},
        {"swagger/swagger-ui.css", "body{}"},
    };
    Router r;
    r.get("/*", frontendHandler(files));
    test::TestServer server(r.handler());
    const std::string index = "<!doctype html><title>ui</title>";
    const char* noCache = "no-cache, no-store, must-revalidate";
    // 31536000 seconds are 365 days. Only files below assets/ get this; the favicon and the
    // swagger files carry no cache header.
    const char* forever = "public, max-age=31536000, immutable";
    struct Case {
        const char* path;
        int status;
        std::string body;
        const char* type;
        const char* cache;
        const char* location;
    } cases[] = {
        {"/", 200, index, "text/html; charset=utf-8", noCache, ""},
        {"/library/anything", 200, index, "text/html; charset=utf-8", noCache, ""},
        {"/assets/app-1a2b.js", 200, "console.log(1)", "text/javascript; charset=utf-8", forever, ""},
        {"/assets/missing.js", 200, index, "text/html; charset=utf-8", noCache, ""},
        {"/assets/", 200, index, "text/html; charset=utf-8", noCache, ""},
        {"/favicon.ico", 200, "ICO", "image/vnd.microsoft.icon", "", ""},
        {"/swagger/swagger-ui.css", 200, "body{}", "text/css; charset=utf-8", "", ""},
        {"/index.html", 301, "", "", "", "./"},
        {"/assets", 301, "", "", "", "assets/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto res = request(server.port(), "GET", c.path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->header("Cache-Control"), c.cache);
        EXPECT_EQ(res->header("Location"), c.location);
        // Checked outside the 200 branch, so redirects have to carry the policy as well.
        EXPECT_EQ(res->header("Content-Security-Policy"),
                  "script-src 'self'; object-src 'none'; base-uri 'self'; frame-ancestors 'none'");
        if (c.status == 200) {
            EXPECT_EQ(res->body, c.body);
            EXPECT_EQ(res->header("Content-Type"), c.type);
        }
    }
    // Embedded files support ranges too: bytes 0 to 6 are the seven letters of "console".
    auto ranged = request(server.port(), "GET", "/assets/app-1a2b.js", {"Range: bytes=0-6"});
    ASSERT_TRUE(ranged);
    EXPECT_EQ(ranged->status, 206);
    EXPECT_EQ(ranged->body, "console");
}

}  // namespace
}  // namespace mavlet::http
