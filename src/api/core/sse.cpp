/*
 * Turns JSON values into event-stream frames and counts the open token-free streams. Frames come
 * from frameOf, which returns an empty string for a value it refuses; sendFrame turns that into
 * false without writing. The counter is raised by takeTokenFreeStreamSlot and lowered by the
 * destructor of the slot that still holds the place.
 */
#include "api/core/sse.h"

#include <atomic>
#include <cmath>

#include "platform/json_text.h"

namespace mavlet::api {
namespace {

// Descends into arrays and objects, so {"a": [1, NaN]} is refused as a whole.
template <typename J>
bool encodable(const J& value) {
    if (value.is_number_float()) return std::isfinite(value.template get<double>());
    if (value.is_array() || value.is_object()) {
        for (const auto& item : value) {
            if (!encodable(item)) return false;
        }
    }
    return true;
}

template <typename J>
std::string frameOf(const J& value) {
    if (!encodable(value)) return {};
    return "data: " + platform::DumpJSON(value) + "\n\n";
}

bool sendFrame(http::ResponseWriter& w, const std::string& frame) { return !frame.empty() && w.writeChunk(frame); }

std::atomic<int> openTokenFreeStreams{0};

}  // namespace

// The source gives up its claim, so that one place is not subtracted twice.
TokenFreeStreamSlot::TokenFreeStreamSlot(TokenFreeStreamSlot&& other) noexcept : held_(other.held_) {
    other.held_ = false;
}

TokenFreeStreamSlot::~TokenFreeStreamSlot() {
    if (held_) openTokenFreeStreams.fetch_sub(1);
}

std::optional<TokenFreeStreamSlot> takeTokenFreeStreamSlot(http::ResponseWriter& w) {
    // fetch_add returns the count before the addition: with 31 open the caller gets the last
    // place, with 32 it takes its addition back.
    if (openTokenFreeStreams.fetch_add(1) >= kMaxTokenFreeStreams) {
        openTokenFreeStreams.fetch_sub(1);
        w.error(503, "too many event streams");
        return std::nullopt;
    }
    return TokenFreeStreamSlot();
}

bool startSSE(http::ResponseWriter& w, SSEProxyBuffering buffering) {
    auto& h = w.headers();
    h.set("Content-Type", "text/event-stream");
    h.set("Cache-Control", "no-cache");
    h.set("Connection", "keep-alive");
    if (buffering == SSEProxyBuffering::Off) h.set("X-Accel-Buffering", "no");
    return w.startStream(200);
}

std::string sseFrame(const ordered_json& value) { return frameOf(value); }
std::string sseFrame(const json& value) { return frameOf(value); }

bool writeSSEEvent(http::ResponseWriter& w, const ordered_json& value) { return sendFrame(w, frameOf(value)); }
bool writeSSEEvent(http::ResponseWriter& w, const json& value) { return sendFrame(w, frameOf(value)); }

}  // namespace mavlet::api
