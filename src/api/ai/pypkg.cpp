/*
 * Reports on the optional Python packages and installs one of them on request. Both routes take
 * the manager from getPypkgManager, which builds it on the first call. An installation passes its
 * checks first, each answering with a plain error status, and only then opens the event stream;
 * from there on the outcome can reach the client only as an event.
 */
#include "api/ai/pypkg.h"

#include "api/core/reply.h"
#include "db/settings.h"
#include "api/core/sse.h"
#include "pypkg/pypkg.h"

namespace mavlet::api {
namespace {

// p.spec must not be null: all fields but the status are read through it.
ordered_json statusJSON(const pypkg::PackageStatus& p) {
    ordered_json out;
    out["name"] = p.spec->Name;
    out["pip_name"] = p.spec->PipName;
    out["size"] = p.spec->Size;
    out["license"] = p.spec->License;
    out["description"] = p.spec->Description;
    out["needed_for"] = p.spec->NeededFor;
    out["expert_only"] = p.spec->ExpertOnly;
    out["status"] = p.status;
    return out;
}

// event("progress", "line", "abc") gives {"type":"progress","line":"abc"}.
ordered_json event(std::string_view type, std::string_view key, std::string_view value) {
    ordered_json out;
    out["type"] = type;
    out[std::string(key)] = value;
    return out;
}

}  // namespace

std::shared_ptr<pypkg::Manager> Handler::getPypkgManager() {
    // call_once holds back other first callers until the pointer is set, so the read after it
    // needs no lock.
    std::call_once(pypkgOnce, [this] {
        if (pypkg) return;
        pypkg::Options opts;
        opts.dataDir = cfg->DataDir;
        // The manager lives inside this handler, so it never outlives it.
        opts.audit = [this](std::string_view action, std::string_view details) {
            auditLog(action, "pypkg", std::nullopt, details);
        };
        pypkg = std::make_shared<pypkg::Manager>(std::move(opts));
    });
    return pypkg;
}

void ListPypkgStatus(Handler& h, http::Request&, http::ResponseWriter& w) {
    auto manager = h.getPypkgManager();
    ordered_json out;
    out["python"] = manager->Python();
    out["pip_available"] = manager->PipAvailable();
    out["packages"] = ordered_json::array();
    for (const auto& p : manager->Status()) out["packages"].push_back(statusJSON(p));
    writeJSON(w, out);
}

void InstallPypkg(Handler& h, http::Request& req, http::ResponseWriter& w) {
    // The name from the path only selects a spec; what Install gets is that spec, not the client's
    // text.
    const pypkg::Spec* spec = pypkg::FindSpec(req.pathParam("name"));
    if (!spec) return w.error(400, "package not in allow-list");
    if (spec->ExpertOnly && !settingIsTrue(*h.db, "expertMode")) {
        return w.error(403, "this package requires expert mode");
    }
    auto manager = h.getPypkgManager();
    // Both tool checks must come before startSSE, while a 503 can still be the reply.
    if (manager->Python().empty()) return w.error(503, "python interpreter not found on PATH");
    if (!manager->PipAvailable()) return w.error(503, "pip not available");

    // A client that leaves does not stop the installation; once a frame is
    // lost no further one is tried.
    bool listening = startSSE(w);
    auto send = [&](const ordered_json& value) {
        if (listening) listening = writeSSEEvent(w, value);
    };
    send(event("start", "package", spec->PipName));
    // Blocks this request until the installation ends. The callback refers to locals of this
    // function, so it is valid only during the call.
    Status st = manager->Install([&](const std::string& line) { send(event("progress", "line", line)); }, *spec);
    if (!st) {
        send(event("error", "error", st.error().message));
    } else {
        send(event("done", "package", spec->PipName));
    }
}

}  // namespace mavlet::api
