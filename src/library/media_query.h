// The media listing: a filter value (search, filters, sort, paging) run
// against the library, page by page, with each item's extras.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "library/media_item.h"
#include "platform/result.h"

namespace re2 {
class RE2;
}

namespace mavlet::library {

// How the search text `MediaFilter::Text` finds items.
enum class SearchMode {
    FullText,  // title prefix phrase, transcript words, person names and aliases
    Fuzzy,     // the characters in order in a title, name or alias
    Regex,     // a pattern on the title or file name, applied to the page read
};

constexpr int64_t kDefaultLimit = 500;
constexpr int64_t kMaxLimit = 100000;
constexpr size_t kMaxRegexBytes = 200;

// One page request of the live media. Empty texts and lists filter nothing.
struct MediaFilter {
    std::string Text;  // the search text; empty: no search
    SearchMode Mode = SearchMode::FullText;
    std::shared_ptr<const re2::RE2> Regex;  // Mode Regex: the compiled text (CompileSearchRegex)
    std::string MediaType;
    std::string PersonID;  // compared as the request gave it
    std::vector<int64_t> Tags, TagsExcluded, Pennants, PennantsExcluded;
    std::string ColorLabel;
    std::optional<bool> Favorite, Organized;
    std::optional<int64_t> MinRating;  // 1 to 5
    std::string Sort;                  // a sort key, "random", or empty (date_created)
    bool Ascending = false;
    int64_t Limit = kDefaultLimit;
    int64_t Offset = 0;
};

// The regex mode's pattern, case-insensitive. Errors carry the reply's
// words: "regex too long (max 200 chars)", "invalid regex".
Result<std::shared_ptr<const re2::RE2>> CompileSearchRegex(std::string_view text);

// Where a page read in pieces ends.
struct PageEnd {
    int64_t TotalCount = 0;  // matches of the whole filter (before a regex)
    bool Stopped = false;    // the piece reader asked to stop
};

// Reads the page in pieces of at most `kPieceItems` items, each with its
// extras, and hands each to `onPiece` (`last` on the final one, which may be
// empty); `onPiece` returns false to stop. The count runs first, so an error
// returned before any piece means nothing was handed on. The page statement
// stays open across the pieces, so every piece sees the same state.
constexpr size_t kPieceItems = 1000;
using PieceReader = std::function<bool(const std::vector<MediaItem>& piece, bool last)>;
Result<PageEnd> QueryPieces(db::Connection& conn, const MediaFilter& filter, const PieceReader& onPiece);

// One whole page.
struct Page {
    std::vector<MediaItem> Items;
    int64_t Limit = 0;
    int64_t Offset = 0;
    int64_t TotalCount = 0;
};
Result<Page> Query(db::Connection& conn, const MediaFilter& filter);

// SQLite's plan of the page statement Query runs for the filter, its steps
// joined by "; ".
Result<std::string> PagePlan(db::Connection& conn, const MediaFilter& filter);

// Full-text expressions for ordinary user text: every whitespace-separated
// word becomes one quoted FTS5 string (inner double quotes doubled), so no
// punctuation or operator word of the text can break the query syntax.
// The words as one phrase whose last word may be a prefix ("a" + "b"*):
std::string ftsPrefixPhrase(std::string_view text);
// The words as separate strings that must all occur ("a" "b"):
std::string ftsAllWords(std::string_view text);

}  // namespace mavlet::library
