/*
 * Turns file names into safe names, ages, country flags, words and path parts by working on the
 * text alone; no function here touches the file system. Country lookup runs in one direction: the
 * groups list keywords per flag, a map built from them leads from keyword to flag, and the
 * lower-cased words cut by splitAt are looked up in that map. The tables and the age pattern are
 * built on first use and then only read, so they are the only shared state and calls may come in
 * any order.
 */
#include "filenames/filenames.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>

namespace mavlet::filenames {
namespace {

constexpr size_t kMaxNameCodePoints = 100;
// These are all ASCII, so replacing them byte by byte cannot hit the middle of a multi-byte UTF-8
// character, whose bytes are all 0x80 or above.
constexpr std::string_view kForbidden = "/\\:*?\"<>|";

// The flag of a two-letter code: two regional-indicator symbols.
std::string flagOf(std::string_view code) {
    std::string out;
    for (char c : code) {
        // Needs capitals A to Z, as the offset counts from 'A'. For 'D' it gives 0x1F1E6 + 3 =
        // U+1F1E9, written as the four bytes F0 9F 87 A9.
        const uint32_t cp = 0x1F1E6 + static_cast<uint32_t>(c - 'A');
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

constexpr const char* kGlobeAmericas = "\xF0\x9F\x8C\x8E";      // U+1F30E
constexpr const char* kGlobeAsia = "\xF0\x9F\x8C\x8F";          // U+1F30F
constexpr const char* kGlobeEuropeAfrica = "\xF0\x9F\x8C\x8D";  // U+1F30D

struct CountryGroup {
    std::string flag;
    std::vector<const char*> keywords;
};

// Keywords must be lower case and free of the separators used by extractCountryFromFilename, since
// whole lower-cased words are compared with them; any other spelling would not be found.
const std::vector<CountryGroup>& countryGroups() {
    static const std::vector<CountryGroup> groups = {
        {flagOf("DE"), {"german", "deutsch", "germany", "deutschland", "ger", "deu"}},
        {flagOf("US"), {"american", "usa", "us", "amerika"}},
        {flagOf("GB"), {"british", "english", "uk", "england", "brit"}},
        {flagOf("FR"), {"french", "france", "frankreich", "fra"}},
        {flagOf("IT"), {"italian", "italy", "italien", "ita"}},
        {flagOf("ES"), {"spanish", "spain", "spanien", "esp"}},
        {flagOf("JP"), {"japanese", "japan", "jpn", "jap"}},
        {flagOf("KR"), {"korean", "korea", "kor"}},
        {flagOf("CN"), {"chinese", "china", "chn"}},
        {flagOf("RU"), {"russian", "russia", "russland", "rus"}},
        {flagOf("BR"), {"brazilian", "brazil", "brasilien", "bra"}},
        {flagOf("MX"), {"mexican", "mexico", "mexiko", "mex"}},
        {flagOf("CA"), {"canadian", "canada", "kanada", "can"}},
        {flagOf("AU"), {"australian", "australia", "australien", "aus"}},
        {flagOf("NL"), {"dutch", "netherlands", "holland", "nld", "niederlande"}},
        {flagOf("SE"), {"swedish", "sweden", "schweden", "swe"}},
        {flagOf("NO"), {"norwegian", "norway", "norwegen", "nor"}},
        {flagOf("DK"), {"danish", "denmark", "daenemark", "dnk"}},
        {flagOf("FI"), {"finnish", "finland", "finnland", "fin"}},
        {flagOf("PL"), {"polish", "poland", "polen", "pol"}},
        {flagOf("CZ"), {"czech", "czechia", "tschechien", "cze"}},
        {flagOf("AT"), {"austrian", "austria", "oesterreich", "aut"}},
        {flagOf("CH"), {"swiss", "switzerland", "schweiz", "che"}},
        {flagOf("PT"), {"portuguese", "portugal", "prt"}},
        {flagOf("TR"), {"turkish", "turkey", "tuerkei", "tur"}},
        {flagOf("IN"), {"indian", "india", "indien", "ind"}},
        {flagOf("TH"), {"thai", "thailand", "tha"}},
        {flagOf("CO"), {"colombian", "colombia", "kolumbien", "col"}},
        {flagOf("AR"), {"argentinian", "argentina", "argentinien", "arg"}},
        {flagOf("HU"), {"hungarian", "hungary", "ungarn", "hun"}},
        {flagOf("RO"), {"romanian", "romania", "rumaenien", "rou"}},
        {flagOf("UA"), {"ukrainian", "ukraine", "ukr"}},
        {flagOf("GR"), {"greek", "greece", "griechenland", "grc"}},
        {flagOf("PH"), {"filipino", "philippines", "philippinen", "phl"}},
        {flagOf("VN"), {"vietnamese", "vietnam", "vnm"}},
        {flagOf("ID"), {"indonesian", "indonesia", "indonesien", "idn"}},
        {flagOf("EG"), {"egyptian", "egypt", "aegypten", "egy"}},
        {flagOf("CU"), {"cuban", "cuba", "kuba", "cub"}},
        {flagOf("EU"), {"european", "euro"}},
        {kGlobeAmericas, {"latina", "latino", "latin"}},
        {kGlobeAsia, {"asian", "asiatisch"}},
        {kGlobeEuropeAfrica, {"african", "afrikanisch", "arab", "arabisch"}},
    };
    return groups;
}

const std::unordered_map<std::string, std::string>& countryKeywords() {
    static const auto* table = [] {
        // Not freed, so the map stays usable while other static objects are destroyed at exit.
        // emplace keeps the first flag if a keyword is listed twice.
        auto* t = new std::unordered_map<std::string, std::string>();
        for (const auto& g : countryGroups()) {
            for (const char* k : g.keywords) t->emplace(k, g.flag);
        }
        return t;
    }();
    return *table;
}

const RE2& agePattern() {
    // The word boundary before at most two digits keeps longer numbers out: "125yo" gives no
    // match, neither as 12 nor as 25.
    static const RE2* re = new RE2(R"((?i)\b(\d{1,2})\s*(?:yo|y\.?o\.?|years?(?:\s*old)?|j(?:ahre)?|jr|ans)\b)");
    return *re;
}

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string sanitizeFilename(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t codePoints = 0;
    for (char c : text) {
        // Characters are counted at their first byte, so the cut falls before the 101st character
        // and does not split one. The result may therefore be longer than 100 bytes.
        if (!isContinuation(c) && ++codePoints > kMaxNameCodePoints) break;
        out.push_back(kForbidden.find(c) == std::string_view::npos ? c : '_');
    }
    return out;
}

std::string extractAgeFromFilename(std::string_view name) {
    std::string digits;
    if (!RE2::PartialMatch(name, agePattern(), &digits)) return "";
    // The pattern captures one or two digits, so stoi can neither fail nor overflow. "05yo"
    // returns "05", while "0yo 25yo" returns "" because later matches are not tried.
    const int age = std::stoi(digits);
    return age >= 1 && age <= 99 ? digits : "";
}

std::vector<std::string> extractCountryFromFilename(std::string_view name) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::vector<std::string> flags;
    const auto& table = countryKeywords();
    for (const std::string& word : splitAt(lower, " ()-.[]_")) {
        auto it = table.find(word);
        // Several keywords of one country give one flag: "German_Deutsch_USA" yields the German
        // flag, then the American one.
        if (it != table.end() && std::find(flags.begin(), flags.end(), it->second) == flags.end()) {
            flags.push_back(it->second);
        }
    }
    return flags;
}

std::vector<std::string> splitAt(std::string_view text, std::string_view separators) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        // Without a further separator the end becomes the text size, and the next start lies past
        // it, which ends the loop. "a--b" split at "-" gives "a" and "b"; the empty piece at index
        // 2 is skipped.
        const size_t end = std::min(text.find_first_of(separators, start), text.size());
        if (end > start) out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool hasControlCharacter(std::string_view name) {
    return std::any_of(name.begin(), name.end(), [](char c) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the test below
        // 0x20 without this cast.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

size_t countryKeywordCount() { return countryKeywords().size(); }

size_t countryFlagCount() { return countryGroups().size(); }

std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string extensionOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    // A dot before the last slash belongs to a folder, so "/a.b/c" has no extension. "x.tar.gz"
    // gives ".gz", and ".hidden" counts as an extension as a whole.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return path.substr(dot);
}

}  // namespace mavlet::filenames
