// A thread that keeps flipping a path between its own file and a symbolic
// link to another one: it exchanges the path with a link kept under a second
// name, as fast as it can, until stopped. Routes that open a checked path a
// second time (or rename over it without looking) meet the link sooner or
// later. While a route has moved the file away (into an archive, say) and
// the path is gone, the flipping waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace mavlet::test {

class LinkSwapper {
public:
    // Creates `path + ".swap"` as a link to `target` and starts flipping.
    LinkSwapper(std::string path, const std::string& target);
    // Stops (as stop()).
    ~LinkSwapper();
    LinkSwapper(const LinkSwapper&) = delete;
    LinkSwapper& operator=(const LinkSwapper&) = delete;

    // Stops flipping, leaves the path as a file (not the link) and removes
    // the link. Returns the number of flips.
    int64_t stop();

private:
    std::string path_, spare_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> flips_{0};
    std::thread thread_;
};

}  // namespace mavlet::test
