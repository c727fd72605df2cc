// GET /api/media/{id}/stream?transcode=1 of a photo a browser cannot show
// (HEIC, HEIF, TIFF): a JPEG of the whole picture, upright, made within a
// heavy-operation slot; a picture far larger than any camera's is refused.
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "api/stream_fixture.h"
#include "image/image.h"
#include "platform/text.h"
#include "support/media_fixtures.h"
#include "support/wait.h"

using namespace mavlet;
using namespace std::chrono_literals;
using namespace std::string_literals;
using api::test::alive;
using api::test::ffmpegChildrenWith;
using api::test::StreamRoutesTest;

namespace {

std::string renderingURL(int64_t id) {
    return strprintf("/api/media/%lld/stream?transcode=1", static_cast<long long>(id));
}

}  // namespace

TEST_F(StreamRoutesTest, PhotosABrowserCannotShowAreRenderedAsUprightJPEG) {
    const struct {
        const char* name;
        int orientation;
        int width, height;  // of the rendering
    } cases[] = {
        {"photo.heic", 1, 64, 48}, {"turned.HEIC", 6, 48, 64}, {"photo.heif", 8, 48, 64},
        {"photo.tiff", 1, 64, 48}, {"turned.tiff", 6, 48, 64}, {"upside.tif", 3, 64, 48},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = media.file(c.name);
        mavlet::test::makePhoto(path, 64, 48, c.orientation);
        const int64_t id = addMedia(c.name, "photo");
        auto r = fetch(renderingURL(id));
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
        auto img = image::DecodeJPEG(r.body);
        ASSERT_TRUE(img.ok()) << img.error().message;
        EXPECT_EQ(img->width, c.width);
        EXPECT_EQ(img->height, c.height);
        // The file itself is still what the plain stream serves.
        EXPECT_EQ(fetch(strprintf("/api/media/%lld/stream", static_cast<long long>(id))).body,
                  mavlet::test::readFile(path));
    }
    // No decoded copy stays behind in the data directory.
    for (const auto& entry : std::filesystem::directory_iterator(cfg->DataDir)) {
        EXPECT_NE(entry.path().extension(), ".ppm") << entry.path();
    }
}

TEST_F(StreamRoutesTest, APhotoThatDoesNotDecodeIsAFailure) {
    mavlet::test::writeFile(media.file("broken.heic"),
                            "\0\0\0\x18"
                            "ftypheic\0\0\0\0mif1heic"s);
    mavlet::test::writeFile(media.file("broken.tiff"), "II*\0\x08\0\0\0 this is no picture"s);
    for (const char* name : {"broken.heic", "broken.tiff"}) {
        SCOPED_TRACE(name);
        auto r = fetch(renderingURL(addMedia(name, "photo")));
        EXPECT_EQ(r.status, 500);
        EXPECT_TRUE(startsWith(r.body, "rendering failed: ")) << r.body;
    }
}

namespace {

// The photos a rendering test holds back: each is a pipe the test holds open
// for writing, so ffmpeg opens it at once and then waits for the bytes.
struct HeldBackPhoto {
    std::string path;
    int writer = -1;
    int64_t id = 0;

