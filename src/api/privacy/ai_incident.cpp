/*
 * Takes a problem report about an AI feature as JSON and records it in two places: an audit row in
 * the database, then one JSON line in a queue file in the database's folder. The order matters,
 * since a failed audit insert ends the request before the queue is touched, while a failed append
 * still leaves the audit row and is answered as partial. Severity is normalised before either
 * record is made, so both records and the reply agree on it.
 */
#include "api/privacy/ai_incident.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "api/core/reply.h"
#include "audit/audit.h"
#include "platform/json_text.h"
#include "platform/text.h"
#include "platform/utc_text.h"

#ifndef MAVLET_INCIDENT_CONTACT
#define MAVLET_INCIDENT_CONTACT "ai-incidents@mavlet.example"
#endif

namespace mavlet::api {
namespace {

struct AIIncident {
    std::string feature, severity, description, expected, actual, contact, mediaHash;
};

// The match is exact: "p0", "high" and an empty text all become "P2", which gets no urgent reply.
std::string normalizeSeverity(const std::string& s) {
    return s == "P0" || s == "P1" || s == "P2" || s == "P3" ? s : "P2";
}

// One queue line: the keys in alphabetical order, every value a text.
std::string queueLine(const AIIncident& in) {
    json line = {{"actual", in.actual},           {"contact", in.contact},
                 {"description", in.description}, {"expected", in.expected},
                 {"feature", in.feature},         {"media_hash", in.mediaHash},
                 {"severity", in.severity},       {"ts", platform::UTCText(std::time(nullptr))}};
    return platform::DumpJSON(line) + "\n";
}

// Appends the whole line with one write, so concurrent reports never
// interleave; false when the file cannot be opened or the line not written whole.
bool appendLine(const std::string& path, const std::string& line) {
    // O_APPEND puts each write at the current end of the file; mode 0600 counts only when this
    // call creates it.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ssize_t n;
    do {
        // Only a write that failed with EINTR is repeated, so no bytes go in twice. A short write
        // is not continued, because the rest could land behind another report's line.
        n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    // Closed before the length is compared, so the descriptor is released on failure too.
    const bool closed = ::close(fd) == 0;
    return n == static_cast<ssize_t>(line.size()) && closed;
}

}  // namespace

void ReportAIIncident(Handler& h, http::Request& req, http::ResponseWriter& w) {
    AIIncident in;
    if (!decodeJSON(req, w, [&](JSONFields& f) {
            f.get("feature", in.feature).get("severity", in.severity).get("description", in.description);
            f.get("expected", in.expected).get("actual", in.actual).get("contact", in.contact);
            f.get("media_hash", in.mediaHash);
        })) {
        return;
    }
    if (in.feature.empty() || in.description.empty()) return w.error(400, "feature and description required");
    in.severity = normalizeSeverity(in.severity);
    // The audit row is the report's record: without it nothing is answered as kept.
    const std::string details = strprintf("feature=%s severity=%s", in.feature.c_str(), in.severity.c_str());
    if (Status st = audit::InsertUnchained(*h.db, "ai_incident", "ai", std::nullopt, details); !st)
        return internalError(w, "ReportAIIncident", st.error());

    const std::string dir = std::filesystem::path(h.db->path()).parent_path().string();
    if (!appendLine(dir + "/ai_incidents.jsonl", queueLine(in))) {
        return writeJSON(w,
                         {{"status", "partial"}, {"warning", "audit recorded but incident queue file not writable"}});
    }
    ordered_json reply = {{"status", "received"}, {"severity", in.severity}};
    // Tests the normalised value, so a report sent as "p1" is answered as "P2" without these
    // fields.
    if (in.severity == "P0" || in.severity == "P1") {
        reply["urgent"] = true;
        reply["contact_email"] = MAVLET_INCIDENT_CONTACT;
        reply["sla"] = "24h response, 15d mandatory reporting (EU AI Act Art. 73)";
    }
    writeJSON(w, reply);
}

}  // namespace mavlet::api
