#include "mediafile/lock.h"

#include <condition_variable>
#include <mutex>
#include <unordered_map>

namespace mavlet::mediafile {

struct MediaLock::Entry {
    bool held = false;
    int users = 0;  // holder and waiters; the entry goes when none is left
    std::condition_variable released;
};

namespace {

struct Table {
    std::mutex mu;
    std::unordered_map<int64_t, MediaLock::Entry> entries;
};

Table& table() {
    static Table* t = new Table();  // never destroyed: detached rewrites may outlive main
    return *t;
}

}  // namespace

MediaLock::MediaLock(int64_t mediaId) : id_(mediaId) {
    Table& t = table();
    std::unique_lock lock(t.mu);
    entry_ = &t.entries[mediaId];
    ++entry_->users;
    entry_->released.wait(lock, [&] { return !entry_->held; });
    entry_->held = true;
}

MediaLock::~MediaLock() {
    Table& t = table();
    std::lock_guard lock(t.mu);
    entry_->held = false;
    if (--entry_->users == 0) {
        t.entries.erase(id_);
    } else {
        entry_->released.notify_one();
    }
}

size_t LocksInUse() {
    Table& t = table();
    std::lock_guard lock(t.mu);
    return t.entries.size();
}

}  // namespace mavlet::mediafile
