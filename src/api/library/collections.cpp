/*
 * Serves the lists of smart and built-in collections, the media behind them, and the memories. The
 * handlers keep no state of their own: reads go to the library functions on h.db, while creating
 * and deleting run as callbacks inside writeOr404. Rules are stored as their JSON text, so they
 * are parsed once to check them on creation and again each time a collection's media are asked
 * for. Media lists read from the library are sent by answerMedia, which also answers a failed
 * read.
 */
#include "api/library/collections.h"

#include <optional>

#include "api/core/reply.h"
#include "api/core/write_or_404.h"
#include "applog/applog.h"
#include "library/collections.h"
#include "library/media_item.h"
#include "library/smart_rules.h"

namespace mavlet::api {
namespace {

// Answers a media list, or the failure that kept it from being read.
void answerMedia(http::ResponseWriter& w, std::string_view tag, const Result<std::vector<library::MediaItem>>& items) {
    if (!items) return internalError(w, tag, items.error());
    // Created as an array so that a list without items answers [] rather than null.
    ordered_json list = ordered_json::array();
    for (const auto& item : *items) list.push_back(toJSON(item));
    writeJSON(w, list);
}

ordered_json toJSON(const library::SmartCollection& c) {
    ordered_json j;
    j["id"] = c.ID;
    j["name"] = c.Name;
    j["rule_json"] = c.RuleJSON;
    j["icon"] = c.Icon ? ordered_json(*c.Icon) : ordered_json(nullptr);
    j["sort_order"] = c.SortOrder ? ordered_json(*c.SortOrder) : ordered_json(nullptr);
    j["show_on_start"] = c.ShowOnStart;
    // A constant: listing the smart collections does not run their rules.
    j["count"] = 0;
    return j;
}

ordered_json toJSON(const library::BuiltinCollection& b) {
    ordered_json j;
    j["name"] = b.Name;
    j["icon"] = b.Icon;
    j["count"] = b.Count;
    return j;
}

}  // namespace

void ListSmartCollections(Handler& h, http::Request&, http::ResponseWriter& w) {
    auto list = library::ListSmartCollections(*h.db);
    if (!list) return w.error(500, list.error().message);
    writeJSON(w, listJSON(*list, toJSON));
}

void CreateSmartCollection(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::string name, ruleJSON;
    std::optional<std::string> icon;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("name", name).get("rule_json", ruleJSON).get("icon", icon); }))
        return;
    // Rules that cannot be read would never select what they say.
    if (auto rules = library::ParseSmartRules(ruleJSON); !rules) {
        return w.error(400, "invalid rule_json: " + rules.error().message);
    }
    // Set by the callback and read only after writeOr404 returned true, so a failed insert never
    // reaches the reply.
    int64_t id = 0;
    // Creating has no row to miss, so the callback leaves the refusal text unused; a failure is
    // answered as 500 with the error's own message.
    bool done = writeOr404(
        h, w,
        [&](db::Connection& conn, std::string&) -> Status {
            auto made = library::CreateSmartCollection(conn, name, ruleJSON, icon);
            if (!made) return made.error();
            id = *made;
            return OkStatus();
        },
        [&](const Error& err) { w.error(500, err.message); });
    if (done) replyCreated(w, id);
}

void DeleteSmartCollection(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    // `refusal` is passed on so that the library call can say why it declined; on false this
    // handler adds no reply of its own.
    bool done = writeOr404(h, w, "DeleteSmartCollection", [&](db::Connection& conn, std::string& refusal) {
        return library::DeleteSmartCollection(conn, *id, refusal);
    });
    if (done) replyStatus(w, "deleted");
}

void GetSmartCollectionMedia(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    // Two layers: a failed query goes to internalError, while an empty optional means there is no
    // such collection and gives 404.
    auto ruleJSON = library::SmartCollectionRuleJSON(*h.db, *id);
    if (!ruleJSON) return internalError(w, "GetSmartCollectionMedia", ruleJSON.error());
    if (!*ruleJSON) return w.error(404, "collection not found");
    auto rules = library::ParseSmartRules(**ruleJSON);
    if (!rules) {
        // Stored before rules were checked on save: listing everything would
        // claim that every item matches.
        LOGF("GetSmartCollectionMedia: collection %lld lists nothing: invalid rule_json: %s",
             static_cast<long long>(*id), rules.error().message.c_str());
        return writeJSON(w, ordered_json::array());
    }
    answerMedia(w, "GetSmartCollectionMedia", library::SmartCollectionMedia(*h.db, *rules));
}

void GetBuiltinCollections(Handler& h, http::Request&, http::ResponseWriter& w) {
    writeJSON(w, listJSON(library::ListBuiltinCollections(*h.db), toJSON));
}

void GetBuiltinCollectionMedia(Handler& h, http::Request& req, http::ResponseWriter& w) {
    // An unknown name comes back as an empty optional and gives 404; a known collection without
    // items is an empty vector and answers [].
    auto items = library::BuiltinCollectionMedia(*h.db, req.pathParam("name"));
    if (!items) return internalError(w, "GetBuiltinCollectionMedia", items.error());
    if (!*items) return w.error(404, "unknown builtin collection");
    // Moves the vector out of the optional into a temporary Result that lives until answerMedia
    // returns.
    answerMedia(w, "GetBuiltinCollectionMedia", std::move(**items));
}

void GetMemories(Handler& h, http::Request&, http::ResponseWriter& w) {
    // A failed query travels inside the Result and is answered by answerMedia, so it needs no
    // check here.
    answerMedia(w, "GetMemories", library::Memories(*h.db));
}

}  // namespace mavlet::api
