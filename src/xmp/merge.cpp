// Writing over a sidecar that exists: the properties of this system's packet
// replace theirs, and every other property and element the file holds (the
// rating, label, regions or keywords of another photo program) stays as it
// was written. A small reader of the XML structure (tags, attributes,
// comments, processing instructions, CDATA sections) finds where things are;
// everything else is copied byte for byte.
#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "xmp/internal.h"
#include "xmp/xmp.h"

namespace mavlet::xmp {
namespace {

constexpr std::string_view kXMLNamespace = "http://www.w3.org/XML/1998/namespace";
// Deeper nesting than any packet has is taken for a hostile file.
constexpr int kMaxDepth = 256;

struct Name {
    std::string_view ns, local;
    bool operator==(const Name&) const = default;
};

// The properties that buildBody writes, in its order.
struct OwnProperty {
    std::string_view qualified;
    Name name;
};
constexpr OwnProperty kOwnProperties[] = {
    {"dc:title", {kDublinCoreNamespace, "title"}},
    {"dc:creator", {kDublinCoreNamespace, "creator"}},
    {"dc:description", {kDublinCoreNamespace, "description"}},
    {"dc:subject", {kDublinCoreNamespace, "subject"}},
    {"dc:publisher", {kDublinCoreNamespace, "publisher"}},
    {"dc:contributor", {kDublinCoreNamespace, "contributor"}},
    {"dc:date", {kDublinCoreNamespace, "date"}},
    {"dc:type", {kDublinCoreNamespace, "type"}},
    {"dc:format", {kDublinCoreNamespace, "format"}},
    {"dc:identifier", {kDublinCoreNamespace, "identifier"}},
    {"dc:source", {kDublinCoreNamespace, "source"}},
    {"dc:language", {kDublinCoreNamespace, "language"}},
    {"dc:rights", {kDublinCoreNamespace, "rights"}},
    {"dc:coverage", {kDublinCoreNamespace, "coverage"}},
    {"xmp:CreatorTool", {kXMPBasicNamespace, "CreatorTool"}},
    {"xmp:CreateDate", {kXMPBasicNamespace, "CreateDate"}},
    {"xmp:ModifyDate", {kXMPBasicNamespace, "ModifyDate"}},
    {"xmp:MetadataDate", {kXMPBasicNamespace, "MetadataDate"}},
    {"Iptc4xmpCore:Location", {kIPTCCoreNamespace, "Location"}},
    {"Iptc4xmpCore:CountryName", {kIPTCCoreNamespace, "CountryName"}},
    {"Iptc4xmpCore:CountryCode", {kIPTCCoreNamespace, "CountryCode"}},
};

struct Attribute {
    std::string_view name, value;  // the value as written, without its quotes
    size_t begin = 0, end = 0;     // from the blanks before the name to after the closing quote
};

struct Element {
    std::string_view name;
    size_t begin = 0;                            // the "<" of the start tag
    size_t startEnd = 0;                         // after the start tag
    size_t contentEnd = std::string_view::npos;  // the "</" of the end tag; npos when self-closing
    size_t end = 0;                              // after the element
    std::vector<Attribute> attributes;
    std::vector<Element> children;
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads the element structure of a whole text. Character data and
// references are passed over: they are copied, never interpreted.
class StructureReader {
public:
    explicit StructureReader(std::string_view text) : text_(text) {}

    std::optional<std::vector<Element>> read() {
        std::vector<Element> top;
        if (!readContent(top, {}, 0)) return std::nullopt;
        return top;
    }
    const std::string& why() const { return why_; }

private:
    bool fail(const std::string& what) {
        why_ = strprintf("%s at byte %zu", what.c_str(), pos_);
        return false;
    }
    bool at(std::string_view s) const { return text_.substr(pos_, s.size()) == s; }
    void skipBlanks() {
        while (pos_ < text_.size() && isBlank(text_[pos_])) ++pos_;
    }
    std::string_view readName() {
        const size_t start = pos_;
        while (pos_ < text_.size() && !isBlank(text_[pos_]) && text_[pos_] != '/' && text_[pos_] != '>' &&
               text_[pos_] != '=' && text_[pos_] != '<') {
            ++pos_;
        }
        return text_.substr(start, pos_ - start);
    }
    // A comment, processing instruction or CDATA section: passed over whole.
    bool skipPast(std::string_view open, std::string_view close, const char* what) {
        const size_t found = text_.find(close, pos_ + open.size());
        if (found == std::string_view::npos) return fail(std::string("unclosed ") + what);
        pos_ = found + close.size();
        return true;
    }

