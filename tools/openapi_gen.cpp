// Build-time tool: writes the OpenAPI 3.0.3 description of the route table.
// Usage: openapi_gen <out.json>
//
// The document describes the routes under /api/ (paths relative to the server
// url "/api"); the static trees and the web UI are left out. Its version is the
// placeholder "{{VERSION}}", which the server replaces when it serves the text.
//
// Defining MAVLET_OPENAPI_GEN_NO_MAIN before including this file leaves out
// main(), so a test can call BuildOpenAPI directly.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace mavlet::openapigen {

using Json = nlohmann::ordered_json;

struct RouteRow {
    const char* method;
    const char* path;
    const char* tag;
    const char* name;
    const char* wrap;
};

inline constexpr RouteRow kRoutes[] = {
// The function and the object it needs are no part of the document.
#define ROUTE(method, path, tag, name, fn, wrap, needs) RouteRow{method, path, tag, name, wrap},
#include "app/route_table.inc"
};

struct TagSpec {
    const char* name;
    const char* description;
};

// The route table's groups, in the order of the /api sub-router; the token
// exchange of the root router carries "Auth" with the other token routes.
inline constexpr TagSpec kTags[] = {
    {"Media", "Medien und alles, was an einem Medium hängt"},
    {"Fixity", "Prüfsummen der Dateien und Prüfung der Audit-Kette"},
    {"Orphans", "Medien, deren Dateien fehlen"},
    {"NSFW", "Inhaltsklassifizierung"},
    {"Faces", "Gesichtserkennung, Bildqualität, Altersschätzung und Python-Pakete"},
    {"Pennants", "Wimpel"},
    {"Tags", "Tags, Tag-Gruppen und Tag-Kategorien"},
    {"Persons", "Personen, Meilensteine, Personen-Tags und Personengruppen"},
    {"Studios", "Studios"},
    {"Groups", "Mediengruppen"},
    {"Duplicates", "Duplikate"},
    {"Chiffre", "Chiffre-Umbenennung im Stapel"},
    {"Face Scan", "Gesichtsscan, Personenvorschläge, Aufgabenfortschritt und Jobliste"},
    {"Trash", "Papierkorb"},
    {"Backup", "Datenbanksicherungen"},
    {"Bulk", "Metadaten-Export und -Import, Schnell-Tags, Stapelbearbeitung, Rückgängig und Wiederholen"},
    {"Collections", "Sammlungen, Erinnerungen, Statistiken und Aktivitäten"},
    {"Settings", "Benutzerfelder, gespeicherte Filter, Farbmarkierungen, Dateinamen, Medienordner und Einstellungen"},
    {"Admin", "Wartung, Neuerzeugung, Feedback, Supportbericht, Netzwerkprotokoll und Dokumentation"},
    {"Privacy",
     "Einwilligungen, personenbezogene Daten, Audit-Protokoll, Erinnerungen, KI-Vorfälle und Verarbeitungsstopp"},
    {"Auth", "Passwort, zweiter Faktor, Token und Verschlüsselungspasswort"},
    {"Update", "Selbstaktualisierung"},
    {"AI", "KI-Analyse, Vorschläge, Jobsteuerung, Stapelverarbeitung und Suche"},
    {"System", "Zustand, Heartbeat, Scan, Konfiguration, Statistiken, EULA, Aufbewahrung, Version und Protokoll"},
};

inline constexpr std::string_view kApiPrefix = "/api";

inline bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The token check admits these GET requests without a token.
inline bool isTokenExempt(std::string_view method, std::string_view path) {
    if (method != "GET") return false;
    if (path == "/api/health" || path == "/api/eula" || path == "/api/version") return true;
    for (std::string_view suffix : {"/stream", "/preview-clip", "/trickplay", "/subtitles"}) {
        if (endsWith(path, suffix)) return true;
    }
    return false;
}

inline bool isDocumented(const RouteRow& route) {
    std::string_view path = route.path;
    return path.starts_with("/api/") && path.find('*') == std::string_view::npos;
}

inline bool isKnownTag(std::string_view name) {
    for (const TagSpec& tag : kTags) {
        if (name == tag.name) return true;
    }
    return false;
}

// Names of the "{name}" segments of a path, in order.
inline std::vector<std::string> pathParameterNames(std::string_view path) {
    std::vector<std::string> names;
    size_t pos = 0;
    while ((pos = path.find('{', pos)) != std::string_view::npos) {
        size_t end = path.find('}', pos);
        if (end == std::string_view::npos) break;
        names.emplace_back(path.substr(pos + 1, end - pos - 1));
        pos = end + 1;
    }
    return names;
}

// Identifiers ("id", "mediaId", "tagID", ...) are integers; every other
// parameter is text.
inline bool isIdentifierName(std::string_view name) {
    if (name.size() < 2) return false;
    std::string_view tail = name.substr(name.size() - 2);
    return (tail[0] == 'i' || tail[0] == 'I') && (tail[1] == 'd' || tail[1] == 'D');
}

