// A set of row ids that SQL tests with in_id_set(id): a condition that
// SQLite would otherwise evaluate from sub-selects into temporary tables.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "db/db.h"
#include "platform/result.h"

namespace mavlet::db {

// Dense small ids (as row ids are) take one bit each; others are listed.
class IdSet {
public:
    void insert(int64_t id);
    bool contains(int64_t id) const {
        if (id >= 0 && static_cast<uint64_t>(id) < bits_.size() * 64) {
            return (bits_[static_cast<size_t>(id) >> 6] >> (id & 63)) & 1;
        }
        return std::binary_search(sparse_.begin(), sparse_.end(), id);
    }
    size_t size() const { return size_; }

private:
    std::vector<uint64_t> bits_;
    std::vector<int64_t> sparse_;  // ids beyond the bitmap, ascending
    size_t size_ = 0;
};

// Makes in_id_set(id) on one connection test one set while the scope lives;
// statements that call it must be finished before the scope ends.
class IdSetScope {
public:
    static Result<IdSetScope> Install(Connection& conn, std::shared_ptr<const IdSet> set);
    IdSetScope(IdSetScope&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
    IdSetScope& operator=(IdSetScope&&) = delete;
    ~IdSetScope();

private:
    explicit IdSetScope(Connection* conn) : conn_(conn) {}
    Connection* conn_;
};

}  // namespace mavlet::db
