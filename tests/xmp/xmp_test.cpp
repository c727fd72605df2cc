// The packet: byte-exact layout, escaping, dates and the tolerant reader.
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/process.h"
#include "support/testsupport.h"
#include "xmp/internal.h"
#include "xmp/xmp.h"

namespace mavlet::xmp {
namespace {

// Checks Marshal, Parse, escape, the date functions and Merge against golden files, fixed tables
// and one another. One record with every field set serves both the layout and the round trip, and
// raw properties slipped into an empty packet let a Parse test look at a single construct. The
// Merge tests write a small record over earlier packets and over sidecars in the style of other
// programs, then merge again to see that nothing moves. Where xmllint runs, it is a second reader
// that can catch a mistake Marshal and Parse share.
const std::string kFFFD = "\xEF\xBF\xBD";

Time at(const std::string& rfc3339) {
    auto t = ParseRFC3339(rfc3339);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
    // that returns one. A bad literal therefore marks the test as failed and goes on with a
    // default Time.
    EXPECT_TRUE(t.has_value()) << rfc3339;
    return t.value_or(Time{});
}

std::string golden(const std::string& name) { return test::readFile(std::string(XMP_TEST_DATA) + "/" + name); }

// Every field set, as the golden file full.xmp shows it.
Metadata fullRecord() {
    Metadata m;
    m.Title = "Tom & Jerry";
    m.Creator = {"Ann", "Bob <B>"};
    m.Description = "Line one\nLine two";
    m.Subject = {"cat", "mouse"};
    m.Publisher = "ACME \"Films\"";
    m.Contributor = {"Carl's"};
    m.Date = at("2024-03-05T14:30:00Z");
    m.Type = "MovingImage";
    m.Format = "video/mp4";
    m.Identifier = "A7K2M9XQ";
    m.Source = "clips/A7K2M9XQ.mp4";
    m.Language = "de";
    // The tab and the carriage return have to be written as character references. An XML reader
    // turns a raw carriage return into a line feed, so the value would not survive other programs.
    m.Rights = "CC BY\t4.0\r";
    m.Coverage = "Alps";
    m.CreatorTool = "Mavlet";
    // Covers offset and fraction together: two hours are taken off and the .7 is cut, which gives
    // 12:30:00Z.
    m.CreateDate = at("2024-03-05T14:30:00.7+02:00");
    m.ModifyDate = at("2025-01-02T03:04:05Z");
    // The fraction sits just below the next second, so rounding instead of cutting would show as
    // 07.
    m.MetadataDate = at("2025-01-02T03:04:06.999Z");
    m.City = "Z\xC3\xBCrich";
    m.Country = "Switzerland";
    m.CountryCode = "CH";
    return m;
}

// Runs xmllint --noout on the bytes; empty when they are well-formed XML.
std::string xmllintComplaints(const std::string& bytes) {
    test::TempDir dir;
    const std::string path = dir.file("packet.xmp");
    test::writeFile(path, bytes);
    platform::ProcessOptions opts;
    opts.argv = {"xmllint", "--noout", path};
    auto run = platform::RunProcess(opts);
    // A missing xmllint has to give a text that is not empty, or the callers, which compare with
    // "", would pass without any check having run.
    if (!run) return "xmllint not started: " + run.error().message;
    return run->success() ? std::string() : run->describe() + run->err;
}

TEST(Marshal, EmptyRecordIsOnlyTheFixedLines) { EXPECT_EQ(Marshal(Metadata{}), golden("empty.xmp")); }

TEST(Marshal, EveryFieldInOrderAndForm) { EXPECT_EQ(Marshal(fullRecord()), golden("full.xmp")); }

TEST(Marshal, WellFormedForAnIndependentReader) {
    EXPECT_EQ(xmllintComplaints(golden("empty.xmp")), "");
    EXPECT_EQ(xmllintComplaints(golden("full.xmp")), "");
    Metadata hostile;
    // Each piece would break the XML if it were copied as it is: a byte that is not UTF-8, a
    // control character, a non-character, and "]]>", which may not stand in character data.
    hostile.Title = "bad \xFF byte, \x01 control, \xEF\xBF\xBE non-character, ]]> and <!-- -->";
    hostile.Subject = {"", "<tag attr='x'>&amp;", "\xC3"};
    hostile.Creator = {"\r\n\t"};
    hostile.Description = "<?xpacket end=\"w\"?>";
    EXPECT_EQ(xmllintComplaints(Marshal(hostile)), "");
}

TEST(Marshal, EmptyListItemIsAnEmptyElement) {
    Metadata m;
    m.Subject = {"a", ""};
    const std::string packet = Marshal(m);
    // The empty item is written and keeps its place in the list, but Parse drops blank items, so
    // {"a", ""} comes back as {"a"}. Lists with empty items do not survive a round trip.
    EXPECT_NE(packet.find("      <rdf:li>a</rdf:li>\n      <rdf:li></rdf:li>\n     </rdf:Bag>\n"), std::string::npos)
        << packet;
    EXPECT_EQ(Parse(packet).Subject, std::vector<std::string>{"a"});
}

TEST(Marshal, LineFeedsOnlyAndNoPadding) {
    const std::string packet = Marshal(fullRecord());
    // The record holds a carriage return in Rights, so this also shows that it was escaped and not
    // copied.
    EXPECT_EQ(packet.find('\r'), std::string::npos);
    EXPECT_TRUE(packet.ends_with("</x:xmpmeta>\n<?xpacket end=\"w\"?>\n"));
    // The end line has to stand alone on its line, because packetWith and the Merge tests find it
    // by its text and insert whole properties in front of it.
    EXPECT_NE(packet.find(std::string("\n") + std::string(kDescriptionEndLine) + "\n"), std::string::npos);
}

// Bytes that are not valid UTF-8 are replaced one by one: the three bytes of an encoded surrogate
// give three U+FFFD. A valid sequence for a forbidden character gives just one, as with U+FFFE.
// After a bad lead byte the next byte is looked at afresh, so "(" survives behind \xC3. A U+FFFD
// already in the text passes unchanged.
TEST(Escape, Table) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"&", "&amp;"},
        {"<", "&lt;"},
        {">", "&gt;"},
        {"\"", "&#34;"},
        {"'", "&#39;"},
        {"\t", "&#x9;"},
        {"\n", "&#xA;"},
        {"\r", "&#xD;"},
        {"Tom & Jerry", "Tom &amp; Jerry"},
        {"a\xFFz", "a" + kFFFD + "z"},                        // not a lead byte
        {"\xC3", kFFFD},                                      // truncated sequence
        {"\xC3(", kFFFD + "("},                               // bad continuation
        {"\xC0\xAF", kFFFD + kFFFD},                          // overlong
        {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},              // encoded surrogate
        {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},  // past U+10FFFF
        {"\x01", kFFFD},                                      // control character
        {std::string(1, '\0'), kFFFD},
        {"\xEF\xBF\xBE", kFFFD},  // U+FFFE
        {"\xEF\xBF\xBF", kFFFD},  // U+FFFF
        {"Z\xC3\xBCrich \xF0\x9F\x98\x80", "Z\xC3\xBCrich \xF0\x9F\x98\x80"},
        {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape(c.in), c.out) << c.in;
}

