/*
 * Runs command-line PDF tools as child processes and turns their exit status and printed text into
 * a verdict or a string.
 */
#include "support/pdf_check.h"

#include "platform/process.h"

namespace mavlet::test {

ToolRun runTool(std::vector<std::string> argv) {
    platform::ProcessOptions opts;
    opts.argv = std::move(argv);
    auto r = platform::RunProcess(opts);
    // A tool that could not be run leaves its error message in `out`, so a caller printing the
    // output still sees the reason.
    if (!r) return {false, r.error().message};
    return {r->success(), r->out + r->err};
}

bool qpdfCheckPasses(const std::string& path, std::string* output) {
    ToolRun r = runTool({"qpdf", "--check", path});
    if (output) *output = r.out;
    // Exit status 0 is not enough: the sentence must also appear in the combined output.
    return r.ok && r.out.find("No syntax or stream encoding errors found") != std::string::npos;
}

std::string pdfText(const std::string& path) {
    ToolRun r = runTool({"pdftotext", "-enc", "UTF-8", path, "-"});
    if (!r.ok) return {};
    std::string joined;
    for (char c : r.out) {
        if (c != '\n') joined += c;
    }
    return joined;
}

}  // namespace mavlet::test
