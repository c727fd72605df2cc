#include "api/curation/duplicates.h"

#include <cmath>
#include <limits>
#include <optional>

#include "api/core/reply.h"
#include "applog/applog.h"
#include "duplicates/duplicates.h"
#include "library/media_query.h"
#include "pathutil/pathutil.h"
#include "platform/json_text.h"

namespace mavlet::api {
namespace {

// A fraction as a percentage with two decimals, halves away from zero.
double percentage(double similarity) { return std::round(similarity * 10000) / 100; }

void appendPair(std::string& out, const duplicates::ListedPair& p) {
    out += "{\"id\":";
    platform::AppendJSONInt(out, p.ID);
    out += ",\"media_id_a\":";
    platform::AppendJSONInt(out, p.MediaA);
    out += ",\"media_id_b\":";
    platform::AppendJSONInt(out, p.MediaB);
    out += ",\"detection_level\":";
    platform::AppendJSONInt(out, p.Level);
    out += ",\"similarity\":";
    platform::AppendJSONNumber(out, percentage(p.Similarity));
    out += ",\"status\":";
    platform::AppendJSONString(out, p.Status);
    out += ",\"filename_a\":";
    platform::AppendJSONString(out, p.NameA);
    out += ",\"thumb_a\":";
    platform::AppendJSONString(out, p.ThumbA);
    out += ",\"size_a\":";
    platform::AppendJSONInt(out, p.SizeA);
    out += ",\"filename_b\":";
    platform::AppendJSONString(out, p.NameB);
    out += ",\"thumb_b\":";
    platform::AppendJSONString(out, p.ThumbB);
    out += ",\"size_b\":";
    platform::AppendJSONInt(out, p.SizeB);
    out += '}';
}

// The listing's JSON array written as the rows arrive: a short list goes as
// one whole reply, a long one in chunks of about kChunk bytes, so the reply
// never sits in memory whole.
class PairListWriter {
public:
    explicit PairListWriter(http::ResponseWriter& w) : w_(w) { buf_.reserve(kChunk + 1024); }

    // False when the client is gone.
    bool add(const duplicates::ListedPair& p) {
        buf_ += any_ ? ',' : '[';
        any_ = true;
        appendPair(buf_, p);
        return buf_.size() < kChunk || flush();
    }

    void finish() {
        buf_ += any_ ? "]\n" : "[]\n";
        if (streaming_) {
            w_.writeChunk(buf_);
            return;
        }
        writeJSONText(w_, 200, buf_);
    }

    // A failure after the stream began cuts the connection, so the client
    // cannot take a truncated list for a complete one.
    void fail(const Error& err) {
        if (!streaming_) return internalError(w_, "ListDuplicates", err);
        LOGF("ERROR [ListDuplicates]: %s", err.message.c_str());
        w_.abort();
    }

private:
    static constexpr size_t kChunk = 64 * 1024;

    bool flush() {
        if (!streaming_) {
            if (!startJSONStream(w_)) return false;
            streaming_ = true;
        }
        const bool ok = w_.writeChunk(buf_);
        buf_.clear();
        return ok;
    }

