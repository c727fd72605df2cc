/*
 * Turns a multipart/form-data body into plain fields and uploaded files. parseMultipartForm checks
 * the request's type, boundary and size, then parseMultipartBody steps from one delimiter to the
 * next, reading a part's headers up to a blank line and taking the bytes before the following
 * delimiter as its content. parseHeaderParams splits both the request's Content-Type and a part's
 * Content-Disposition. A framing error fails the whole parse with no partial form, while a
 * well-framed part that isn't form-data or has no name is skipped. Field values and file data are
 * copied out of the body.
 */
#include "http/multipart.h"

#include <cctype>
#include <cerrno>

namespace mavlet::http {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The first match wins when a parameter is repeated. Names are compared exactly, which is enough
// because parseHeaderParams has already lower-cased them.
std::string paramValue(const std::vector<std::pair<std::string, std::string>>& params, std::string_view name) {
    for (const auto& [key, value] : params) {
        if (key == name) return value;
    }
    return {};
}

// Tells a parameter that is missing from one that is present but empty; paramValue returns "" for
// both.
bool hasParam(const std::vector<std::pair<std::string, std::string>>& params, std::string_view name) {
    for (const auto& p : params) {
        if (p.first == name) return true;
    }
    return false;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// RFC 5987 form: charset'language'percent-encoded (UTF-8 only).
std::string decodeExtendedValue(std::string_view v) {
    // Both quotes must be there even when the language between them is empty: UTF-8''a%20b decodes
    // to "a b". Without a second quote, or with another charset, the result is "".
    size_t first = v.find('\'');
    size_t second = first == std::string_view::npos ? first : v.find('\'', first + 1);
    if (second == std::string_view::npos) return {};
    if (lower(v.substr(0, first)) != "utf-8") return {};
    std::string out;
    for (size_t i = second + 1; i < v.size(); ++i) {
        // An escape needs two hex digits after the percent sign; otherwise the sign is kept as it
        // stands, so "50%" comes through unchanged.
        if (v[i] == '%' && i + 2 < v.size() && hexValue(v[i + 1]) >= 0 && hexValue(v[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(v[i + 1]) * 16 + hexValue(v[i + 2])));
            i += 2;
        } else {
            out.push_back(v[i]);
        }
    }
    return out;
}

std::string baseName(std::string_view name) {
    // Both separators count on every platform: a/b\c.txt gives c.txt, and a name that ends in a
    // separator gives "".
    size_t cut = name.find_last_of("/\\");
    if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
    return std::string(name);
}

// Finds "--boundary" at the start of a line, from `from` on.
size_t findDelimiter(std::string_view body, std::string_view delimiter, size_t from) {
    while (true) {
        size_t at = body.find(delimiter, from);
        // A match at offset 0 or right after a newline counts. One in the middle of a line is
        // content, so the search resumes one byte further on.
        if (at == std::string_view::npos || at == 0 || body[at - 1] == '\n') return at;
        from = at + 1;
    }
}

}  // namespace

std::pair<std::string, std::vector<std::pair<std::string, std::string>>> parseHeaderParams(std::string_view value) {
    std::vector<std::pair<std::string, std::string>> params;
    size_t semi = value.find(';');
    std::string type = lower(trim(value.substr(0, semi)));
    std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
    while (!rest.empty()) {
        rest = trim(rest);
        size_t eq = rest.find('=');
        size_t nextSemi = rest.find(';');
        // A piece without '=' before its semicolon is skipped: "form-data; x; name=a" yields just
        // name. Past this check eq is a real offset, which the substr calls below rely on.
        if (eq == std::string_view::npos || (nextSemi != std::string_view::npos && nextSemi < eq)) {
            rest = nextSemi == std::string_view::npos ? std::string_view() : rest.substr(nextSemi + 1);
            continue;
        }
        std::string name = lower(trim(rest.substr(0, eq)));
        rest = trim(rest.substr(eq + 1));
        std::string val;
        if (!rest.empty() && rest.front() == '"') {
            size_t i = 1;
            for (; i < rest.size() && rest[i] != '"'; ++i) {
                // A backslash takes the next character literally, so an escaped quote doesn't end
                // the value.
                if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
                val.push_back(rest[i]);
            }
            rest = i < rest.size() ? rest.substr(i + 1) : std::string_view();
            // Whatever stands between the closing quote and the next semicolon is dropped.
            size_t after = rest.find(';');
            rest = after == std::string_view::npos ? std::string_view() : rest.substr(after + 1);
        } else {
            size_t end = rest.find(';');
            val = std::string(trim(rest.substr(0, end)));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
        params.emplace_back(std::move(name), std::move(val));
    }
    return {type, params};
}

std::string MultipartForm::value(std::string_view field) const {
    for (const auto& [name, v] : values) {
        if (name == field) return v;
    }
    return {};
}

const FormFile* MultipartForm::file(std::string_view field) const {
    for (const FormFile& f : files) {
        if (f.field == field) return &f;
    }
    return nullptr;
}

Result<MultipartForm> parseMultipartBody(std::string_view body, std::string_view boundary) {
    // MIME allows a boundary of at most 70 characters.
    if (boundary.empty() || boundary.size() > 70) return Error("multipart: invalid boundary");
    std::string delimiter = "--" + std::string(boundary);
    size_t at = findDelimiter(body, delimiter, 0);
    if (at == std::string_view::npos) return Error("multipart: no opening boundary");

    MultipartForm form;
    while (true) {
        size_t pos = at + delimiter.size();
        if (body.substr(pos, 2) == "--") return form;  // closing delimiter
        while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
        if (body.substr(pos, 2) == "\r\n") {
            pos += 2;
        } else if (body.substr(pos, 1) == "\n") {
            pos += 1;
        } else {
            return Error("multipart: malformed boundary line");
        }

        Headers headers;
        while (true) {
            size_t eol = body.find('\n', pos);
            if (eol == std::string_view::npos) return Error("multipart: unexpected end of part headers");
            std::string_view line = body.substr(pos, eol - pos);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            pos = eol + 1;
            if (line.empty()) break;
            size_t colon = line.find(':');
            if (colon == std::string_view::npos) return Error("multipart: malformed part header");
            headers.add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        }

        // The search starts at the first content byte, which follows a newline, so a part with no
        // content is found too: next then equals pos.
        size_t next = findDelimiter(body, delimiter, pos);
        if (next == std::string_view::npos) return Error("multipart: missing closing boundary");
        size_t end = next;
        // The line break before a delimiter belongs to the delimiter, so one "\n" or "\r\n" is
        // cut: "hi\r\n--b" has the content "hi". Testing end against pos keeps an empty part from
        // reaching back into its headers.
        if (end > pos && body[end - 1] == '\n') --end;
        if (end > pos && body[end - 1] == '\r') --end;
        std::string_view content = body.substr(pos, end - pos);

        auto [disposition, params] = parseHeaderParams(headers.get("Content-Disposition"));
        std::string name = paramValue(params, "name");
        if (disposition == "form-data" && !name.empty()) {
            // filename* takes precedence whenever it is present. If it decodes to "", the part is
            // treated as a plain field even when a filename parameter is there as well.
            std::string filename = hasParam(params, "filename*") ? decodeExtendedValue(paramValue(params, "filename*"))
                                                                 : paramValue(params, "filename");
            // Decided before the name is cut down, so an upload named "dir/" or ".." is still a
            // file, with an empty filename that callers must expect.
            bool isFile = !filename.empty();
            filename = baseName(filename);
            if (filename == "." || filename == "..") filename.clear();
            if (isFile) {
                // Braced initializers run left to right, so Content-Type is read before the last
                // member takes over the headers.
                form.files.push_back(
                    FormFile{name, filename, headers.get("Content-Type"), std::string(content), std::move(headers)});
            } else {
                form.values.emplace_back(name, std::string(content));
            }
        }
        // The delimiter that ended this part also opens the next one or, followed by "--", ends
        // the form.
        at = next;
    }
}

// Works on the body already held by the request, so readBody must have run first; an empty body
// fails for want of an opening boundary.
Result<MultipartForm> parseMultipartForm(const Request& req, std::size_t maxBytes) {
    auto [type, params] = parseHeaderParams(req.header("Content-Type"));
    if (type != "multipart/form-data") return Error("request Content-Type isn't multipart/form-data");
    std::string boundary = paramValue(params, "boundary");
    if (boundary.empty()) return Error("no multipart boundary param in Content-Type");
    if (req.body().size() > maxBytes) return Error("multipart: request body too large", EFBIG);
    return parseMultipartBody(req.body(), boundary);
}

}  // namespace mavlet::http
