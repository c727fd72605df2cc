/*
 * Inspects archives by running external readers and returning what they print. The Python scripts
 * below are passed on the command line and answer with one JSON object, which runPython() parses;
 * the unzip calls use exit status and output directly. No failure to run a reader or to parse its
 * answer is thrown: it comes back as "ok": false, nullopt or false.
 */
#include "support/zip_check.h"

#include "platform/process.h"

namespace mavlet::test {
namespace {

// Arguments are path, inline limit and number of entries to list. Members are read in pieces of 1
// MiB and collected only up to the limit, so a huge member does not fill memory. The `continue`
// comes after the reading: with first = 2 and five members, all five are read and "count" is 5,
// but two are listed. An exception is caught and reported in "error", and the script still exits
// with 0.
constexpr const char* kInspect = R"PY(
import json, sys, zipfile, zlib
path, limit, first = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
out = {"ok": False, "error": "", "count": 0, "entries": [], "bad": None}
try:
    with zipfile.ZipFile(path) as z:
        infos = z.infolist()
        out["count"] = len(infos)
        for i, info in enumerate(infos):
            crc = 0
            data = b""
            with z.open(info) as f:
                while True:
                    piece = f.read(1 << 20)
                    if not piece:
                        break
                    crc = zlib.crc32(piece, crc)
                    if info.file_size <= limit:
                        data += piece
            if crc != info.CRC and out["bad"] is None:
                out["bad"] = info.filename
            if first and i >= first:
                continue
            entry = {"name": info.filename, "method": info.compress_type, "flags": info.flag_bits,
                     "size": info.file_size, "compressed": info.compress_size, "crc": info.CRC, "date_time": list(info.date_time)}
            if info.file_size <= limit:
                entry["data"] = data.decode("utf-8", "replace")
            out["entries"].append(entry)
        out["ok"] = True
except Exception as e:
    out["error"] = repr(e)
print(json.dumps(out))
)PY";

// Names, sizes and count are filled in before the member is read, so they are still there when the
// member is missing and "ok" stays false.
constexpr const char* kMember = R"PY(
import json, sys, zipfile
out = {"ok": False, "error": "", "count": 0, "names": [], "sizes": [], "data": ""}
try:
    with zipfile.ZipFile(sys.argv[1]) as z:
        out["names"] = z.namelist()
        out["sizes"] = [i.file_size for i in z.infolist()]
        out["count"] = len(out["names"])
        out["data"] = z.read(sys.argv[2]).decode("utf-8", "replace")
        out["ok"] = True
except Exception as e:
    out["error"] = repr(e)
print(json.dumps(out))
)PY";

nlohmann::json runPython(std::vector<std::string> argv) {
    // The bound is 1 GiB, as the answer can carry a whole member's text.
    auto run = platform::RunProcess({.argv = std::move(argv), .maxCapture = size_t(1) << 30});
    if (!run || !run->success()) {
        // Failures found here have the same "ok" and "error" keys as a script's answer, so callers
        // can test "ok" first; the other keys are absent.
        return {{"ok", false}, {"error", run ? run->describe() : run.error().message}};
    }
    // With exceptions turned off, the parser returns a discarded value for bad input.
    auto doc = nlohmann::json::parse(run->out, nullptr, false);
    if (doc.is_discarded()) return {{"ok", false}, {"error", "not JSON: " + run->out.substr(0, 200)}};
    return doc;
}

}  // namespace

nlohmann::json readZipMember(const std::string& path, const std::string& member) {
    // With -c, Python puts "-c" in sys.argv[0], so the path arrives as sys.argv[1].
    return runPython({"python3", "-c", kMember, path, member});
}

std::optional<std::string> unzipMember(const std::string& path, const std::string& member) {
    auto run = platform::RunProcess({.argv = {"unzip", "-p", path, member}});
    if (!run || !run->success()) return std::nullopt;
    // Standard error is left out, so the tool's messages do not mix with the member's bytes.
    return run->out;
}

nlohmann::json inspectZip(const std::string& path, int64_t inlineLimit, int64_t firstEntries) {
    return runPython({"python3", "-c", kInspect, path, std::to_string(inlineLimit), std::to_string(firstEntries)});
}

bool unzipTestPasses(const std::string& path, std::string* output) {
    auto run = platform::RunProcess({.argv = {"unzip", "-t", "-q", path}});
    // Here unzip could not be run at all; a damaged archive shows up as a failing exit status
    // below.
    if (!run) {
        if (output) *output = run.error().message;
        return false;
    }
    if (output) *output = run->out + run->err;
    return run->success();
}

}  // namespace mavlet::test
