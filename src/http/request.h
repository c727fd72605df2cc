// One HTTP request as handlers see it. The body is read only when a route
// is about to run (the router asks for it), so a request the middlewares
// refuse never has its body read.
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/headers.h"
#include "platform/result.h"

namespace mavlet::http {

class Router;

// How reading a request body ended.
enum class BodyRead {
    Done,
    TooLarge,   // over the limit; nothing more was read
    Malformed,  // the framing is broken
    Lost,       // the client went away or missed the read deadline
};
// Reads the body into `out`, refusing more than `limit` bytes. Given by the
// connection the request came in on.
using BodySource = std::function<BodyRead(std::size_t limit, std::string& out)>;

class Request {
public:
    using Param = std::pair<std::string, std::string>;

    Request() = default;

    // Builds a request from a method and an origin-form target ("/path?query").
    // Fails for a target that does not begin with "/" or a path with a broken
    // percent escape.
    static Result<Request> make(std::string method, std::string target);

    const std::string& method() const { return method_; }
    // The request target exactly as sent, query included.
    const std::string& target() const { return target_; }
    // The path with percent escapes decoded.
    const std::string& path() const { return path_; }
    // The path as sent, before decoding.
    const std::string& rawPath() const { return rawPath_; }
    const std::string& rawQuery() const { return rawQuery_; }
    // "HTTP/1.1" or "HTTP/1.0".
    const std::string& protocol() const { return protocol_; }
    // Peer address as "host:port".
    const std::string& remoteAddr() const { return remoteAddr_; }

    // First value of a query parameter, "" when absent.
    std::string query(std::string_view name) const;
    std::vector<std::string> queryValues(std::string_view name) const;
    bool hasQuery(std::string_view name) const;
    // Every decoded name/value pair in the order of the query.
    const std::vector<Param>& queryParams() const { return query_; }

    const Headers& headers() const { return headers_; }
    Headers& headers() { return headers_; }
    std::string header(std::string_view name) const { return headers_.get(name); }
    std::string host() const { return headers_.get("Host"); }

    // Value of the first cookie with this name, if the request carries one.
    std::optional<std::string> cookie(std::string_view name) const;

    // Empty until readBody ran (the router runs it before a route's handler).
    const std::string& body() const { return body_; }
    // Reads the body from the connection, at most `limit` bytes; once. Done
    // at once when the body was set directly or there is none.
    BodyRead readBody(std::size_t limit);

    // Value of a "{name}" segment of the matched route ("*" for the rest of
    // the path under a trailing "*"); "" when the route has none.
    std::string pathParam(std::string_view name) const;
    const std::vector<Param>& pathParams() const { return params_; }

    // Values that middlewares hand to later stages of the same request.
    void setValue(std::string key, std::any value) { values_[std::move(key)] = std::move(value); }
    const std::any* value(std::string_view key) const;
    template <typename T>
    const T* valueAs(std::string_view key) const {
        const std::any* v = value(key);
        return v ? std::any_cast<T>(v) : nullptr;
    }

    void setProtocol(std::string protocol) { protocol_ = std::move(protocol); }
    void setRemoteAddr(std::string addr) { remoteAddr_ = std::move(addr); }
    void setBody(std::string body) {
        body_ = std::move(body);
        bodySource_ = nullptr;
    }
    void setBodySource(BodySource source) { bodySource_ = std::move(source); }
    void setPathParam(std::string name, std::string value);

private:
    friend class Router;

    std::string method_;
    std::string target_;
    std::string path_;
    std::string rawPath_;
    std::string rawQuery_;
    std::string protocol_ = "HTTP/1.1";
    std::string remoteAddr_;
    std::vector<Param> query_;
    Headers headers_;
    std::string body_;
    BodySource bodySource_;
    std::vector<Param> params_;
    std::map<std::string, std::any, std::less<>> values_;

    // Routing state: the decoded path segments and where the current
    // (possibly mounted) router starts matching them.
    std::vector<std::string> segments_;
    size_t routeBase_ = 0;
};

// Percent-decoding of a path ("+" stays as it is); nullopt for a broken escape.
std::optional<std::string> decodePath(std::string_view raw);
// Decoding of a query component: "+" is a blank, broken escapes stay literal.
std::string decodeQueryComponent(std::string_view raw);
// Splits "a=1&b=2" into decoded pairs, in order.
std::vector<Request::Param> parseQuery(std::string_view raw);

}  // namespace mavlet::http