    // The content up to the end tag of `parent` (to the end of the text at
    // the top, where `parent` is empty).
    bool readContent(std::vector<Element>& into, std::string_view parent, int depth) {
        while (true) {
            const size_t open = text_.find('<', pos_);
            if (open == std::string_view::npos) {
                pos_ = text_.size();
                return parent.empty() ? true : fail("unclosed element " + std::string(parent));
            }
            pos_ = open;
            if (at("<!--")) {
                if (!skipPast("<!--", "-->", "comment")) return false;
            } else if (at("<![CDATA[")) {
                if (!skipPast("<![CDATA[", "]]>", "CDATA section")) return false;
            } else if (at("<?")) {
                if (!skipPast("<?", "?>", "processing instruction")) return false;
            } else if (at("<!")) {
                return fail("a document type declaration");
            } else if (at("</")) {
                return readEndTag(parent);
            } else {
                Element e;
                if (!readElement(e, depth)) return false;
                into.push_back(std::move(e));
            }
        }
    }

    bool readEndTag(std::string_view parent) {
        const size_t tag = pos_;
        pos_ += 2;
        const std::string_view name = readName();
        if (parent.empty()) return fail("end tag without a start tag");
        if (name != parent) return fail("end tag " + std::string(name) + " in " + std::string(parent));
        skipBlanks();
        if (!at(">")) return fail("unclosed end tag");
        ++pos_;
        endTag_ = tag;
        return true;
    }

    bool readElement(Element& e, int depth) {
        if (depth >= kMaxDepth) return fail("elements nested too deep");
        e.begin = pos_++;
        e.name = readName();
        if (e.name.empty()) return fail("an element without a name");
        while (true) {
            const size_t blanks = pos_;
            skipBlanks();
            if (pos_ >= text_.size()) return fail("unclosed start tag");
            if (at("/>")) {
                pos_ += 2;
                e.startEnd = e.end = pos_;
                return true;
            }
            if (at(">")) {
                ++pos_;
                e.startEnd = pos_;
                break;
            }
            Attribute a;
            a.begin = blanks;
            a.name = readName();
            if (a.name.empty()) return fail("an attribute without a name");
            skipBlanks();
            if (!at("=")) return fail("attribute " + std::string(a.name) + " without a value");
            ++pos_;
            skipBlanks();
            if (pos_ >= text_.size() || (text_[pos_] != '"' && text_[pos_] != '\'')) {
                return fail("attribute " + std::string(a.name) + " without quotes");
            }
            const size_t close = text_.find(text_[pos_], pos_ + 1);
            if (close == std::string_view::npos) return fail("unclosed attribute value");
            a.value = text_.substr(pos_ + 1, close - pos_ - 1);
            pos_ = close + 1;
            a.end = pos_;
            e.attributes.push_back(a);
        }
        if (!readContent(e.children, e.name, depth + 1)) return false;
        e.contentEnd = endTag_;
        e.end = pos_;
        return true;
    }

