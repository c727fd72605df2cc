/*
 * Builds a plain-text diagnostic report in memory and sends it as a file download. The handler
 * fixes the order of the sections; each writer appends its lines to the one Report and closes with
 * a blank line. What cannot be read turns into a note, a fallback value or a missing line, so the
 * request still answers 200. The outside programs and the ollama address are probed one after
 * another within the request, so their time limits add up.
 */
#include "api/maintenance/support.h"

#include <ctime>
#include <fstream>
#include <malloc.h>
#include <unistd.h>

#include "api/core/release.h"
#include "applog/applog.h"
#include "db/settings.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/report_data.h"
#include "mediatool/mediatool.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "platform/text.h"

// The maker's support address printed at the foot (a build value).
#ifndef MAVLET_SUPPORT_CONTACT
#define MAVLET_SUPPORT_CONTACT "support@mavlet.example"
#endif

namespace mavlet::api {
namespace {

using namespace std::chrono_literals;

// Applies to each program run on its own: with all three programs found, the runs may take 30 s
// together before the ollama probe adds up to 2 s.
constexpr auto kProgramDeadline = 10s;
constexpr auto kOllamaProbeLimit = 2s;
constexpr size_t kLogLines = 200;
constexpr int kAuditRows = 50;

// The parentheses matter: with braces, 61 would be taken as a character and the rule would be two
// characters long.
const std::string kRule(61, '=');

// The report, line by line; every line ends with a line feed.
class Report {
public:
    void line(const std::string& text = "") { text_ += text + "\n"; }
    // The arguments go on to a printf-style format, so callers pass c_str() and cast counts to the
    // type the format names.
    template <typename... A>
    void linef(const char* fmt, A... args) {
        line(strprintf(fmt, args...));
    }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

double mebibytes(double bytes) { return bytes / (1024.0 * 1024.0); }

// Bytes the allocator has handed out (small and mapped blocks).
double allocatedBytes() {
    // mallinfo2 counts in size_t; the older mallinfo uses int, which overflows on large heaps.
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

// The resident set of the process, from /proc/self/status ("VmRSS: n kB").
double residentBytes() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        // The offset 6 skips "VmRSS:"; strtod passes over the blanks and stops at " kB". "VmRSS:
        // 20480 kB" gives 20480 * 1024 = 20971520 bytes, printed as 20.0 MB.
        if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) * 1024.0;
    }
    // Reached when the file cannot be opened or has no such line; the report then shows 0.0 MB.
    return 0;
}

// Clang is asked for first because it defines __GNUC__ as well and would otherwise be reported as
// g++.
std::string compilerVersion() {
#if defined(__clang__)
    return strprintf("clang++ %d.%d.%d", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
    return strprintf("g++ %d.%d.%d", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
    return "unbekannt";
#endif
}

std::string localTimeNow() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
    return buf;
}

void writeHead(Report& r) {
    r.line(kRule);
    r.line("  MAVLET \xE2\x80\x93 Support-Bericht / Diagnostic Report");
    r.line(kRule);
    r.line();
}

void writeGeneral(Report& r) {
    r.line("Tool:       MAVLET");
    r.linef("Version:    %s", kProgramVersion);
    r.linef("EULA:       %s (%s)", kEULAVersion, kEULADate);
    r.linef("Erstellt:   %s", localTimeNow().c_str());
    r.linef("Plattform:  %s/%s", kBuildOS, kBuildArch);
    r.linef("Compiler:   %s", compilerVersion().c_str());
    // sysconf returns -1 when it cannot tell, which becomes 1 here.
    r.linef("CPUs:       %ld", std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
    r.linef("RAM (App):  %.1f MB alloc, %.1f MB sys", mebibytes(allocatedBytes()), mebibytes(residentBytes()));
    r.line();
}

Result<std::string> mediaToolVersion(const std::string& path) { return mediatool::Version(path, kProgramDeadline); }

// A run that gives no result and one that ends without success both become an error, which
// programLine shows as "vorhanden".
Result<std::string> playerVersion(const std::string& path) {
    auto run = platform::RunProcess({.argv = {path, "--version"}, .timeout = kProgramDeadline});
    if (!run) return run.error();
    if (!run->success()) return Error(run->describe());
    return std::move(run->out);
}

// The program's version line, read from the path found on the search path.
std::string programLine(const std::string& name, Result<std::string> (*readVersion)(const std::string& path)) {
    const std::string label = name + ":";
    const std::string path = platform::FindOnPath(name);
    if (path.empty()) return strprintf("  %-12s NICHT GEFUNDEN", label.c_str());
    // Stays when the program was found but its version could not be read, so a failed run is not
    // mistaken for a missing program.
    std::string version = "vorhanden";
    if (auto out = readVersion(path)) version = diagnostics::ProgramVersion(*out);
    return strprintf("  %-12s %s", label.c_str(), version.c_str());
}

bool ollamaAnswers(const std::string& baseURL) {
    if (baseURL.empty()) return false;
    platform::HttpRequest req;
    req.url = baseURL + "/api/tags";
    req.timeout = kOllamaProbeLimit;
    req.maxReplyBytes = 1u << 20;
    auto reply = platform::SendHttp(platform::purpose::OllamaCheck, req);
    // The status is not looked at: any reply with a body counts as reachable.
    return reply.ok() && !reply->body.empty();
}

void writePrograms(Report& r, Handler& h) {
    r.line("--- Externe Abhaengigkeiten ---");
    r.line(programLine("ffmpeg", mediaToolVersion));
    r.line(programLine("ffprobe", mediaToolVersion));
    r.line(programLine("vlc", playerVersion));
    r.linef("  %-12s %s", "ollama:", ollamaAnswers(h.cfg->OllamaURL) ? "erreichbar" : "nicht erreichbar");
    r.line();
}

void writeCounts(Report& r, Handler& h) {
    r.line("--- Datenbank-Statistiken ---");
    for (const auto& [label, count] : diagnostics::ReportCounts(*h.db)) {
        // The colon joins the label before padding, so it stays next to the label while the values
        // line up.
        r.linef("  %-35s %lld", (label + ":").c_str(), static_cast<long long>(count));
    }
    r.linef("  %-35s %.1f MB", "Datenbank-Groesse:", mebibytes(diagnostics::DatabaseBytes(*h.db)));
    r.line();
}

void writeSettings(Report& r, Handler& h) {
    // Only the settings listed here reach the report; a new one stays out until its key is added.
    static const char* const keys[] = {
        "language",
        "theme",
        "card_size",
        "sort_field",
        "sort_direction",
        "auto_check_mode",
        "video_thumb_best_frame",
        "trickplay_enabled",
        "import_auto_clip",
        "import_auto_trickplay",
    };
    r.line("--- Einstellungen ---");
    for (const char* key : keys) {
        auto value = db::readSetting(*h.db, key);
        // A failed read and a setting without a value are both skipped, so a missing line does not
        // tell which it was.
        if (!value || !value->has_value()) continue;
        r.linef("  %-35s %s", (std::string(key) + ":").c_str(), (*value)->c_str());
    }
    r.line();
}

// A missing log path and an unreadable log each leave a note; an empty log leaves only the
// heading.
void writeLog(Report& r, Handler& h) {
    r.linef("--- Letzte Log-Eintraege (max. %zu Zeilen) ---", kLogLines);
    const std::string path = applog::LogFilePath();
    if (path.empty()) {
        r.line("  (Kein Log-File konfiguriert)");
    } else if (auto lines = diagnostics::TailLines(path, kLogLines); !lines) {
        r.line("  (Log-Datei nicht verfuegbar)");
    } else if (!lines->empty()) {
        // The masker needs both the configured folders and the names from the database before the
        // first line goes through it.
        diagnostics::LogMasker masker({.media = h.cfg->MediaPaths.get(),
                                       .data = h.cfg->DataDir,
                                       .app = h.cfg->AppDir,
                                       .home = platform::HomeDir()});
        // Names that cannot all be read would show in the lines.
        if (!diagnostics::AddKnownNames(masker, *h.db).ok()) {
            // The whole log is dropped here, with the same text as for an unreadable file.
            r.line("  (Log-Datei nicht verfuegbar)");
        } else {
            for (const auto& line : *lines) r.line("  " + masker.Mask(line));
        }
    }
    r.line();
}

void writeAudit(Report& r, Handler& h) {
    r.linef("--- Letzte Audit-Aktionen (max. %d) ---", kAuditRows);
    for (const auto& row : diagnostics::RecentAuditActions(*h.db, kAuditRows)) {
        // Only time, action and object type are printed. The details stay out: those of a feedback
        // row, for example, hold the title the user typed.
        r.linef("  %s  %-25s %s", row.Timestamp.c_str(), row.Action.c_str(), row.ObjectType.c_str());
    }
    r.line();
}

// This text makes a promise to the user, so a change to what any section prints has to be checked
// against it.
void writeFoot(Report& r) {
    r.line(kRule);
    r.line("  Dieser Bericht enthaelt KEINE Dateinamen, Pfade oder");
    r.line("  persoenliche Daten. Er kann bedenkenlos an den Support");
    r.line(std::string("  weitergeleitet werden: ") + MAVLET_SUPPORT_CONTACT);
    r.line(kRule);
    r.line();
}

}  // namespace

void GenerateSupportReport(Handler& h, http::Request&, http::ResponseWriter& w) {
    Report r;
    writeHead(r);
    writeGeneral(r);
    writePrograms(r, h);
    writeCounts(r, h);
    writeSettings(r, h);
    writeLog(r, h);
    writeAudit(r, h);
    writeFoot(r);
    // Makes the browser save the report under this name instead of showing it; set before the body
    // is written.
    w.headers().set("Content-Disposition", "attachment; filename=\"mavlet-support.txt\"");
    w.writeText(200, "text/plain; charset=utf-8", r.text());
}

}  // namespace mavlet::api
