// Reads a PDF file back with independent tools: qpdf's structure check and
// poppler's text extraction and font list.
#pragma once

#include <string>
#include <vector>

namespace mavlet::test {

// The outcome of one tool run: its exit status was 0, and what it printed
// (standard output, then standard error).
struct ToolRun {
    bool ok = false;
    std::string out;
};
ToolRun runTool(std::vector<std::string> argv);

// True when `qpdf --check` finds no syntax or stream encoding error;
// `output` receives its text.
bool qpdfCheckPasses(const std::string& path, std::string* output = nullptr);

// The text pdftotext gives back (UTF-8), with its line breaks removed.
std::string pdfText(const std::string& path);

}  // namespace mavlet::test