    http::ResponseWriter& w_;
    std::string buf_;
    bool any_ = false;
    bool streaming_ = false;
};

// A query parameter that must be a whole number from `least` to `most`
// when given; answers 400 "invalid <name>" otherwise.
bool readBounded(const http::Request& req, http::ResponseWriter& w, const char* name, int64_t least, int64_t most,
                 std::optional<int64_t>& value) {
    if (!req.hasQuery(name)) return true;
    value = parseID(req.query(name));
    if (value && *value >= least && *value <= most) return true;
    w.error(400, std::string("invalid ") + name);
    return false;
}

// The key of a set, "<level>:<newest item>", when `name` is given; answers
// 400 "invalid <name>" when it is not one.
bool readSetKey(const http::Request& req, http::ResponseWriter& w, const char* name,
                std::optional<duplicates::SetKey>& key) {
    if (!req.hasQuery(name)) return true;
    const std::string text = req.query(name);
    const size_t colon = text.find(':');
    std::optional<int64_t> level, newest;
    if (colon != std::string::npos) {
        level = parseID(std::string_view(text).substr(0, colon));
        newest = parseID(std::string_view(text).substr(colon + 1));
    }
    if (level && *level >= 0 && *level <= 5 && newest && *newest >= 0) {
        key = duplicates::SetKey{.Level = *level, .Newest = *newest};
        return true;
    }
    w.error(400, std::string("invalid ") + name);
    return false;
}

// The window of the set order that `limit`, `offset`, `level`, `after` and
// `set_pairs` ask for; none when the request names none of them and wants
// the whole list as it always was. False once a bad value was answered.
bool readWindow(const http::Request& req, http::ResponseWriter& w, std::optional<duplicates::PairWindow>& window) {
    std::optional<int64_t> limit, offset, level, setPairs;
    std::optional<duplicates::SetKey> after;
    if (!readBounded(req, w, "limit", 1, library::kMaxLimit, limit) ||
        !readBounded(req, w, "offset", 0, std::numeric_limits<int64_t>::max(), offset) ||
        !readBounded(req, w, "level", 0, 5, level) || !readSetKey(req, w, "after", after) ||
        !readBounded(req, w, "set_pairs", 1, library::kMaxLimit, setPairs))
        return false;
    if (!limit && !offset && !level && !after && !setPairs) return true;
    window = duplicates::PairWindow{.Level = level, .After = after, .Offset = static_cast<size_t>(offset.value_or(0))};
    if (setPairs) window->SetPairs = static_cast<size_t>(*setPairs);
    if (limit) window->Limit = static_cast<size_t>(*limit);
    return true;
}

}  // namespace

void ScanDuplicates(Handler& h, http::Request&, http::ResponseWriter& w) {
    if (!h.duplicateScans) return w.error(500, "duplicate scan not available");
    duplicates::StartManualScan(h.duplicateScans, duplicates::ManualScanDeps{
                                                      .database = h.db,
                                                      .thumbnailer = h.thumb,
                                                      // A file outside the media roots is not read: it gets no hash.
                                                      .resolvePath =
                                                          [cfg = h.cfg](const std::string& stored) {
                                                              auto file = pathutil::ResolveMediaFile(
                                                                  stored, cfg->MediaPaths.get());
                                                              return file ? *file : std::string();
                                                          },
                                                  });
    replyStatus(w, "scan_started");
}

void ListDuplicates(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::string status = req.query("status");
    if (status.empty()) status = "open";
    std::optional<duplicates::PairWindow> window;
    if (!readWindow(req, w, window)) return;
    PairListWriter out(w);
    auto add = [&](const duplicates::ListedPair& p) { return out.add(p); };
    // A window's reply names the number of pairs in the whole order.
    auto counted = [&](size_t total) { w.headers().set("X-Total-Count", std::to_string(total)); };
    if (window) window->Status = status;
    auto listed = window ? duplicates::ListPairWindow(*h.duplicateOrders, *h.db, *window, add, counted)
                         : duplicates::ListPairs(*h.db, status, add);
    if (!listed) return out.fail(listed.error());
    if (!*listed) return;  // the client went away
    out.finish();
}

void ResolveDuplicate(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    std::string status;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("status", status); })) return;
    if (status != "kept_a" && status != "kept_b" && status != "skipped") return w.error(400, "invalid status");
    // The decision is only recorded; an unknown id changes nothing.
    Status updated = h.writer.WriteTx([&](db::Connection& c) { return duplicates::SetPairStatus(c, *id, status); });
    if (!updated) return internalError(w, "ResolveDuplicate", updated.error());
    replyStatus(w, "resolved");
}

}  // namespace mavlet::api
