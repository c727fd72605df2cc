// The pieces of the writer and the reader, open to the component's tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mavlet::xmp {

struct Metadata;

// &amp; &lt; &gt; &quot; &apos; and numeric references decoded; any other
// "&" sequence (named entities included) stays as written.
std::string decodeReferences(std::string_view text);

// The property lines of the packet.
std::string buildBody(const Metadata& meta);
void writeBag(std::string& out, std::string_view indent, std::string_view element,
              const std::vector<std::string>& items);
void writeSeq(std::string& out, std::string_view indent, std::string_view element,
              const std::vector<std::string>& items);

// The finders: each looks for the exact start tag "<name>" and the first end
// tag after it; raw text, not yet decoded.
std::string extractSimple(std::string_view packet, std::string_view name);
std::string extractAltText(std::string_view packet, std::string_view name);
std::vector<std::string> extractListItems(std::string_view packet, std::string_view name);

}  // namespace mavlet::xmp
