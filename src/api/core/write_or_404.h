// A write transaction that the rows a request names can refuse.
//
//   bool done = writeOr404(h, w, "UpdateTag", [&](db::Connection& conn, std::string& refusal) -> Status {
//       if (Status s = library::requireRow(conn, "tags", id, "tag not found", refusal); !s) return s;
//       return library::UpdateTag(conn, id, edit);
//   });
//   if (done) replyStatus(w, "updated");
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <utility>

#include "api/core/handler.h"
#include "api/core/reply.h"
#include "platform/files.h"

namespace mavlet::api {

// Runs fn in one write transaction. A `refusal` that fn sets (a missing row
// the request names; fn then returns an error, so nothing it wrote stays) is
// answered as 404 with that text, any other failure by `fail(error)`. True
// when the changes are committed; otherwise the reply has been written.
template <typename Fn, typename Fail>
requires std::invocable<Fail&, const Error&>
bool writeOr404(Handler& h, http::ResponseWriter& w, Fn&& fn, Fail&& fail) {
    std::string refusal;
    Status st = h.writer.WriteTx([&](db::Connection& conn) -> Status {
        refusal.clear();
        return fn(conn, refusal);
    });
    if (!refusal.empty()) {
        w.error(404, refusal);
        return false;
    }
    if (!st) {
        fail(st.error());
        return false;
    }
    return true;
}

// The same with other failures answered through internalError with `tag`.
template <typename Fn>
bool writeOr404(Handler& h, http::ResponseWriter& w, std::string_view tag, Fn&& fn) {
    return writeOr404(h, w, std::forward<Fn>(fn), [&](const Error& err) { internalError(w, tag, err); });
}

// A create through writeOr404: `make(conn, refusal)` gives the new row's id;
// answers {"id", "status":"created"} once it is committed.
template <typename Make>
void createOr404(Handler& h, http::ResponseWriter& w, std::string_view tag, Make&& make) {
    int64_t id = 0;
    bool done = writeOr404(h, w, tag, [&](db::Connection& conn, std::string& refusal) -> Status {
        Result<int64_t> made = make(conn, refusal);
        if (!made) return made.error();
        id = *made;
        return OkStatus();
    });
    if (done) replyCreated(w, id);
}

// A finished file `tmp` (a picture beside its place) renamed over `target`
// inside the transaction in which `record` (run first, as fn above) stores
// it: the file and its row change together, or neither does and `tmp` is
// removed. Answers as writeOr404 with `tag`.
template <typename Record>
bool publishOr404(Handler& h, http::ResponseWriter& w, std::string_view tag, const std::string& tmp,
                  const std::string& target, Record&& record) {
    std::string refusal;
    Status st = h.writer.WriteTx([&](db::Connection& conn) -> Status {
        refusal.clear();
        if (Status recorded = record(conn, refusal); !recorded) return recorded;
        return platform::RenameReplace(tmp, target);
    });
    // The temporary goes before the reply, so a client that looks once it has
    // the answer finds nothing left over.
    if (!st) (void)platform::RemoveFile(tmp);  // clean-up; the failure is answered below
    if (!refusal.empty()) {
        w.error(404, refusal);
    } else if (!st) {
        internalError(w, tag, st.error());
    }
    return st.ok() && refusal.empty();
}

}  // namespace mavlet::api
