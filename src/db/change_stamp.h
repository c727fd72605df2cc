// Values a component keeps with one connection until the database changes,
// such as a count that every refresh of a page asks for.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "db/db.h"
#include "platform/result.h"

namespace mavlet::db {

// Which state of the database a connection last saw: it differs after any
// write, by this connection (rows it changed, triggers included), another
// connection of the process or another process. A rollback of this
// connection's own writes does not move it back, so stamps are taken and
// compared outside transactions only.
struct ChangeStamp {
    int64_t dataVersion = -1;
    int64_t ownChanges = -1;
    bool operator==(const ChangeStamp&) const = default;
};

// Read it before the value it guards, so a value is never stamped newer than
// the state it was read from.
Result<ChangeStamp> ChangeStampOf(Connection& conn);

// A value computed on a connection and the stamp read before it.
struct StampedValue {
    ChangeStamp stamp;
    std::any value;
};

// The slot named `key` kept with this connection; it goes when the
// connection closes. Null when the connection cannot keep one. Use it only
// while holding the connection.
std::optional<StampedValue>* RememberedOn(Connection& conn, std::string_view key);

bool InTransaction(Connection& conn);

namespace detail {

// The value kept under `key` while `readStamp()` gives the stamp it was kept
// with, else `compute()`'s, kept from now on. The stamp is read before the
// value, so a value is never kept as older than it is. Inside a
// transaction, or when readStamp gives no stamp, it is computed afresh and
// not kept.
template <typename T, typename ReadStamp, typename Compute>
Result<T> RememberedBy(Connection& conn, std::string_view key, ReadStamp&& readStamp, Compute&& compute) {
    auto* kept = InTransaction(conn) ? nullptr : RememberedOn(conn, key);
    if (!kept) return compute();
    Result<std::optional<ChangeStamp>> stamp = readStamp();
    if (!stamp) return stamp.error();
    if (!*stamp) return compute();
    if (*kept && (*kept)->stamp == **stamp) {
        if (const T* value = std::any_cast<T>(&(*kept)->value)) return *value;
    }
    Result<T> fresh = compute();
    if (fresh) *kept = StampedValue{**stamp, *fresh};
    return fresh;
}

}  // namespace detail

// The value kept under `key` while the database has not changed since it was
// computed, else `compute()`'s, kept from now on. Inside a transaction it is
// computed afresh and not kept.
template <typename T, typename Compute>
Result<T> Remembered(Connection& conn, std::string_view key, Compute&& compute) {
    return detail::RememberedBy<T>(
        conn, key,
        [&]() -> Result<std::optional<ChangeStamp>> {
            auto stamp = ChangeStampOf(conn);
            if (!stamp) return stamp.error();
            return std::optional<ChangeStamp>(*stamp);
        },
        std::forward<Compute>(compute));
}

// The number of figure_versions named `figure`, which the database's
// triggers move with every write that can change that figure; none when the
// database has no such number.
Result<std::optional<int64_t>> FigureVersionOf(Connection& conn, std::string_view figure);

// As Remembered, but the value is kept while the named figure's version
// stays, whatever else is written: for figures that cost much to add up and
// that most writes leave alone. Without a version the value is computed
// afresh each time.
template <typename T, typename Compute>
Result<T> RememberedWhileFigure(Connection& conn, std::string_view key, std::string_view figure, Compute&& compute) {
    return detail::RememberedBy<T>(
        conn, key,
        [&]() -> Result<std::optional<ChangeStamp>> {
            auto version = FigureVersionOf(conn, figure);
            if (!version) return version.error();
            if (!*version) return std::optional<ChangeStamp>();
            return std::optional<ChangeStamp>(ChangeStamp{.dataVersion = **version, .ownChanges = 0});
        },
        std::forward<Compute>(compute));
}

}  // namespace mavlet::db