// Fractions are cut towards the past, also before 1970: half a second before the epoch stays
// 1969-12-31T23:59:59Z, where cutting towards zero would give midnight of the next day. An offset
// can move the date as well: 00:30 at +01:00 is 23:30 on the day before.
TEST(Dates, WrittenInUTCWithWholeSeconds) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"2024-03-05T14:30:00.7+02:00", "2024-03-05T12:30:00Z"},
        {"2024-03-05T14:30:00Z", "2024-03-05T14:30:00Z"},
        {"2024-03-05T00:30:00+01:00", "2024-03-04T23:30:00Z"},
        {"2024-03-05T14:30:00.123456789-05:30", "2024-03-05T20:00:00Z"},
        {"2024-02-29T23:59:59.999999999Z", "2024-02-29T23:59:59Z"},
        {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z"},
        {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
        {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) {
        Metadata m;
        m.CreateDate = at(c.in);
        // The match takes in both tags, so a leftover fraction or offset between the time and the
        // end tag fails it.
        EXPECT_NE(Marshal(m).find("    <xmp:CreateDate>" + c.out + "</xmp:CreateDate>\n"), std::string::npos) << c.in;
    }
}

// Stricter than the standard in places: RFC 3339 permits a lower-case t and z and a leap second of
// 60, and both are refused here. The leading blank is refused too, while Parse accepts blanks
// around a date in an element, so trimming belongs to Parse and not to this function.
TEST(Dates, OnlyRFC3339Reads) {
    for (const char* text :
         {"", "2024-03-05", "2024-03-05T14:30:00", "2024-03-05 14:30:00Z", "2024-02-30T00:00:00Z",
          "2024-03-05T24:00:00Z", "2024-03-05T14:60:00Z", "2024-03-05T14:30:60Z", "2024-03-05T14:30:00.Z",
          "2024-03-05T14:30:00+0200", "2024-03-05T14:30:00+24:00", "2024-3-05T14:30:00Z", "2024-03-05t14:30:00z",
          " 2024-03-05T14:30:00Z", "2024-03-05T14:30:00Zjunk"}) {
        EXPECT_FALSE(ParseRFC3339(text).has_value()) << text;
    }
}

std::string packetWith(const std::string& properties) {
    std::string packet = Marshal(Metadata{});
    // The properties go in unescaped, so a caller can pass broken markup on purpose. If the end
    // line were not found, insert would throw std::out_of_range.
    packet.insert(packet.find(kDescriptionEndLine), properties);
    return packet;
}

TEST(Parse, TitleOnlyFromTheExactStartTagWithAnAltItem) {
    // An attribute on dc:title hides the element from Parse, even though the Alt list inside it is
    // in order.
    EXPECT_EQ(
        Parse(packetWith("<dc:title xml:space=\"preserve\"><rdf:Alt><rdf:li>T</rdf:li></rdf:Alt></dc:title>")).Title,
        "");
    EXPECT_EQ(Parse(packetWith("<dc:title>Plain text</dc:title>")).Title, "");
    // The first item wins whatever its language, so the German title is taken ahead of x-default,
    // and the blanks around it are trimmed.
    EXPECT_EQ(Parse(packetWith("<dc:title><rdf:Alt><rdf:li xml:lang=\"de\"> Titel </rdf:li>"
                               "<rdf:li xml:lang=\"x-default\">Title</rdf:li></rdf:Alt></dc:title>"))
                  .Title,
              "Titel");
    EXPECT_EQ(Parse(packetWith("<dc:title><rdf:Alt><rdf:li>Bare</rdf:li></rdf:Alt></dc:title>")).Title, "Bare");
}

// Reading starts at the first item without attributes if there is one. In the first row A stands
// before it and is lost, while C after it is read despite its attribute. With no bare item at all,
// the items with attributes are read in order. Blank items are dropped, and an item that is never
// closed gives nothing.
TEST(Parse, ListItemsWithoutAttributesComeFirst) {
    const struct {
        std::string items;
        std::vector<std::string> want;
    } cases[] = {
        {"<rdf:li a=\"1\">A</rdf:li><rdf:li>B</rdf:li><rdf:li a=\"1\">C</rdf:li>", {"B", "C"}},
        {"<rdf:li a=\"1\">A</rdf:li><rdf:li b=\"2\">B</rdf:li><rdf:li c=\"3\">C</rdf:li>", {"A", "B", "C"}},
        {"<rdf:li> one </rdf:li><rdf:li>  </rdf:li><rdf:li>two</rdf:li>", {"one", "two"}},
        {"<rdf:li>open", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        const std::string packet = packetWith("<dc:subject><rdf:Seq>" + c.items + "</rdf:Seq></dc:subject>");
        EXPECT_EQ(Parse(packet).Subject, c.want) << c.items;
    }
}

// Two kinds of bad reference are told apart. A well-formed number that names no allowed character,
// such as &#0; or &#xD800;, becomes U+FFFD; anything malformed or unknown, such as &#12a; or
// &#X26; with its capital X, stays as it was written. The twenty nines do not fit in 64 bits, so a
// sum that wrapped round could pass for some other character.
TEST(Parse, ReferencesDecodedEntitiesNotExpanded) {
    const struct {
        std::string raw, want;
    } cases[] = {
        {"&#x26;", "&"},
        {"&#38;", "&"},
        {"&amp;&lt;&gt;&quot;&apos;", "&<>\"'"},
        {"&amp;lt;", "&lt;"},  // decoded once
        {"&bogus;", "&bogus;"},
        {"&#xD800;", kFFFD},
        {"&#x110000;", kFFFD},
        {"&#99999999999999999999;", kFFFD},
        {"&#0;", kFFFD},
        {"&#x1F600;", "\xF0\x9F\x98\x80"},
        {"&#;", "&#;"},
        {"&#x;", "&#x;"},
        {"&#12a;", "&#12a;"},
        {"&#X26;", "&#X26;"},
        {"&amp", "&amp"},
        {"a & b", "a & b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Parse(packetWith("<dc:format>" + c.raw + "</dc:format>")).Format, c.want) << c.raw;
    }
}

// Parse reads past the document type declaration and never puts "expanded" in place of the
// reference, neither in a plain element nor in a list item. Merge is stricter and refuses such a
// text altogether.
TEST(Parse, InternalEntityDeclarationStaysText) {
    const std::string packet =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE x:xmpmeta [<!ENTITY boom \"expanded\">]>\n" +
        packetWith(
            "<dc:coverage>&boom;</dc:coverage><dc:subject><rdf:Bag><rdf:li>&boom;</rdf:li></rdf:Bag>"
            "</dc:subject>");
    const Metadata m = Parse(packet);
    EXPECT_EQ(m.Coverage, "&boom;");
    EXPECT_EQ(m.Subject, std::vector<std::string>{"&boom;"});
}

TEST(Parse, DatesByRFC3339Only) {
    // A date without a time is legal in XMP but leaves the field unset here, both as a plain
    // element and as a list item.
    const Metadata bare =
        Parse(packetWith("<xmp:CreateDate>2024-03-05</xmp:CreateDate>"
                         "<dc:date><rdf:Seq><rdf:li>2024-03-05</rdf:li></rdf:Seq></dc:date>"));
    EXPECT_FALSE(bare.CreateDate.has_value());
    EXPECT_FALSE(bare.Date.has_value());
    const Metadata full =
        Parse(packetWith("<xmp:ModifyDate> 2024-03-05T14:30:00.25+01:00 </xmp:ModifyDate>"
                         "<dc:date><rdf:Seq><rdf:li>x</rdf:li><rdf:li>2024-01-01T00:00:00Z</rdf:li>"
                         "</rdf:Seq></dc:date>"));
    ASSERT_TRUE(full.ModifyDate.has_value());
    // The blanks around the value are trimmed first; then 14:30:00.25 at +01:00 becomes 13:30:00Z.
    EXPECT_EQ(FormatUTC(*full.ModifyDate), "2024-03-05T13:30:00Z");
    EXPECT_FALSE(full.Date.has_value());  // only the first item counts
}

// The rule is the one escape follows, one U+FFFD for each bad byte: \xFF and the cut-off \xC3 give
// two, the encoded surrogate three. Text from a damaged file therefore reaches the caller as valid
// UTF-8.
TEST(Parse, InvalidUTF8ComesBackReplaced) {
    const Metadata m =
        Parse(packetWith("<dc:identifier>A\xFF\xC3</dc:identifier>"
                         "<dc:title><rdf:Alt><rdf:li>\xED\xA0\x80</rdf:li></rdf:Alt></dc:title>"));
    EXPECT_EQ(m.Identifier, "A" + kFFFD + kFFFD);
    EXPECT_EQ(m.Title, kFFFD + kFFFD + kFFFD);
}

// Parse returns a bare Metadata with no status, so an empty record is its answer to text without a
// packet, and a caller cannot tell that from a packet with no fields.
TEST(Parse, NoPacketGivesAnEmptyRecord) {
    EXPECT_EQ(Parse(""), Metadata{});
    EXPECT_EQ(Parse("not xml at all <dc:title>"), Metadata{});
    EXPECT_EQ(Parse(golden("empty.xmp")), Metadata{});
}

TEST(Parse, RoundTripOfEveryFieldRead) {
    Metadata want = fullRecord();
    // Never read back.
    want.Publisher.clear();
    want.Type.clear();
    want.MetadataDate.reset();
    // Written with whole seconds.
    want.CreateDate = at("2024-03-05T12:30:00Z");
    // Rights ends in a carriage return that must come back. It is written as a reference, so
    // blanks have to be trimmed before references are decoded, or the last character would be
    // lost.
    EXPECT_EQ(Parse(Marshal(fullRecord())), want);
    EXPECT_EQ(Parse(golden("full.xmp")), want);
}

// ---- writing over an existing sidecar ----

Metadata mine() {
    // The four fields set here each meet a rival in at least one of the foreign sidecars below.
    // Creator and MetadataDate stay unset, which is why the foreign values of those two are
    // expected to survive.
    Metadata m;
    m.Title = "Mine";
    m.Subject = {"Strand"};
    m.Format = "image/jpeg";
    m.ModifyDate = at("2025-06-07T08:09:10Z");
    return m;
}

// What exiftool 12 writes for a new sidecar: single quotes, one description
// per namespace, the properties in name order.
const std::string kExiftoolSidecar =
    "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
    "<x:xmpmeta xmlns:x='adobe:ns:meta/' x:xmptk='Image::ExifTool 12.57'>\n"
    "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n"
    "\n"
    " <rdf:Description rdf:about=''\n"
    "  xmlns:Iptc4xmpExt='http://iptc.org/std/Iptc4xmpExt/2008-02-29/'>\n"
    "  <Iptc4xmpExt:PersonInImage>\n"
    "   <rdf:Bag>\n"
    "    <rdf:li>Anna Berg</rdf:li>\n"
    "   </rdf:Bag>\n"
    "  </Iptc4xmpExt:PersonInImage>\n"
    " </rdf:Description>\n"
    "\n"
    " <rdf:Description rdf:about=''\n"
    "  xmlns:dc='http://purl.org/dc/elements/1.1/'>\n"
    "  <dc:creator>\n"
    "   <rdf:Seq>\n"
    "    <rdf:li>Photographer</rdf:li>\n"
    "   </rdf:Seq>\n"
    "  </dc:creator>\n"
    "  <dc:subject>\n"
    "   <rdf:Bag>\n"
    "    <rdf:li>beach</rdf:li>\n"
    "    <rdf:li>sunset</rdf:li>\n"
    "   </rdf:Bag>\n"
    "  </dc:subject>\n"
    "  <dc:title>\n"
    "   <rdf:Alt>\n"
    "    <rdf:li xml:lang='x-default'>Their title</rdf:li>\n"
    "   </rdf:Alt>\n"
    "  </dc:title>\n"
    " </rdf:Description>\n"
    "\n"
    " <rdf:Description rdf:about=''\n"
    "  xmlns:xmp='http://ns.adobe.com/xap/1.0/'>\n"
    "  <xmp:Label>Red</xmp:Label>\n"
    "  <xmp:ModifyDate>2020-01-02T03:04:05Z</xmp:ModifyDate>\n"
    "  <xmp:Rating>4</xmp:Rating>\n"
    " </rdf:Description>\n"
    "</rdf:RDF>\n"
    "</x:xmpmeta>\n"
    "<?xpacket end='w'?>";

// Properties as attributes, an older prefix for the XMP namespace, a
// comment and structures of a raw converter.
const std::string kAttributeSidecar =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"XMP Core 4.4.0\">\r\n"
    " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\r\n"
    "  <rdf:Description rdf:about=\"\"\r\n"
    "    xmlns:xap=\"http://ns.adobe.com/xap/1.0/\"\r\n"
    "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\r\n"
    "    xmlns:raw=\"http://raw.example/ns/\"\r\n"
    "    xap:Rating=\"3\"\r\n"
    "    xap:Label=\"Blue\"\r\n"
    "    xap:ModifyDate=\"2019-05-06T07:08:09Z\"\r\n"
    "    dc:format=\"image/x-canon-cr2\"\r\n"
    "    raw:version=\"4\">\r\n"
    "   <dc:subject>\r\n"
    "    <rdf:Bag>\r\n"
    "     <rdf:li>raw|format|cr2</rdf:li>\r\n"
    "    </rdf:Bag>\r\n"
    "   </dc:subject>\r\n"
    "   <!-- <dc:title>in a comment</dc:title> -->\r\n"
    "   <raw:history>\r\n"
    "    <rdf:Seq>\r\n"
    "     <rdf:li raw:operation=\"exposure\" raw:enabled=\"1\"/>\r\n"
    "    </rdf:Seq>\r\n"
    "   </raw:history>\r\n"
    "  </rdf:Description>\r\n"
    "  <rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:MetadataDate=\"2019-05-06T07:08:09Z\"/>\r\n"
    " </rdf:RDF>\r\n"
    "</x:xmpmeta>\r\n";

// All on one line; names like this system's in other namespaces and deeper
// in structures.
const std::string kNestedSidecar =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
    "<rdf:Description rdf:about=\"\" xmlns:other=\"urn:other:\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:mwg-rs=\"http://www.metadataworkinggroup.com/schemas/regions/\"><other:title>their own title</other:title>"
    "<mwg-rs:Regions rdf:parseType=\"Resource\"><mwg-rs:RegionList><rdf:Bag><rdf:li><rdf:Description>"
    "<dc:title>a region's title</dc:title></rdf:Description></rdf:li></rdf:Bag></mwg-rs:RegionList></mwg-rs:Regions>"
    "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">top title</rdf:li></rdf:Alt></dc:title>"
    "</rdf:Description></rdf:RDF></x:xmpmeta>";

TEST(Merge, TextOfBlanksGetsThePacket) {
    // A byte order mark counts as blank, so a file with nothing else in it gets a fresh packet and
    // is not refused for having no rdf:RDF element.
    for (const std::string blank : {"", " \n\t\r\n", "\xEF\xBB\xBF\n"}) {
        auto merged = Merge(blank, mine());
        ASSERT_TRUE(merged.ok()) << merged.error().message;
        EXPECT_EQ(*merged, Marshal(mine()));
    }
}

// A packet written earlier is replaced whole: a field emptied since is gone.
TEST(Merge, OverAnEarlierPacketIsTheNewPacket) {
    // The pair from mine() to an empty record matters most: in an earlier packet an unset field
    // removes the old value, while in another program's sidecar it leaves the value alone.
    const std::pair<Metadata, Metadata> cases[] = {
        {fullRecord(), mine()}, {Metadata{}, mine()}, {mine(), Metadata{}}, {mine(), fullRecord()}};
    for (const auto& [before, now] : cases) {
        auto merged = Merge(Marshal(before), now);
        ASSERT_TRUE(merged.ok()) << merged.error().message;
        EXPECT_EQ(*merged, Marshal(now));
    }
}

// A property another program added to an earlier packet's description stays
// there; the new description comes before it, and merging again changes nothing.
TEST(Merge, AForeignPropertyInAnEarlierPacketStays) {
    std::string before = Marshal(fullRecord());
    // One foreign property inside the description means the packet can no longer be replaced
    // whole.
    before.insert(before.find(std::string(kDescriptionEndLine)), "    <xmp:Rating>5</xmp:Rating>\n");
    std::string expected = Marshal(mine());
    // What is left of the old description is its start, the rating and its end. Fields that mine()
    // leaves unset, such as the creators of fullRecord, are gone as well, since they were this
    // system's own.
    expected.insert(expected.find(" </rdf:RDF>"), descriptionStart("") + "    <xmp:Rating>5</xmp:Rating>\n" +
                                                      std::string(kDescriptionEndLine) + "\n");
    auto merged = Merge(before, mine());
    ASSERT_TRUE(merged.ok()) << merged.error().message;
    EXPECT_EQ(*merged, expected);
    // Without this a sidecar could gain another description, or swap the order of the two, each
    // time it is written.
    auto again = Merge(*merged, mine());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, expected);
}

TEST(Merge, ForeignSidecarsKeepWhatThisSystemDoesNotWrite) {
    // With no tags of its own the record must leave the foreign dc:subject in place; the same
    // sidecar merged with mine() loses "sunset".
    Metadata untagged = mine();
    untagged.Subject.clear();
    // The rows show how a property is recognised: by its namespace and not its prefix, so
    // xap:ModifyDate is replaced like xmp:ModifyDate, and only directly in a top description, so
    // the title of a region and the one in a comment stay.
    const struct {
        const char* name;
        const std::string& existing;
        Metadata meta;
        std::vector<std::string> kept, gone;
    } cases[] = {
        {"exiftool",
         kExiftoolSidecar,
         mine(),
         {"x:xmptk='Image::ExifTool 12.57'", "<rdf:li>Anna Berg</rdf:li>", "<rdf:li>Photographer</rdf:li>",
          "  <xmp:Label>Red</xmp:Label>\n  <xmp:Rating>4</xmp:Rating>\n", "<?xpacket end='w'?>"},
         {"Their title", "sunset", "2020-01-02T03:04:05Z"}},
        {"exiftool, no tags here",
         kExiftoolSidecar,
         untagged,
         {"    <rdf:li>beach</rdf:li>\n    <rdf:li>sunset</rdf:li>\n", "<rdf:li>Photographer</rdf:li>"},
         {"Their title", "2020-01-02T03:04:05Z"}},
        {"attributes",
         kAttributeSidecar,
         mine(),
         {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n",
          "    xmlns:raw=\"http://raw.example/ns/\"\r\n    xap:Rating=\"3\"\r\n    xap:Label=\"Blue\"\r\n    raw:version=\"4\">\r\n",
          "   <!-- <dc:title>in a comment</dc:title> -->\r\n", "<rdf:li raw:operation=\"exposure\" raw:enabled=\"1\"/>",
          "xmp:MetadataDate=\"2019-05-06T07:08:09Z\""},
         {"2019-05-06T07:08:09Z\"\r\n    dc:format", "image/x-canon-cr2", "raw|format|cr2"}},
        {"one line, nested",
         kNestedSidecar,
         mine(),
         {"<other:title>their own title</other:title>", "<dc:title>a region's title</dc:title>",
          "</mwg-rs:Regions></rdf:Description>\n  <rdf:Description rdf:about=\"\"\n"},
         {"top title"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto merged = Merge(c.existing, c.meta);
        ASSERT_TRUE(merged.ok()) << merged.error().message;
        // The new description has to appear in one piece, exactly as buildDescription gives it,
        // and not spread over the descriptions already there.
        EXPECT_NE(merged->find(buildDescription(c.meta, "")), std::string::npos) << *merged;
        for (const auto& text : c.kept) EXPECT_NE(merged->find(text), std::string::npos) << text << "\n" << *merged;
        // In the attribute sidecar ModifyDate and MetadataDate hold the same time, so the text
        // looked for runs on into dc:format; the bare time would also match the MetadataDate that
        // has to stay.
        for (const auto& text : c.gone) EXPECT_EQ(merged->find(text), std::string::npos) << text << "\n" << *merged;
        EXPECT_EQ(xmllintComplaints(*merged), "") << *merged;
        auto again = Merge(*merged, c.meta);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(*again, *merged) << "a second merge changes nothing";
    }
    // The description left without properties goes with them.
    auto merged = Merge(kAttributeSidecar, [] {
        Metadata m = mine();
        // The loop above kept the foreign MetadataDate because mine() does not set one. Set here,
        // it takes away the only property of the second description, and the whole element must
        // go.
        m.MetadataDate = at("2025-06-07T08:09:11Z");
        return m;
    }());
    ASSERT_TRUE(merged.ok());
    // The namespace declaration directly followed by the attribute is found only in the foreign
    // start tag, so a MetadataDate written as an element of the new description does not match.
    EXPECT_EQ(merged->find("xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:MetadataDate"), std::string::npos)
        << *merged;
}

std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

TEST(Merge, TextItCannotFollowIsRefused) {
    // A text may have more than one fault, and the row fixes which is reported: 300 open elements
    // are also unclosed, but the depth limit has to stop the reading before the end of the text is
    // reached. In the comment row the </a> belongs to the comment and closes nothing.
    const std::pair<std::string, std::string> cases[] = {
        {"<!DOCTYPE x [<!ENTITY a 'b'>]><x/>", "a document type declaration"},
        {"<x:xmpmeta><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description>"
         "</rdf:RDF></x:xmpmeta>",
         "end tag rdf:RDF in rdf:Description"},
        {"not a packet", "no rdf:RDF element"},
        {"<rdf:RDF><rdf:Description/></rdf:RDF>", "no rdf:RDF element"},  // the prefix is not declared
        {"<a><!-- never closed </a>", "unclosed comment"},
        {"<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"/>", "an empty rdf:RDF element"},
        {"<a b=c/>", "attribute b without quotes"},
        {"<a b=\"c/>", "unclosed attribute value"},
        {"<a>", "unclosed element a"},
        {repeated("<a>", 300), "elements nested too deep"},
    };
    for (const auto& [text, why] : cases) {
        auto merged = Merge(text, mine());
        ASSERT_FALSE(merged.ok()) << text;
        EXPECT_EQ(merged.error().code, EBADMSG) << text;
        // Every refusal carries the same code, so only the message shows that the text was refused
        // for the intended reason.
        EXPECT_NE(merged.error().message.find(why), std::string::npos) << text << ": " << merged.error().message;
    }
}

}  // namespace
}  // namespace mavlet::xmp
