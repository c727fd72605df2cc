// The packet writer: one fixed layout, byte for byte, so that sidecars of the
// same record are identical and the PDF writer can find its insertion line.
#include "xmp/internal.h"
#include "xmp/xmp.h"

namespace mavlet::xmp {
namespace {

// Opens x:xmpmeta and rdf:RDF, which kTrailer closes, so the two must change together. The bytes
// in begin are the UTF-8 byte order mark.
constexpr std::string_view kHeader =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"MAVLET XMP Writer 1.0\">\n"
    " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n";

constexpr std::string_view kTrailer =
    " </rdf:RDF>\n"
    "</x:xmpmeta>\n"
    "<?xpacket end=\"w\"?>\n";

// The width matters beyond looks: writtenBy in the merge code recognises a property by exactly
// four blanks before its "<".
constexpr std::string_view kProperty = "    ";    // 4 blanks
constexpr std::string_view kContainer = "     ";  // 5 blanks
constexpr std::string_view kItem = "      ";      // 6 blanks

// The pieces are copied before the call returns, so a temporary such as the result of escape() may
// be passed as a view.
void line(std::string& out, std::string_view indent, std::string_view a, std::string_view b = {},
          std::string_view c = {}) {
    out.append(indent).append(a).append(b).append(c) += '\n';
}

// Writes the value as it is; the caller must have escaped it.
void writeSimple(std::string& out, std::string_view element, std::string_view rawValue) {
    out.append(kProperty).append("<").append(element).append(">");
    out.append(rawValue);
    out.append("</").append(element).append(">\n");
}

// Unlike writeSimple, it escapes the value itself, so callers pass plain text. The one entry is
// the x-default language.
void writeAlt(std::string& out, std::string_view element, const std::string& value) {
    line(out, kProperty, "<", element, ">");
    line(out, kContainer, "<rdf:Alt>");
    line(out, kItem, "<rdf:li xml:lang=\"x-default\">", escape(value), "</rdf:li>");
    line(out, kContainer, "</rdf:Alt>");
    line(out, kProperty, "</", element, ">");
}

// Bag or Seq: the container's items, an empty item as an empty rdf:li.
void writeList(std::string& out, std::string_view indent, std::string_view element, std::string_view container,
               const std::vector<std::string>& items) {
    // Each level adds one blank: under kProperty the container gets 5 and the items 6, the same
    // layout as in writeAlt.
    const std::string containerIndent = std::string(indent) + " ";
    const std::string itemIndent = containerIndent + " ";
    line(out, indent, "<", element, ">");
    line(out, containerIndent, "<", container, ">");
    for (const auto& item : items) line(out, itemIndent, "<rdf:li>", escape(item), "</rdf:li>");
    line(out, containerIndent, "</", container, ">");
    line(out, indent, "</", element, ">");
}

}  // namespace

void writeBag(std::string& out, std::string_view indent, std::string_view element,
              const std::vector<std::string>& items) {
    writeList(out, indent, element, "rdf:Bag", items);
}

// In RDF a Seq is ordered and a Bag is not, so this is for lists whose order carries meaning, such
// as the creators.
void writeSeq(std::string& out, std::string_view indent, std::string_view element,
              const std::vector<std::string>& items) {
    writeList(out, indent, element, "rdf:Seq", items);
}

// Empty fields write nothing, and Merge relies on that: in a description that Marshal did not
// write, it removes only the properties that appear in this body, so an empty title leaves the
// other program's title alone. An element added here also needs an entry in kOwnProperties, or
// Merge would keep the old value beside the new one.
std::string buildBody(const Metadata& m) {
    std::string out;
    const auto simple = [&](std::string_view element, const std::string& value) {
        if (!value.empty()) writeSimple(out, element, escape(value));
    };
    const auto alt = [&](std::string_view element, const std::string& value) {
        if (!value.empty()) writeAlt(out, element, value);
    };
    const auto bag = [&](std::string_view element, const std::vector<std::string>& items) {
        if (!items.empty()) writeBag(out, kProperty, element, items);
    };
    // For properties stored as a list although the record has a single value; the check avoids a
    // bag with one empty item.
    const auto oneItemBag = [&](std::string_view element, const std::string& value) {
        if (!value.empty()) writeBag(out, kProperty, element, {value});
    };
    const auto date = [&](std::string_view element, const std::optional<Time>& t) {
        if (t) writeSimple(out, element, FormatUTC(*t));
    };

    alt("dc:title", m.Title);
    if (!m.Creator.empty()) writeSeq(out, kProperty, "dc:creator", m.Creator);
    alt("dc:description", m.Description);
    bag("dc:subject", m.Subject);
    oneItemBag("dc:publisher", m.Publisher);
    bag("dc:contributor", m.Contributor);
    // A one-item Seq, unlike the xmp dates below, which are simple values.
    if (m.Date) writeSeq(out, kProperty, "dc:date", {FormatUTC(*m.Date)});
    oneItemBag("dc:type", m.Type);
    simple("dc:format", m.Format);
    simple("dc:identifier", m.Identifier);
    simple("dc:source", m.Source);
    oneItemBag("dc:language", m.Language);
    alt("dc:rights", m.Rights);
    simple("dc:coverage", m.Coverage);
    simple("xmp:CreatorTool", m.CreatorTool);
    date("xmp:CreateDate", m.CreateDate);
    date("xmp:ModifyDate", m.ModifyDate);
    date("xmp:MetadataDate", m.MetadataDate);
    simple("Iptc4xmpCore:Location", m.City);
    simple("Iptc4xmpCore:CountryName", m.Country);
    simple("Iptc4xmpCore:CountryCode", m.CountryCode);
    return out;
}

// The value of about goes between double quotes unescaped, so it must not contain one; Merge
// passes its value through doubleQuotable before writing. Merge also compares this text, without
// the two leading blanks and the final line feed, with start tags in existing files. Any change to
// spacing or attribute order would make it treat sidecars written earlier as another program's.
std::string descriptionStart(std::string_view about) {
    std::string out = "  <rdf:Description rdf:about=\"";
    out.append(about).append("\"\n");
    out.append("    xmlns:dc=\"").append(kDublinCoreNamespace).append("\"\n");
    out.append("    xmlns:xmp=\"").append(kXMPBasicNamespace).append("\"\n");
    out.append("    xmlns:Iptc4xmpCore=\"").append(kIPTCCoreNamespace).append("\">\n");
    return out;
}

std::string buildDescription(const Metadata& meta, std::string_view about) {
    std::string out = descriptionStart(about);
    out += buildBody(meta);
    // The constant has no line feed of its own, so it is added here.
    out.append(kDescriptionEndLine) += '\n';
    return out;
}

// Merge also returns this packet when the existing file is empty or blank. Metadata without values
// still gives a complete packet, with a description that holds no properties.
std::string Marshal(const Metadata& meta) {
    std::string out(kHeader);
    out += buildDescription(meta, "");
    out += kTrailer;
    return out;
}

}  // namespace mavlet::xmp
