// CSV field quoting for exports opened in spreadsheets.
#pragma once

#include <string>
#include <string_view>

namespace mavlet::api {

// A field starting with tab, CR, "+", "-", "=" or "@" gets a leading single
// quote (so a spreadsheet does not run it as a formula) and is enclosed in
// double quotes; a field with a comma, double quote, LF or CR is enclosed in
// double quotes; inner double quotes are doubled; other fields pass unchanged.
std::string csvEscape(std::string_view field);

}  // namespace mavlet::api
