/*
 * Exchanges a file with a symbolic link on a background thread until stop() joins the thread, puts
 * the file back under its own name and removes the link.
 */
#include "support/link_swapper.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace mavlet::test {
namespace {

bool swapNames(const std::string& a, const std::string& b) {
    // RENAME_EXCHANGE swaps both names atomically, so the swap itself never leaves the path
    // missing.
    return ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

bool isLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

LinkSwapper::LinkSwapper(std::string path, const std::string& target)
    : path_(std::move(path)), spare_(path_ + ".swap") {
    EXPECT_EQ(::symlink(target.c_str(), spare_.c_str()), 0) << spare_;
    thread_ = std::thread([this] {
        while (!stop_.load()) {
            if (swapNames(path_, spare_)) {
                ++flips_;
            } else if (errno != ENOENT) {  // a route moved the file away (into an archive, say)
                ADD_FAILURE() << "swap " << path_ << ": " << errno;
                return;
            }
            std::this_thread::yield();
        }
    });
}

LinkSwapper::~LinkSwapper() { stop(); }

int64_t LinkSwapper::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    // An odd number of flips leaves the link at path_, and one more swap undoes that. The thread
    // must be joined first, or it could flip again. A second call finds no link and changes
    // nothing.
    if (isLink(path_) && !isLink(spare_)) {
        EXPECT_TRUE(swapNames(path_, spare_)) << path_;
    }
    if (isLink(spare_)) ::unlink(spare_.c_str());
    return flips_.load();
}

}  // namespace mavlet::test