inline Json pathParameters(std::string_view path) {
    Json params = Json::array();
    for (const std::string& name : pathParameterNames(path)) {
        params.push_back({{"name", name},
                          {"in", "path"},
                          {"required", true},
                          {"schema", {{"type", isIdentifierName(name) ? "integer" : "string"}}}});
    }
    return params;
}

inline std::string lowerCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

inline Json responsesFor(const RouteRow& route, bool exempt) {
    Json responses = {{"200", {{"description", "OK"}}}};
    if (!exempt) responses["401"] = {{"description", "unauthorized"}};
    if (std::string_view(route.wrap) == "heavy") {
        responses["429"] = {{"description", "too many requests, please wait"}};
    }
    return responses;
}

inline Json securitySchemes() {
    return {
        {"bearerAuth", {{"type", "http"}, {"scheme", "bearer"}}},
        {"tokenQuery", {{"type", "apiKey"}, {"in", "query"}, {"name", "token"}}},
        {"tokenCookie", {{"type", "apiKey"}, {"in", "cookie"}, {"name", "velko_token"}}},
    };
}

// Any one of the three carriers admits a request.
inline Json defaultSecurity() {
    return Json::array(
        {{{"bearerAuth", Json::array()}}, {{"tokenQuery", Json::array()}}, {{"tokenCookie", Json::array()}}});
}

inline Json tagList() {
    Json tags = Json::array();
    for (const TagSpec& tag : kTags) tags.push_back({{"name", tag.name}, {"description", tag.description}});
    return tags;
}

// Operation ids must be unique; an operation name serving several routes gets a
// counter from its second route on ("FullAnalyze", "FullAnalyze2").
inline std::string uniqueOperationId(const RouteRow& route, std::vector<std::string>& used) {
    const std::string base = route.name;
    std::string id = base;
    for (int n = 2; std::find(used.begin(), used.end(), id) != used.end(); ++n) id = base + std::to_string(n);
    used.push_back(id);
    return id;
}

inline Result<Json> BuildOpenAPI() {
    Json paths = Json::object();
    std::vector<std::string> usedIds;
    for (const RouteRow& route : kRoutes) {
        if (!isDocumented(route)) continue;
        if (!isKnownTag(route.tag)) {
            return Error(std::string("unknown tag \"") + route.tag + "\" of " + route.method + " " + route.path);
        }

        std::string relative(std::string_view(route.path).substr(kApiPrefix.size()));
        Json& item = paths[relative];
        if (item.empty()) {
            Json params = pathParameters(relative);
            if (!params.empty()) item["parameters"] = std::move(params);
        }
        std::string method = lowerCase(route.method);
        if (item.contains(method)) return Error(std::string("duplicate route ") + route.method + " " + route.path);

        bool exempt = isTokenExempt(route.method, route.path);
        Json operation = {{"tags", Json::array({route.tag})},
                          {"summary", route.name},
                          {"operationId", uniqueOperationId(route, usedIds)}};
        if (exempt) operation["security"] = Json::array();
        operation["responses"] = responsesFor(route, exempt);
        item[method] = std::move(operation);
    }

    return Json{
        {"openapi", "3.0.3"},
        {"info",
         {{"title", "Mavlet API"},
          {"description", "REST-API der lokalen Mavlet-Medienbibliothek"},
          {"version", "{{VERSION}}"}}},
        {"servers", Json::array({{{"url", "/api"}}})},
        {"tags", tagList()},
        {"security", defaultSecurity()},
        {"paths", std::move(paths)},
        {"components", {{"securitySchemes", securitySchemes()}}},
    };
}

// Writes beside the target and renames, so a failed run leaves no half file.
inline Status WriteDocument(const std::string& outPath, const Json& doc) {
    const std::string tmpPath = outPath + ".tmp";
    {
        std::ofstream out(tmpPath, std::ios::binary | std::ios::trunc);
        out << doc.dump(2) << '\n';
        out.flush();
        if (!out) return Error("cannot write " + tmpPath);
    }
    if (std::rename(tmpPath.c_str(), outPath.c_str()) != 0) {
        std::remove(tmpPath.c_str());
        return Error("cannot rename " + tmpPath + " to " + outPath);
    }
    return OkStatus();
}

}  // namespace mavlet::openapigen

#ifndef MAVLET_OPENAPI_GEN_NO_MAIN
int main(int argc, char** argv) {
    using namespace mavlet::openapigen;
    if (argc != 2) {
        std::fprintf(stderr, "usage: openapi_gen <out.json>\n");
        return 2;
    }
    auto doc = BuildOpenAPI();
    if (!doc) {
        std::fprintf(stderr, "openapi_gen: %s\n", doc.error().message.c_str());
        return 1;
    }
    mavlet::Status written = WriteDocument(argv[1], *doc);
    if (!written) {
        std::fprintf(stderr, "openapi_gen: %s\n", written.error().message.c_str());
        return 1;
    }
    return 0;
}
#endif
