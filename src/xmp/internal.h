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

inline constexpr std::string_view kRDFNamespace = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
inline constexpr std::string_view kDublinCoreNamespace = "http://purl.org/dc/elements/1.1/";
inline constexpr std::string_view kXMPBasicNamespace = "http://ns.adobe.com/xap/1.0/";
inline constexpr std::string_view kIPTCCoreNamespace = "http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/";

// The start tag of the packet's rdf:Description with the namespaces of its
// properties, from the two blanks before it to the line feed after it;
// `about` is the raw value of rdf:about ("" in a packet of Marshal).
std::string descriptionStart(std::string_view about);
// That start tag, the property lines and the end tag line.
std::string buildDescription(const Metadata& meta, std::string_view about);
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
