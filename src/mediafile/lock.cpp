/*
 * Serialises work per media id through a shared table whose entries exist only while someone holds
 * or awaits them. One mutex guards the table, and waiting releases it, so other ids proceed.
 */
#include "mediafile/lock.h"

namespace mavlet::mediafile {

MediaLock::MediaLock(MediaLocks& locks, int64_t mediaId) : locks_(locks), id_(mediaId) {
    std::unique_lock lock(locks_.mu_);
    entry_ = &locks_.entries_[mediaId];
    // Counted before waiting, so the departing holder sees a user left and keeps the entry this
    // waiter points to.
    ++entry_->users;
    entry_->released.wait(lock, [&] { return !entry_->held; });
    entry_->held = true;
}

MediaLock::~MediaLock() {
    std::lock_guard lock(locks_.mu_);
    entry_->held = false;
    if (--entry_->users == 0) {
        locks_.entries_.erase(id_);
    } else {
        entry_->released.notify_one();
    }
}

size_t MediaLocks::InUse() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

int MediaLocks::Users(int64_t mediaId) const {
    std::lock_guard lock(mu_);
    const auto found = entries_.find(mediaId);
    return found == entries_.end() ? 0 : found->second.users;
}

}  // namespace mavlet::mediafile
