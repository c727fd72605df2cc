// Server-sent events: the model download, the AI job status and the package
// installation stream their progress this way.
//
//   if (!startSSE(w, SSEProxyBuffering::Off)) return;
//   while (working && writeSSEEvent(w, statusJSON())) wait();
//
// Each event is one frame "data: <JSON>\n\n" sent as one chunk and flushed at
// once; no event names, identifiers or keep-alive comments.
#pragma once

#include <optional>

#include "api/core/reply.h"
#include "http/response.h"

namespace mavlet::api {

// Off adds "X-Accel-Buffering: no", which keeps a buffering proxy from
// holding the frames back.
enum class SSEProxyBuffering { Default, Off };

// Sets Content-Type "text/event-stream", Cache-Control "no-cache" and
// Connection "keep-alive" and starts the 200 stream. False when the client
// is gone.
bool startSSE(http::ResponseWriter& w, SSEProxyBuffering buffering = SSEProxyBuffering::Default);

// Sends one frame, the value encoded as writeJSON encodes it (<, > and &
// escaped, invalid UTF-8 replaced). A value holding a NaN or an infinite
// number is not sent. False when the frame was not sent: the client is gone,
// the write stalled, or the value cannot be encoded.
bool writeSSEEvent(http::ResponseWriter& w, const ordered_json& value);
bool writeSSEEvent(http::ResponseWriter& w, const json& value);

// The token-free event streams open at once are at most this many (the web
// UI holds one or two per tab), so a local process without the token cannot
// fill the server's connections with them.
inline constexpr int kMaxTokenFreeStreams = 32;

// One place among the open token-free event streams, held while it lives.
class TokenFreeStreamSlot {
public:
    TokenFreeStreamSlot(TokenFreeStreamSlot&& other) noexcept;
    TokenFreeStreamSlot(const TokenFreeStreamSlot&) = delete;
    TokenFreeStreamSlot& operator=(const TokenFreeStreamSlot&) = delete;
    TokenFreeStreamSlot& operator=(TokenFreeStreamSlot&&) = delete;
    ~TokenFreeStreamSlot();

private:
    friend std::optional<TokenFreeStreamSlot> takeTokenFreeStreamSlot(http::ResponseWriter& w);
    TokenFreeStreamSlot() = default;
    bool held_ = true;
};

// A place for a token-free event stream. When every place is taken the
// request is answered 503 "too many event streams" and the result is empty;
// the connection is then idle like any answered one, so it is the first to
// go when the server needs room (closing it would hold it while it drains).
std::optional<TokenFreeStreamSlot> takeTokenFreeStreamSlot(http::ResponseWriter& w);

// The frame text itself, for producers that queue frames for another thread.
// Empty when the value cannot be encoded.
std::string sseFrame(const ordered_json& value);
std::string sseFrame(const json& value);

}  // namespace mavlet::api
