// The image codec on its own: a JPEG written and read back keeps its size and
// colour, drawing clips to the window, and bytes that are no picture are refused;
// HEIF photos decode turned as their files say, TIFF orientation tags read.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "image/image.h"
#include "platform/files.h"
#include "platform/text.h"
#include "support/media_fixtures.h"
#include "support/testsupport.h"
#include "support/wait.h"

namespace mavlet::image {
namespace {

// The picture is pure red at three bytes a pixel, and the checks read the centre pixel (12, 8).
// JPEG is lossy, so colours are compared within 8 levels while the size must match exactly.
TEST(ImageCodec, JPEGRoundTripKeepsSizeAndColour) {
    test::TempDir dir;
    Image red(24, 16);
    for (int y = 0; y < red.height; ++y) {
        for (int x = 0; x < red.width; ++x) red.row(y)[x * 3] = 200;
    }
    const std::string path = dir.file("red.jpg");
    ASSERT_TRUE(WriteJPEGFile(red, path, 90, 0644).ok());
    auto bytes = platform::ReadFile(path);
    ASSERT_TRUE(bytes.ok());
    auto back = DecodeJPEG(*bytes);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(back->width, 24);
    EXPECT_EQ(back->height, 16);
    EXPECT_NEAR(back->row(8)[12 * 3], 200, 8);
    EXPECT_NEAR(back->row(8)[12 * 3 + 1], 0, 8);
}

TEST(ImageCodec, DrawIntoCutsOffOutsideTheWindow) {
    Image dst(4, 4);
    Image src(3, 3);
    for (auto& byte : src.rgb) byte = 255;
    // Pixels (2, 2) and (3, 3) must take the source's 255, while (1, 1) and (1, 2), just outside
    // the drawn corner, must keep their 0.
    DrawInto(dst, src, 2, 2, 2, 2);
    EXPECT_EQ(dst.row(2)[2 * 3], 255);
    EXPECT_EQ(dst.row(3)[3 * 3], 255);
    EXPECT_EQ(dst.row(1)[1 * 3], 0);
    EXPECT_EQ(dst.row(2)[1 * 3], 0);
}

TEST(ImageCodec, RefusesBytesThatAreNoPicture) {
    // Two of these inputs stop right after the opening bytes of a JPEG or PNG, so a decoder that
    // trusted the signature alone would be caught.
    for (const std::string& bytes : {std::string(), std::string("not a picture"), std::string("\xff\xd8\xff", 3),
                                     std::string("\x89PNG\r\n\x1a\n", 8)}) {
        EXPECT_FALSE(DecodeJPEG(bytes).ok());
        EXPECT_FALSE(DecodePNG(bytes).ok());
    }
}

// Uses thresholds rather than exact values because the fixtures pass through a lossy codec. The
// caller must keep x and y inside the picture, as nothing here checks them.
bool reddish(const Image& img, int x, int y) {
    const uint8_t* p = img.row(y) + static_cast<size_t>(x) * 3;
    return p[0] > 170 && p[1] < 90 && p[2] < 90;
}

TEST(HEIF, DecodesTurnedAsTheFileSays) {
    test::TempDir dir;
    // Stored 64x48 with the red quadrant at the top left.
    const struct {
        int orientation, width, height;
        // The stored quadrant is 32x24, so its centre is (16, 12). A half turn moves it to (64 -
        // 16, 48 - 12) = (48, 36), a clockwise quarter turn to (48 - 12, 16) = (36, 16), and a
        // counter-clockwise one to (12, 64 - 16) = (12, 48).
        int redX, redY;  // the red quadrant's centre once turned
    } cases[] = {
        {1, 64, 48, 16, 12},
        {3, 64, 48, 48, 36},  // 180 degrees
        {6, 48, 64, 36, 16},  // 90 degrees clockwise
        {8, 48, 64, 12, 48},  // 90 degrees counter-clockwise
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orientation);
        const std::string path = dir.file(strprintf("o%d.heic", c.orientation));
        test::makeHEIF(path, 64, 48, c.orientation);
        auto bytes = platform::ReadFile(path);
        ASSERT_TRUE(bytes.ok());
        EXPECT_TRUE(LooksLikeHEIF(*bytes));
        auto img = DecodeHEIF(*bytes);
        ASSERT_TRUE(img.ok()) << img.error().message;
        EXPECT_EQ(img->width, c.width);
        EXPECT_EQ(img->height, c.height);
        EXPECT_TRUE(reddish(*img, c.redX, c.redY));
        // The point mirrored through the centre must not be red, or a picture that came out red
        // all over would pass. For orientation 6 that point is (48 - 1 - 36, 64 - 1 - 16) = (11,
        // 47).
        EXPECT_FALSE(reddish(*img, c.width - 1 - c.redX, c.height - 1 - c.redY));
    }
}

TEST(HEIF, OtherFilesAreNoHEIF) {
    test::TempDir dir;
    // An MP4 is the near miss here: it is built from the same kind of boxes as HEIF, so finding
    // that container is not enough to call a file HEIF.
    test::makeClip(dir.file("clip.mp4"), 1);
    test::makeImage(dir.file("photo.jpg"));
    for (const char* name : {"clip.mp4", "photo.jpg"}) {
        SCOPED_TRACE(name);
        auto bytes = platform::ReadFile(dir.file(name));
        ASSERT_TRUE(bytes.ok());
        EXPECT_FALSE(LooksLikeHEIF(*bytes));
        EXPECT_FALSE(DecodeHEIF(*bytes).ok());
    }
    EXPECT_FALSE(LooksLikeHEIF(""));
    EXPECT_FALSE(DecodeHEIF("not a picture").ok());
}

// Owns a descriptor for one scope. Copying is deleted because two owners would close the same
// number twice. A failed open leaves -1, which fd() hands on and the destructor skips.
class OpenFile {
public:
    explicit OpenFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~OpenFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

TEST(HEIF, SizeAsShownAndPPMCopyOfTheDecodedPicture) {
    test::TempDir dir;
    // One upright and one quarter-turned file, so the size is seen both kept at 64x48 and swapped
    // to 48x64.
    for (int orientation : {1, 6}) {
        SCOPED_TRACE(orientation);
        const std::string path = dir.file(strprintf("o%d.heic", orientation));
        test::makeHEIF(path, 64, 48, orientation);
        // The same descriptor serves HEIFSize and then DecodeHEIFToPPM, so the second call has to
        // work whatever read position the first one left.
        OpenFile file(path);
        auto size = HEIFSize(file.fd());
        ASSERT_TRUE(size.ok()) << size.error().message;
        EXPECT_EQ(size->width, orientation == 1 ? 64 : 48);
        EXPECT_EQ(size->height, orientation == 1 ? 48 : 64);

        const std::string ppm = dir.file(strprintf("o%d.ppm", orientation));
        {
            // The copy's pixels stay taken while its reader holds them.
            auto pixels = DecodeHEIFToPPM(file.fd(), ppm, 0600);
            ASSERT_TRUE(pixels.ok()) << pixels.error().message;
            // One unit per pixel, 64 * 48 = 3072. The figure holds for both orientations because
            // turning only swaps the sides.
            EXPECT_EQ(HEIFDecodeBudget().InUse(), 64 * 48);
        }
        // Leaving the block destroyed the result, and that alone must give the pixels back.
        EXPECT_EQ(HEIFDecodeBudget().InUse(), 0);
        auto bytes = platform::ReadFile(path);
        ASSERT_TRUE(bytes.ok());
        auto img = DecodeHEIF(*bytes);
        ASSERT_TRUE(img.ok()) << img.error().message;
        const std::string rows(img->rgb.begin(), img->rgb.end());
        // Compares the whole file byte for byte with the in-memory decode. The header carries the
        // turned size, and the rows follow without padding.
        EXPECT_EQ(test::readFile(ppm), strprintf("P6\n%d %d\n255\n", size->width, size->height) + rows);
    }
    // The file written by the loop exists and can be opened, so the refusal comes from its
    // content. The temporary OpenFile lives until the end of the full expression, which keeps the
    // descriptor open during the call.
    EXPECT_FALSE(HEIFSize(OpenFile(dir.file("o1.ppm")).fd()).ok());
}

// A header that states a picture far beyond any camera's is refused before
// anything is decoded or written.
TEST(HEIF, APictureFarLargerThanAnyCamerasIsRefused) {
    test::TempDir dir;
    const std::string path = dir.file("huge.heic");
    test::makeHEIF(path);
    // 20000 * 15000 is 300 million pixels, above the 268 million named in the expected message.
    test::setHEIFStatedSize(path, 20000, 15000);
    auto bytes = platform::ReadFile(path);
    ASSERT_TRUE(bytes.ok());
    auto img = DecodeHEIF(*bytes);
    ASSERT_FALSE(img.ok());
    EXPECT_EQ(img.error().code, kPictureTooLarge);
    EXPECT_EQ(img.error().message, "picture too large: 20000x15000 pixels, more than 268 million");
    OpenFile file(path);
    auto written = DecodeHEIFToPPM(file.fd(), dir.file("huge.ppm"), 0600);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().code, kPictureTooLarge);
    // The refusal must come before the output file is created, and the check after it shows that
    // no pixels stay taken.
    EXPECT_FALSE(test::exists(dir.file("huge.ppm")));
    EXPECT_EQ(HEIFDecodeBudget().InUse(), 0);
}

// Shares wait until the ones held leave room, in the order they were asked
// for; one larger than the whole is taken alone.
TEST(PixelBudget, SharesWaitTheirTurnInOrder) {
    PixelBudget budget(100);
    // Held in an optional so that reset() can release the share in the middle of the test.
    std::optional<PixelBudget::Share> held(budget.Take(60));
    std::vector<int> order;
    std::mutex mu;
    auto taker = [&](int64_t units, int name) {
        // units and name are copied because they are parameters of taker and end when it returns,
        // while the thread is still running. The captured locals outlive the threads, which are
        // joined below.
        return std::thread([&, units, name] {
            auto share = budget.Take(units);
            std::lock_guard lock(mu);
            order.push_back(name);
        });
    };
    std::thread large = taker(60, 1);
    // Waits until the large request is queued before starting the small one; the order in which
    // threads are started does not settle the order in which they ask.
    EXPECT_TRUE(test::waitUntil([&] { return budget.Waiting() == 1; }, std::chrono::seconds(10)));
    std::thread small = taker(10, 2);  // would fit beside the held share, but comes later
    // With 60 of 100 units held, another 60 would make 120 and has to wait. The 10 would make only
    // 70, yet it must queue behind the earlier request.
    EXPECT_TRUE(test::waitUntil([&] { return budget.Waiting() == 2; }, std::chrono::seconds(10)));
    {
        // The lock ends with this block. Held across the joins below, it would block the takers,
        // which need it to record their names.
        std::lock_guard lock(mu);
        EXPECT_TRUE(order.empty());
    }
    EXPECT_EQ(budget.InUse(), 60);
    held.reset();
    large.join();
    small.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(budget.InUse(), 0);
    {
        // 500 exceeds the whole budget of 100, so waiting for room would never end; it is granted
        // because nothing else is held.
        auto whole = budget.Take(500);
        EXPECT_EQ(budget.InUse(), 500);
    }
    EXPECT_EQ(budget.InUse(), 0);
}

// A file that cannot be opened passes -1 on to TIFFOrientation, which the missing-file case below
// relies on to get 1.
int orientationOf(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int orientation = TIFFOrientation(fd);
    if (fd >= 0) ::close(fd);
    return orientation;
}

TEST(TIFF, OrientationTagAsWritten) {
    test::TempDir dir;
    const std::string plain = dir.file("plain.tiff");
    test::makeImage(plain);
    EXPECT_EQ(orientationOf(plain), 1);
    for (int orientation : {1, 3, 5, 6, 8}) {
        SCOPED_TRACE(orientation);
        const std::string path = dir.file(strprintf("o%d.tiff", orientation));
        test::makeImage(path);
        test::setEXIFOrientation(path, orientation);
        EXPECT_EQ(orientationOf(path), orientation);
    }
    // Only a TIFF says anything here.
    const std::string jpeg = dir.file("turned.jpg");
    test::makeImage(jpeg);
    test::setEXIFOrientation(jpeg, 6);
    EXPECT_EQ(orientationOf(jpeg), 1);
    EXPECT_EQ(orientationOf(dir.file("missing.tiff")), 1);
}

TEST(PPM, HoldsTheHeaderAndEveryPixel) {
    test::TempDir dir;
    Image img(5, 3);
    // Row 2, pixel 4, channel 2 is the last of the 5 * 3 * 3 = 45 bytes, so finding 77 at the end
    // of the file shows that nothing was cut off or added.
    img.row(2)[4 * 3 + 2] = 77;
    ASSERT_TRUE(WritePPMFile(img, dir.file("a.ppm"), 0600).ok());
    const std::string bytes = test::readFile(dir.file("a.ppm"));
    const std::string header = "P6\n5 3\n255\n";
    ASSERT_EQ(bytes.size(), header.size() + 5 * 3 * 3);
    EXPECT_EQ(bytes.substr(0, header.size()), header);
    EXPECT_EQ(static_cast<uint8_t>(bytes.back()), 77);
    EXPECT_FALSE(WritePPMFile(img, dir.file("no/such/folder.ppm"), 0600).ok());
}

}  // namespace
}  // namespace mavlet::image
