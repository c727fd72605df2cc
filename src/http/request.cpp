/*
 * Builds a request from its target and answers lookups on its query, cookies, path parameters and
 * attached values. Request::make splits the target at the first '?', then derives the decoded
 * path, the query pairs and the path segments from the stored raw strings. Path and query share
 * one percent decoder with different settings: a broken escape fails a path but stays literal in a
 * query. The body stays with a one-shot source until readBody moves it into the request.
 */
#include "http/request.h"

namespace mavlet::http {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes %XX escapes; a broken escape either fails or stays literal.
std::optional<std::string> percentDecode(std::string_view raw, bool plusIsBlank, bool strict) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '%') {
            // Two more characters must follow the percent sign. With fewer, both digits become -1
            // and the escape counts as broken, so the reads below stay within raw.
            bool complete = i + 2 < raw.size();
            int hi = complete ? hexValue(raw[i + 1]) : -1;
            int lo = complete ? hexValue(raw[i + 2]) : -1;
            if (hi < 0 || lo < 0) {
                if (strict) return std::nullopt;
                out.push_back(c);
                continue;
            }
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plusIsBlank) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// One leading slash is dropped and empty segments are kept: "/a//b/" gives "a", "", "b", "", and
// "/" gives a single empty segment.
std::vector<std::string> splitSegments(std::string_view path) {
    std::vector<std::string> out;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    size_t start = 0;
    while (true) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            out.emplace_back(path.substr(start));
            break;
        }
        out.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

}  // namespace

std::optional<std::string> decodePath(std::string_view raw) { return percentDecode(raw, false, true); }

// The dereference relies on strict being false: percentDecode returns nullopt in strict mode only.
std::string decodeQueryComponent(std::string_view raw) { return *percentDecode(raw, true, false); }

std::vector<Request::Param> parseQuery(std::string_view raw) {
    std::vector<Request::Param> out;
    size_t start = 0;
    // start may equal the size, as after the last '&' of "a=1&". substr then gives an empty pair,
    // which is skipped.
    while (start <= raw.size()) {
        size_t amp = raw.find('&', start);
        std::string_view pair = raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (!pair.empty()) {
            size_t eq = pair.find('=');
            std::string_view name = pair.substr(0, eq);
            std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
            // Decoding comes after the splitting, so an escaped separator stays data: "a=1%262" is
            // one pair with the value "1&2". A name without '=' gets the value "".
            out.emplace_back(decodeQueryComponent(name), decodeQueryComponent(value));
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return out;
}

Result<Request> Request::make(std::string method, std::string target) {
    if (target.empty() || target.front() != '/') return Error("invalid request target " + target);
    Request req;
    req.method_ = std::move(method);
    req.target_ = std::move(target);
    // The view is taken once the target has been moved into its final member; a view of the
    // parameter would not be reliable after the move.
    std::string_view t = req.target_;
    size_t q = t.find('?');
    req.rawPath_ = std::string(t.substr(0, q));
    if (q != std::string_view::npos) req.rawQuery_ = std::string(t.substr(q + 1));
    // The raw path is decoded once, as a whole, and the segments are then cut from the result.
    auto decoded = decodePath(req.rawPath_);
    if (!decoded) return Error("invalid URL escape in path " + req.rawPath_);
    req.path_ = std::move(*decoded);
    req.query_ = parseQuery(req.rawQuery_);
    req.segments_ = splitSegments(req.path_);
    return req;
}

std::string Request::query(std::string_view name) const {
    for (const auto& [key, value] : query_) {
        if (key == name) return value;
    }
    return {};
}

std::vector<std::string> Request::queryValues(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [key, value] : query_) {
        if (key == name) out.push_back(value);
    }
    return out;
}

bool Request::hasQuery(std::string_view name) const {
    for (const auto& param : query_) {
        if (param.first == name) return true;
    }
    return false;
}

BodyRead Request::readBody(std::size_t limit) {
    if (!bodySource_) return BodyRead::Done;
    // The source is taken out before it runs, so a second call returns Done at once, even if the
    // first one failed. A moved-from std::function has an unspecified state, hence the explicit
    // reset.
    BodySource source = std::move(bodySource_);
    bodySource_ = nullptr;
    return source(limit, body_);
}

std::optional<std::string> Request::cookie(std::string_view name) const {
    for (const std::string& line : headers_.values("Cookie")) {
        std::string_view rest = line;
        while (!rest.empty()) {
            size_t semi = rest.find(';');
            std::string_view pair = rest.substr(0, semi);
            rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
            while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
            while (!pair.empty() && pair.back() == ' ') pair.remove_suffix(1);
            size_t eq = pair.find('=');
            // Names are compared case-sensitively, and pieces without '=' are passed over. The
            // first match over the Cookie lines wins.
            if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
            std::string_view value = pair.substr(eq + 1);
            // One pair of enclosing quotes is removed; the size test keeps a lone quote from
            // counting as both ends.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            return std::string(value);
        }
    }
    return std::nullopt;
}

std::string Request::pathParam(std::string_view name) const {
    // Searched from the back, so the value set last wins when a name was set more than once.
    for (auto it = params_.rbegin(); it != params_.rend(); ++it) {
        if (it->first == name) return it->second;
    }
    return {};
}

void Request::setPathParam(std::string name, std::string value) {
    params_.emplace_back(std::move(name), std::move(value));
}

// The pointer refers to the stored entry itself, so a later setValue with the same key changes
// what it points to.
const std::any* Request::value(std::string_view key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
}

}  // namespace mavlet::http
