// Replies and request decoding shared by every API handler.
//
//   auto id = pathID(req, w);                      // 400 "invalid id" on failure
//   if (!id) return;
//   std::string name;
//   if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("name", name); })) return;
//   if (auto st = ...; !st) return internalError(w, "RenameThing", st.error());
//   writeJSON(w, {{"id", *id}, {"status", "updated"}});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/request.h"
#include "http/response.h"
#include "platform/json_parse.h"
#include "platform/result.h"

namespace mavlet::db {
class Row;
}

namespace mavlet::api {

// Replies built from maps list their keys in ascending order (json); replies
// built from records keep the record's field order (ordered_json). A map
// inside a record is assigned as a json value, so it stays sorted:
//   ordered_json item; item["id"] = 1; item["counts"] = json(countsByName);
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// The 200 JSON reply: Content-Type "application/json", nosniff, DENY,
// no-store; <, > and & escaped, invalid UTF-8 replaced, one trailing line
// feed. The value is encoded whole before anything is sent. A value holding
// a NaN or infinite number cannot be encoded: the reply is then 500 through
// internalError instead.
void writeJSON(http::ResponseWriter& w, const ordered_json& value);
void writeJSON(http::ResponseWriter& w, const json& value);
// A braced object literal is a map: writeJSON(w, {{"status", "ok"}}).
void writeJSON(http::ResponseWriter& w, json::initializer_list_t value);

// The same with another status (201, 202, or a JSON-bodied client error).
void writeJSONStatus(http::ResponseWriter& w, int status, const ordered_json& value);
void writeJSONStatus(http::ResponseWriter& w, int status, const json& value);

// JSON text a handler encoded itself (escaped as writeJSON escapes, ending in
// a line feed), sent whole with the headers of writeJSON.
void writeJSONText(http::ResponseWriter& w, int status, std::string_view text);
// Starts a streamed 200 reply with the headers of writeJSON; the caller sends
// the JSON text in chunks. False when the client is gone.
bool startJSONStream(http::ResponseWriter& w);

// {"status": <status>}, the common action reply.
void replyStatus(http::ResponseWriter& w, std::string_view status);
// {"id": <id>, "status": "created"}, the reply of a row made.
void replyCreated(http::ResponseWriter& w, int64_t id);

// The JSON array of `items`, each in the form `form` writes:
//   writeJSON(w, listJSON(*tags, toJSON));
template <typename T>
ordered_json listJSON(const std::vector<T>& items, ordered_json (*form)(const T&)) {
    ordered_json list = ordered_json::array();
    for (const auto& item : items) list.push_back(form(item));
    return list;
}

// Unexpected failures: the process-log line "ERROR [<tag>]: <cause>" and a
// plain-text 500 {"error":"internal server error"}; the cause never reaches
// the client.
void internalError(http::ResponseWriter& w, std::string_view tag, const Error& err);
void internalError(http::ResponseWriter& w, std::string_view tag, std::string_view cause);

// A media file or sidecar whose name no longer held the file that was read
// (ESTALE), or where a file appeared that was not there (EEXIST), is left as
// it is: answers 409 "file changed meanwhile, nothing was replaced" and
// returns true. False, answering nothing, for any other error.
bool replyFileChanged(http::ResponseWriter& w, const Error& err);

// A decimal 64-bit id as a path or query parameter gives it (optional sign).
std::optional<int64_t> parseID(std::string_view text);
// The path parameter `name` as an id; answers 400 "invalid id" when it is not one.
std::optional<int64_t> pathID(const http::Request& req, http::ResponseWriter& w, std::string_view name = "id");

// Typed access to the members of a decoded JSON object, the way API clients
// expect it: an absent or null member leaves the target as it is; a member of
// another type (a number where a text belongs, 1.5 for an integer...) fails
// the whole decode.
class JSONFields {
public:
    explicit JSONFields(const json& object) : object_(object) {}

    JSONFields& get(std::string_view name, std::string& out);
    JSONFields& get(std::string_view name, int64_t& out);
    JSONFields& get(std::string_view name, int& out);
    JSONFields& get(std::string_view name, double& out);
    JSONFields& get(std::string_view name, bool& out);
    // Elements must be of the element type; a null element reads as its zero value.
    JSONFields& get(std::string_view name, std::vector<std::string>& out);
    JSONFields& get(std::string_view name, std::vector<int64_t>& out);
    // Engaged only when the member is present and not null.
    template <typename T>
    JSONFields& get(std::string_view name, std::optional<T>& out) {
        if (!present(name)) return *this;
        T value{};
        get(name, value);
        if (ok_) out = std::move(value);
        return *this;
    }
    // The member as it is (null included); untouched when absent.
    JSONFields& raw(std::string_view name, json& out);

    // Present and not null.
    bool present(std::string_view name) const;
    bool ok() const { return ok_; }
    const json& object() const { return object_; }

private:
    const json* member(std::string_view name) const;

    const json& object_;
    bool ok_ = true;
};

// The 400 text for a body nested deeper than platform::kMaxJSONDepth. Every
// route refuses such a body, also those that read an unusable body as empty.
inline constexpr std::string_view kJSONTooDeep = "invalid json: nested deeper than 64 levels";
static_assert(platform::kMaxJSONDepth == 64, "kJSONTooDeep names the limit");

// Parses the request body as one JSON value; empty when it is not JSON, and
// tooDeep() when it nests deeper than the limit (refused before it is built).
platform::ParsedJSON<json> parseJSON(std::string_view body);

// Decodes the body as a JSON object and lets `read` take its members. Answers
// 400 `message` and returns false when the body is not a JSON object or a
// member has the wrong type; 400 kJSONTooDeep when it nests too deeply.
template <typename Read>
bool decodeJSON(const http::Request& req, http::ResponseWriter& w, Read&& read,
                std::string_view message = "invalid json") {
    auto value = parseJSON(req.body());
    if (!value || !value->is_object()) {
        w.error(400, value.tooDeep() ? kJSONTooDeep : message);
        return false;
    }
    JSONFields fields(*value);
    read(fields);
    if (!fields.ok()) {
        w.error(400, message);
        return false;
    }
    return true;
}

// Decodes the body as any JSON value; answers 400 `message` when it is not
// JSON (kJSONTooDeep when it nests too deeply).
std::optional<json> decodeJSONValue(const http::Request& req, http::ResponseWriter& w,
                                    std::string_view message = "invalid json");

// True when the value holds a NaN or infinite number anywhere.
bool hasNonFiniteNumber(const json& value);
bool hasNonFiniteNumber(const ordered_json& value);

// A text column as JSON: null when the column is NULL.
ordered_json textOrNull(const db::Row& r, int col);

}  // namespace mavlet::api
