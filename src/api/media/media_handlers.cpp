/*
 * Lists media with filters and paging, returns or edits single items, starts them in a player and
 * keeps their resume position. A listing turns the query parameters into a filter, then passes the
 * pieces of the database result to a PageWriter, which decides between one whole reply and a
 * stream. The handlers for one item take the id from the path and answer a failed query as an
 * internal error. Edits of the descriptive fields and the resume position run in a write
 * transaction on the handler's writer.
 */
#include "api/media/media_handlers.h"

#include <string>
#include <vector>

#include "api/core/reply.h"
#include "applog/applog.h"
#include "library/media_query.h"
#include "library/media_store.h"
#include "platform/text.h"
#include "vlc/vlc.h"

namespace mavlet::api {
namespace {

// ---- reading the request -----------------------------------------------------

std::string_view trimSpaces(std::string_view s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    // Nothing but whitespace; substr would throw if npos were used as its start.
    if (b == std::string_view::npos) return {};
    // For " 12 " the first kept index is 1 and the last is 2, so the length is 2 - 1 + 1 = 2.
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The ids of a comma-separated list; parts that are not integers are ignored.
std::vector<int64_t> idList(const std::string& list) {
    std::vector<int64_t> ids;
    if (list.empty()) return ids;
    for (const auto& part : splitString(list, ',')) {
        // "3, x,7" gives 3 and 7; duplicates are kept.
        if (auto id = parseID(trimSpaces(part))) ids.push_back(*id);
    }
    return ids;
}

// "1" and "0" set a flag filter; anything else leaves it off.
std::optional<bool> flagFilter(const std::string& value) {
    if (value == "1") return true;
    if (value == "0") return false;
    return std::nullopt;
}

void readFilters(library::MediaFilter& f, const http::Request& req) {
    f.MediaType = req.query("type");
    f.PersonID = req.query("person_id");
    f.Tags = idList(req.query("tags"));
    f.TagsExcluded = idList(req.query("tags_exclude"));
    f.Pennants = idList(req.query("pennants"));
    f.PennantsExcluded = idList(req.query("pennants_exclude"));
    f.ColorLabel = req.query("color_label");
    f.Favorite = flagFilter(req.query("favorite"));
    f.Organized = flagFilter(req.query("organized"));
    f.MinRating = parseID(req.query("min_rating"));
    f.Sort = req.query("sort");
    f.Ascending = req.query("order") == "asc";
}

void readPaging(library::MediaFilter& f, const http::Request& req) {
    auto limit = parseID(req.query("limit"));
    // 0 asks for the largest page, kMaxLimit. A limit that is negative, above kMaxLimit or not a
    // number is not clamped but ignored, and the filter's default stays.
    if (limit && *limit == 0)
        f.Limit = library::kMaxLimit;
    else if (limit && *limit > 0 && *limit <= library::kMaxLimit)
        f.Limit = *limit;
    auto offset = parseID(req.query("offset"));
    if (offset && *offset > 0) f.Offset = *offset;
}

// The filter the query parameters describe; answers 400 and returns nullopt
// for a bad expression.
std::optional<library::MediaFilter> parseFilter(const http::Request& req, http::ResponseWriter& w) {
    library::MediaFilter f;
    f.Text = req.query("q");
    // NUL bytes are taken out before the text is tested for emptiness, so a text of nothing else
    // counts as no search.
    std::erase(f.Text, '\0');
    const std::string mode = req.query("search_mode");
    // Regex mode needs a text; without one no expression is compiled, and ListMedia later goes by
    // the Regex pointer to choose how an empty page is written.
    if (!f.Text.empty() && mode == "regex") {
        auto re = library::CompileSearchRegex(f.Text);
        if (!re) {
            w.error(400, re.error().message);
            return std::nullopt;
        }
        f.Mode = library::SearchMode::Regex;
        f.Regex = std::move(*re);
    } else if (mode == "fuzzy") {
        f.Mode = library::SearchMode::Fuzzy;
    }
    readFilters(f, req);
    readPaging(f, req);
    return f;
}

// ---- writing the page ----------------------------------------------------------

// Writes the listing object. A page that fits in one piece goes out as one
// whole reply; a larger one is streamed piece by piece, so the reply is never
// held in memory as a whole.
class PageWriter {
public:
    // The buffer starts with an open object whose items value is still missing; add() or finish()
    // supplies it.
    explicit PageWriter(http::ResponseWriter& w) : w_(w) { buf_ = "{\"items\":"; }

    void add(const library::MediaItem& item) {
        // The first item opens the array, later ones are preceded by a comma. any_ stays set when
        // a flush empties the buffer, so the array is opened only once.
        buf_ += any_ ? ',' : '[';
        any_ = true;
        library::AppendMediaItemJSON(buf_, item);
    }

    // Sends what is buffered as part of a stream; false when the client is gone.
    bool flush() {
        if (!streaming_) {
            // The stream is started with the first piece only; from then on the status can no
            // longer change.
            if (!startJSONStream(w_)) return false;
            streaming_ = true;
        }
        bool ok = w_.writeChunk(buf_);
        buf_.clear();
        return ok;
    }

    // `nullWhenEmpty`: the regex filter writes null for a page without matches.
    void finish(bool nullWhenEmpty, int64_t limit, int64_t offset, int64_t total) {
        // No item was added, so no bracket is open and the whole value has to be written here.
        if (!any_)
            buf_ += nullWhenEmpty ? "null" : "[]";
        else
            buf_ += ']';
        // These fields follow the items because the total is known only when the query has ended.
        buf_ += ",\"limit\":" + std::to_string(limit);
        buf_ += ",\"offset\":" + std::to_string(offset);
        buf_ += ",\"total_count\":" + std::to_string(total);
        buf_ += "}\n";
        if (streaming_) {
            w_.writeChunk(buf_);
            return;
        }
        writeJSONText(w_, 200, buf_);
    }

    // A failure after the stream began cuts the connection, so the client
    // cannot take a truncated list for a complete one.
    void fail(const Error& err) {
        if (streaming_) {
            LOGF("ERROR [ListMedia]: %s", err.message.c_str());
            w_.abort();
            return;
        }
        // A search text or id list beyond SQLite's limits is the request's
        // fault, not the server's.
        if (db::IsQueryTooComplex(err)) {
            LOGF("ListMedia: search refused: %s", err.message.c_str());
            w_.error(400, "search too complex");
            return;
        }
        internalError(w_, "ListMedia", err);
    }

private:
    http::ResponseWriter& w_;
    std::string buf_;
    bool any_ = false;
    // Set by the first flush; from then on finish() and fail() must continue or cut the stream
    // instead of starting a reply.
    bool streaming_ = false;
};

}  // namespace

// ---- handlers ----------------------------------------------------------------

void ListMedia(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto filter = parseFilter(req, w);
    if (!filter) return;
    PageWriter page(w);
    auto lease = h.db->Acquire();
    if (!lease) return page.fail(lease.error());
    auto end = library::QueryPieces(**lease, *filter, [&](const std::vector<library::MediaItem>& piece, bool last) {
        for (const auto& item : piece) page.add(item);
        // The last piece stays in the buffer for finish(), so a result of one piece is not
        // streamed. With three pieces, two are flushed and the third goes out together with the
        // closing fields.
        return last || page.flush();  // false: the client went away
    });
    if (!end) return page.fail(end.error());
    // The client is gone, so no closing part is written.
    if (end->Stopped) return;
    page.finish(filter->Regex != nullptr, filter->Limit, filter->Offset, end->TotalCount);
}

void GetMedia(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    auto item = library::GetItem(*h.db, *id);
    if (!item) return internalError(w, "GetMedia", item.error());
    // The result has two levels: the outer one tells a failed query, the inner one an unknown id.
    if (!*item) return w.error(404, "not found");
    writeJSON(w, toJSON(**item));
}

void PlayMedia(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    auto target = library::GetPlayTarget(*h.db, *id);
    if (!target) return internalError(w, "PlayMedia/query", target.error());
    if (!*target) return w.error(404, "not found");

    const auto file = h.mediaFile((*target)->StoredPath, pathutil::Missing::Allow);
    if (!file) return w.error(404, "not found");
    const vlc::Opener opener = vlc::OpenerFor((*target)->MediaType == "photo", *file, h.cfg->ImageViewerPath.get(),
                                              h.cfg->PlayerPath.get(), h.cfg->PlayerArgs.get());
    if (Status started = vlc::Open(opener); !started) {
        // A missing program gets 503 with its own text; any other failure to start is internal.
        if (auto missing = vlc::MissingProgram(opener, started.error())) return w.error(503, *missing);
        return internalError(w, "PlayMedia/player", started.error());
    }

    // The player is running; a failed statistics write is logged, not answered.
    if (h.hasConsent("usage_stats")) {
        if (Status counted = library::CountPlay(*h.db, *id); !counted)
            LOGF("PlayMedia: play_count update error for media %lld: %s", static_cast<long long>(*id),
                 counted.error().message.c_str());
        if (Status recorded = library::RecordPlayHistory(*h.db, *id); !recorded)
            LOGF("PlayMedia: play_history insert error for media %lld: %s", static_cast<long long>(*id),
                 recorded.error().message.c_str());
    }
    replyStatus(w, "playing");
}

void UpdateMedia(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    library::DescriptiveFields fields;
    if (!decodeJSON(req, w, [&](JSONFields& f) {
            f.get("notes", fields.Notes)
                .get("language", fields.Language)
                .get("rights", fields.Rights)
                .get("publisher", fields.Publisher);
        }))
        return;
    // Carries the answer out of the transaction: an unknown id is not an error there, so the
    // lambda returns OK and the 404 is sent afterwards.
    bool known = true;
    Status st = h.writer.WriteTx([&](db::Connection& conn) -> Status {
        auto updated = library::UpdateDescriptiveFields(conn, *id, fields);
        if (!updated) return updated.error();
        known = *updated;
        return OkStatus();
    });
    if (!st) return internalError(w, "UpdateMedia", st.error());
    if (!known) return w.error(404, "not found");
    replyStatus(w, "updated");
}

void SaveResumePosition(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    double position = 0;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("position", position); })) return;
    bool known = true;
    Status st = h.writer.WriteTx([&](db::Connection& conn) -> Status {
        auto saved = library::SaveResumePosition(conn, *id, position);
        // Only a database error makes the transaction fail; a missing item is passed out through
        // known.
        if (!saved) return saved.error();
        known = *saved;
        return OkStatus();
    });
    if (!st) return internalError(w, "SaveResumePosition", st.error());
    if (!known) return w.error(404, "not found");
    replyStatus(w, "saved");
}

void GetResumePosition(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    auto position = library::GetResumePosition(*h.db, *id);
    if (!position) return internalError(w, "GetResumePosition", position.error());
    writeJSON(w, json{{"position", *position}});
}

}  // namespace mavlet::api