    void deliver(const std::string& bytes) {
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(writer, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        release();
    }
    void release() {
        if (writer >= 0) ::close(writer);
        writer = -1;
    }
};

// Whether an ffmpeg child has opened `path` itself, beside the descriptor it
// was given: bytes written to a pipe before that would be lost with its
// last writer.
bool openedByFFmpeg(const std::string& path) {
    for (pid_t pid : ffmpegChildrenWith(path)) {
        int opened = 0;
        // The process may end during the walk: its folder then reads as empty.
        std::error_code gone;
        for (std::filesystem::directory_iterator fd(strprintf("/proc/%d/fd", pid), gone), end; !gone && fd != end;
             fd.increment(gone)) {
            std::error_code ec;
            if (std::filesystem::read_symlink(fd->path(), ec) == path) ++opened;
        }
        if (opened >= 2) return true;
    }
    return false;
}

bool isJPEGOf(const std::string& body, int width, int height) {
    auto img = image::DecodeJPEG(body);
    return img.ok() && img->width == width && img->height == height;
}

bool decodedCopyLeft(const std::string& dataDir) {
    for (const auto& entry : std::filesystem::directory_iterator(dataDir)) {
        if (entry.path().extension() == ".ppm") return true;
    }
    return false;
}

}  // namespace

// A viewer stepping through a folder sends a burst of renderings: no more
// ffmpeg runs at once than there are heavy-operation slots; the rest wait
// for a free one and are rendered then.
TEST_F(StreamRoutesTest, RenderingsTakeAHeavySlotAndTheRestWaitTheirTurn) {
    std::signal(SIGPIPE, SIG_IGN);
    cfg->Concurrent.heavy_ops = 2;
    // ffmpeg reads no TIFF from a pipe: the pipes named .tiff deliver a JPEG,
    // rendered by the same route.
    mavlet::test::makeImage(media.file("source.jpg"), 64, 48);
    const std::string picture = mavlet::test::readFile(media.file("source.jpg"));
    std::vector<HeldBackPhoto> photos(3);
    for (size_t i = 0; i < photos.size(); ++i) {
        photos[i].path = media.file(strprintf("held-%zu.tiff", i));
        ASSERT_EQ(::mkfifo(photos[i].path.c_str(), 0600), 0);
        photos[i].writer = ::open(photos[i].path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(photos[i].writer, 0);
        photos[i].id = addMedia(photos[i].path, "photo");
    }
    struct Release {
        std::vector<HeldBackPhoto>& photos;
        ~Release() {
            for (auto& p : photos) p.release();
        }
    } release{photos};
    auto running = [&](size_t i) { return ffmpegChildrenWith(photos[i].path).size(); };
    std::vector<std::unique_ptr<http::test::Connection>> clients;
    for (const auto& photo : photos) {
        clients.push_back(std::make_unique<http::test::Connection>(port()));
        ASSERT_TRUE(clients.back()->sendRequest("GET", renderingURL(photo.id)));
    }
    ASSERT_TRUE(mavlet::test::waitUntil([&] { return running(0) + running(1) + running(2) == 2; }, 10s));
    // Nothing tells that the third waits; a real pause gives a third ffmpeg the time to show.
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(running(0) + running(1) + running(2), 2u);
    const size_t waiting = running(0) == 0 ? 0 : running(1) == 0 ? 1 : 2;
    const size_t first = waiting == 0 ? 1 : 0;
    const size_t second = waiting == 2 ? 1 : 2;

    // The first photo arrives: its JPEG comes, and the one waiting takes the slot.
    ASSERT_TRUE(mavlet::test::waitUntil([&] { return openedByFFmpeg(photos[first].path); }, 10s));
    photos[first].deliver(picture);
    auto done = clients[first]->readResponse(30s);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->status, 200);
    EXPECT_TRUE(isJPEGOf(done->body, 64, 48));
    ASSERT_TRUE(mavlet::test::waitUntil([&] { return running(waiting) == 1; }, 10s));
    EXPECT_EQ(running(first) + running(second) + running(waiting), 2u);

    for (size_t i : {second, waiting}) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(mavlet::test::waitUntil([&] { return openedByFFmpeg(photos[i].path); }, 10s));
        photos[i].deliver(picture);
        auto served = clients[i]->readResponse(30s);
        ASSERT_TRUE(served.has_value());
        EXPECT_EQ(served->status, 200);
        EXPECT_TRUE(isJPEGOf(served->body, 64, 48));
    }
}

// A HEIF photo whose header states a picture far larger than any camera's
// is refused before it is decoded, with its size in the reply.
TEST_F(StreamRoutesTest, APictureFarLargerThanAnyCamerasIsRefusedNamingItsSize) {
    const struct {
        uint32_t width, height;
        const char* reply;  // its start
    } cases[] = {
        {20000, 15000, "picture too large: 20000x15000 pixels, more than 268 million\n"},
        // Past what libheif reads at all: it names the size itself.
        {40000, 40000, "picture too large: heif: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        const std::string name = strprintf("huge-%u.heic", c.width);
        mavlet::test::makeHEIF(media.file(name));
        mavlet::test::setHEIFStatedSize(media.file(name), c.width, c.height);
        auto r = fetch(renderingURL(addMedia(name, "photo")));
        EXPECT_EQ(r.status, 422);
        EXPECT_TRUE(startsWith(r.body, c.reply)) << r.body;
        EXPECT_NE(r.body.find(strprintf("%ux%u", c.width, c.height)), std::string::npos) << r.body;
    }
    EXPECT_FALSE(decodedCopyLeft(cfg->DataDir));
}

// The JPEG goes out as ffmpeg writes it; a client that leaves mid-reply
// ends the run, and the decoded copy it read goes with it.
TEST_F(StreamRoutesTest, AClientLeavingMidReplyEndsTheRenderingAndItsDecodedCopy) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::string path = media.file("noise.heic");
    // Its JPEG (about 9 MB) is more than the socket and pipe buffers hold.
    mavlet::test::makeNoisyHEIF(path, 3000, 2000);
    const int64_t id = addMedia("noise.heic", "photo");
    pid_t ffmpeg = 0;
    {
        http::test::Connection client(port());
        client.setReceiveBuffer(4096);
        ASSERT_TRUE(client.sendRequest("GET", renderingURL(id)));
        auto head = client.readHead(30s);
        ASSERT_TRUE(head.has_value());
        EXPECT_EQ(head->status, 200);
        EXPECT_EQ(head->header("Content-Type"), "image/jpeg");
        auto chunk = client.readChunk(30s);
        ASSERT_TRUE(chunk.has_value());
        EXPECT_TRUE(startsWith(*chunk, "\xFF\xD8"));
        // The rest of the JPEG waits for the client to read on.
        auto running = ffmpegChildrenWith(path);
        ASSERT_EQ(running.size(), 1u);
        ffmpeg = running.front();
        EXPECT_TRUE(decodedCopyLeft(cfg->DataDir));
    }  // the client hangs up
    EXPECT_TRUE(mavlet::test::waitUntil([&] { return !alive(ffmpeg); }, 10s)) << "ffmpeg still running";
    EXPECT_TRUE(mavlet::test::waitUntil([&] { return !decodedCopyLeft(cfg->DataDir); }, 10s))
        << "the decoded copy stayed";
}
