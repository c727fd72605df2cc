// What a ResponseWriter needs from the connection under it. Internal to the
// http component.
#pragma once

#include <initializer_list>
#include <string_view>

namespace mavlet::http {
class ResponseWriter;
}

namespace mavlet::http::detail {

class Transport {
public:
    virtual ~Transport() = default;
    // Writes every piece in order. `streaming` selects the inactivity deadline
    // (this write must finish within the write time-out) instead of the one
    // deadline of a whole reply. False when the write failed or timed out.
    virtual bool send(std::initializer_list<std::string_view> pieces, bool streaming) = 0;
    // Whether the peer has closed its side of the connection.
    virtual bool peerClosed() = 0;
    // Closes the connection at once.
    virtual void abort() = 0;
    // Whether the server is draining (no keep-alive for new replies).
    virtual bool draining() = 0;
    // Whether the request's body was left unread (refused before it was
    // needed): the connection then carries no further request.
    virtual bool bodyUnread() = 0;
};

// Lets the connection complete a reply after the handler returned.
class ResponseControl {
public:
    static void finish(ResponseWriter& w);
    static bool reusable(const ResponseWriter& w);
};

}  // namespace mavlet::http::detail