    std::string_view text_;
    size_t pos_ = 0;
    size_t endTag_ = 0;
    std::string why_;
};

// Prefix ("" for the default namespace) to namespace name, in scope at an element.
using Scope = std::map<std::string_view, std::string_view>;

Scope scopeOf(const Scope& outer, const Element& e) {
    Scope scope = outer;
    for (const auto& a : e.attributes) {
        if (a.name == "xmlns")
            scope[""] = a.value;
        else if (a.name.starts_with("xmlns:"))
            scope[a.name.substr(6)] = a.value;
    }
    return scope;
}

bool isNamespaceDeclaration(const Attribute& a) { return a.name == "xmlns" || a.name.starts_with("xmlns:"); }

// An element's or attribute's name in its namespace; an unprefixed
// attribute is in none. nullopt for an undeclared prefix.
std::optional<Name> resolve(const Scope& scope, std::string_view qualified, bool attribute) {
    const size_t colon = qualified.find(':');
    if (colon == std::string_view::npos) {
        auto found = scope.find("");
        return Name{attribute || found == scope.end() ? std::string_view() : found->second, qualified};
    }
    const std::string_view prefix = qualified.substr(0, colon);
    if (prefix == "xml") return Name{kXMLNamespace, qualified.substr(colon + 1)};
    auto found = scope.find(prefix);
    if (found == scope.end()) return std::nullopt;
    return Name{found->second, qualified.substr(colon + 1)};
}

const Element* findRDF(const std::vector<Element>& elements, const Scope& outer, Scope& scope) {
    for (const auto& e : elements) {
        const Scope inner = scopeOf(outer, e);
        if (resolve(inner, e.name, false) == Name{kRDFNamespace, "RDF"}) {
            scope = inner;
            return &e;
        }
        if (const Element* found = findRDF(e.children, inner, scope)) return found;
    }
    return nullptr;
}

// The names of the properties a body of buildBody writes: its lines that
// open an element at the properties' indentation.
std::vector<Name> writtenBy(std::string_view body) {
    std::vector<Name> names;
    for (const auto& line : splitString(body, '\n')) {
        if (!startsWith(line, "    <") || startsWith(line, "    </")) continue;
        const std::string_view qualified = std::string_view(line).substr(5, line.find('>') - 5);
        for (const auto& own : kOwnProperties) {
            if (own.qualified == qualified) names.push_back(own.name);
        }
    }
    return names;
}

bool isOwnProperty(const Name& name) {
    return std::any_of(std::begin(kOwnProperties), std::end(kOwnProperties),
                       [&](const OwnProperty& own) { return own.name == name; });
}

// [begin, end) widened to whole lines when nothing but blanks shares them,
// so that a removal leaves no blank line behind.
std::pair<size_t, size_t> wholeLines(std::string_view text, size_t begin, size_t end) {
    size_t from = begin;
    while (from > 0 && (text[from - 1] == ' ' || text[from - 1] == '\t')) --from;
    size_t to = end;
    while (to < text.size() && (text[to] == ' ' || text[to] == '\t' || text[to] == '\r')) ++to;
    const bool aloneLeft = from == 0 || text[from - 1] == '\n';
    const bool aloneRight = to == text.size() || text[to] == '\n';
    if (!aloneLeft || !aloneRight) return {begin, end};
    return {from, to < text.size() ? to + 1 : to};
}

// Where a line of its own can start before `pos`: the start of its line
// when only blanks precede it there.
size_t lineStart(std::string_view text, size_t pos) {
    size_t from = pos;
    while (from > 0 && (text[from - 1] == ' ' || text[from - 1] == '\t')) --from;
    return from == 0 || text[from - 1] == '\n' ? from : pos;
}

struct Edit {
    size_t begin = 0, end = 0;  // removed
    std::string insert;         // written at begin
};

// The edits of one rdf:Description: its properties that the packet writes
// go; one that this leaves empty goes whole. `own` marks a description
// that Marshal wrote, all of whose own properties are replaced.
void editDescription(std::string_view text, const Element& d, const Scope& outer, const std::vector<Name>& written,
                     bool own, std::vector<Edit>& edits) {
    const Scope scope = scopeOf(outer, d);
    const auto replaced = [&](const std::optional<Name>& name) {
        if (!name) return false;
        return own ? isOwnProperty(*name) : std::find(written.begin(), written.end(), *name) != written.end();
    };
    std::vector<Edit> mine;
    int kept = 0;
    for (const auto& a : d.attributes) {
        if (isNamespaceDeclaration(a)) continue;
        const auto name = resolve(scope, a.name, true);
        if (name && (name->ns == kRDFNamespace || name->ns == kXMLNamespace)) continue;  // rdf:about, xml:lang
        if (replaced(name)) {
            mine.push_back({a.begin, a.end, {}});
        } else {
            ++kept;
        }
    }
    for (const auto& child : d.children) {
        if (replaced(resolve(scopeOf(scope, child), child.name, false))) {
            const auto [begin, end] = wholeLines(text, child.begin, child.end);
            mine.push_back({begin, end, {}});
        } else {
            ++kept;
        }
    }
    if (kept == 0 && (own || !mine.empty())) {
        const auto [begin, end] = wholeLines(text, d.begin, d.end);
        edits.push_back({begin, end, {}});
        return;
    }
    edits.insert(edits.end(), mine.begin(), mine.end());
}

// A value read from single quotes, for double ones.
std::string doubleQuotable(std::string_view raw) {
    std::string out;
    for (char c : raw) {
        if (c == '"')
            out += "&quot;";
        else
            out += c;
    }
    return out;
}

Error unreadable(const std::string& why) {
    return Error("existing sidecar is not XMP that can be merged: " + why, EBADMSG);
}

}  // namespace

Result<std::string> Merge(std::string_view existing, const Metadata& meta) {
    std::string_view content = existing;
    if (startsWith(content, "\xEF\xBB\xBF")) content.remove_prefix(3);
    if (std::all_of(content.begin(), content.end(), isBlank)) return Marshal(meta);

    StructureReader reader(existing);
    const auto top = reader.read();
    if (!top) return unreadable(reader.why());
    Scope scope;
    const Element* rdf = findRDF(*top, {}, scope);
    if (!rdf) return unreadable("no rdf:RDF element");
    if (rdf->contentEnd == std::string_view::npos) return unreadable("an empty rdf:RDF element");

    const std::vector<Name> written = writtenBy(buildBody(meta));
    std::vector<Edit> edits;
    std::optional<std::string> about;
    std::optional<size_t> ownAt;
    for (const auto& child : rdf->children) {
        const Scope inner = scopeOf(scope, child);
        if (resolve(inner, child.name, false) != Name{kRDFNamespace, "Description"}) continue;
        for (const auto& a : child.attributes) {
            if (!about && resolve(inner, a.name, true) == Name{kRDFNamespace, "about"}) about = a.value;
        }
        const std::string ownStart = descriptionStart(about.value_or(""));
        const std::string_view startTag = existing.substr(child.begin, child.startEnd - child.begin);
        const bool own = startTag == std::string_view(ownStart).substr(2, ownStart.size() - 3);
        if (own && !ownAt) ownAt = lineStart(existing, child.begin);
        editDescription(existing, child, scope, written, own, edits);
    }

    // The packet's description takes the place of the one Marshal wrote
    // earlier, else it comes last in rdf:RDF, with the rdf:about of the
    // descriptions there (all of one packet share it).
    const size_t insertAt = ownAt.value_or(lineStart(existing, rdf->contentEnd));
    std::string description = buildDescription(meta, doubleQuotable(about.value_or("")));
    if (insertAt > 0 && existing[insertAt - 1] != '\n') description.insert(0, "\n");
    edits.push_back({insertAt, insertAt, std::move(description)});

    std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) {
        if (a.begin != b.begin) return a.begin < b.begin;
        return a.end == a.begin && b.end != b.begin;  // the insertion before a removal at the same place
    });
    std::string out;
    out.reserve(existing.size() + 4096);
    size_t copied = 0;
    for (const auto& e : edits) {
        if (e.begin < copied) return unreadable("overlapping properties");
        out.append(existing.substr(copied, e.begin - copied));
        out += e.insert;
        copied = e.end;
    }
    out.append(existing.substr(copied));
    return out;
}

}  // namespace mavlet::xmp
