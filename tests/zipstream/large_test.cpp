// Archives past 4 GiB from sparse files: each test copies and checks 4.2 GiB
// (half a minute on a busy machine), so they carry the label slow and stay
// out of the quick set.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/testsupport.h"
#include "support/zip_check.h"
#include "zipstream/file_sink.h"
#include "zipstream/writer.h"

using namespace mavlet;
using nlohmann::json;
using test::FileSink;

namespace {

// Copies a file into the open entry piece by piece.
Status copyFile(zipstream::Writer& zip, const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return Error("open");
    std::vector<char> buf(1 << 20);
    Status st;
    while (st) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        st = zip.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    ::close(fd);
    return st;
}

// Writes only the 4 KiB pages of the archive that hold anything but zeros,
// so an archive of mostly zeros stays a small sparse file on disk.
class SparseFileSink {
public:
    explicit SparseFileSink(const std::string& path) : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)) {}
    ~SparseFileSink() { close(); }
    zipstream::Sink sink() {
        return [this](std::string_view bytes) {
            while (!bytes.empty()) {
                const size_t room = kPage - static_cast<size_t>(offset_ % kPage);
                const std::string_view piece = bytes.substr(0, room);
                if (piece.find_first_not_of('\0') != std::string_view::npos &&
                    ::pwrite(fd_, piece.data(), piece.size(), static_cast<off_t>(offset_)) !=
                        static_cast<ssize_t>(piece.size())) {
                    return false;
                }
                offset_ += piece.size();
                bytes.remove_prefix(piece.size());
            }
            return true;
        };
    }
    void close() {
        if (fd_ >= 0) {
            (void)::ftruncate(fd_, static_cast<off_t>(offset_));
            ::close(fd_);
        }
        fd_ = -1;
    }

private:
    static constexpr size_t kPage = 4096;
    int fd_;
    uint64_t offset_ = 0;
};

std::string sparseFile(const std::string& path, uint64_t size, const std::string& tail) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())),
              static_cast<ssize_t>(tail.size()));
    ::close(fd);
    return path;
}

}  // namespace

// A 4.2 GiB sparse file needs ZIP64 sizes: Info-ZIP reads it back whole
// (checking every CRC), Python through the central directory.
TEST(ZipStream, LargeSparseFileNeedsZip64Sizes) {
    test::TempDir dir;
    const uint64_t size = 4200ull << 20;
    const std::string big = sparseFile(dir.file("big.bin"), size, "the end");
    const std::string out = dir.file("big.zip");
    {
        FileSink file(out);
        zipstream::Writer zip(file.sink());
        ASSERT_TRUE(zip.AddBytes("metadata.json", "{}\n").ok());
        ASSERT_TRUE(zip.BeginEntry("media/big.bin", size).ok());
        ASSERT_TRUE(copyFile(zip, big).ok());
        ASSERT_TRUE(zip.AddBytes("media/after.txt", "after").ok());
        ASSERT_TRUE(zip.Finish().ok());
    }
    (void)::unlink(big.c_str());
    std::string unzipText;
    EXPECT_TRUE(test::unzipTestPasses(out, &unzipText)) << unzipText;
    json z = test::readZipMember(out, "media/after.txt");
    ASSERT_TRUE(z["ok"].get<bool>()) << z.dump();
    EXPECT_EQ(z["names"], json::array({"metadata.json", "media/big.bin", "media/after.txt"}));
    EXPECT_EQ(z["sizes"][1].get<uint64_t>(), size);
    EXPECT_EQ(z["data"], "after");
}

// Stored in Deflate's uncompressed blocks (level 0) the archive grows past
// 4 GiB, so the entry after the big one starts at an offset only ZIP64 can
// hold; the readers find it through the central directory alone.
TEST(ZipStream, OffsetsPastFourGiB) {
    test::TempDir dir;
    const uint64_t size = 4200ull << 20;
    const std::string big = sparseFile(dir.file("big.bin"), size, "the end");
    const std::string out = dir.file("offsets.zip");
    {
        SparseFileSink file(out);
        zipstream::Writer zip(file.sink(), 0, 1 << 20);
        ASSERT_TRUE(zip.BeginEntry("media/big.bin", size).ok());
        ASSERT_TRUE(copyFile(zip, big).ok());
        const uint64_t afterOffset = zip.bytesWritten();
        ASSERT_TRUE(zip.AddBytes("media/after.txt", "after").ok());
        ASSERT_TRUE(zip.Finish().ok());
        EXPECT_GT(afterOffset, 0x100000000ull);
    }
    (void)::unlink(big.c_str());
    json z = test::readZipMember(out, "media/after.txt");
    ASSERT_TRUE(z["ok"].get<bool>()) << z.dump();
    EXPECT_EQ(z["names"], json::array({"media/big.bin", "media/after.txt"}));
    EXPECT_EQ(z["data"], "after");
    EXPECT_EQ(test::unzipMember(out, "media/after.txt").value_or("<failed>"), "after");
}
