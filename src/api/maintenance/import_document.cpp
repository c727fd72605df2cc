#include "api/maintenance/import_document.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace mavlet::api {
namespace {

using json = nlohmann::json;

// The characters of a text for nlohmann's parser, leaving in `*next` where
// the next character to read lies. The parser asks for a character only when
// it needs it, so during a SAX event `*next` is just past the token the event
// is for: past "[" at the start of an array and past "]" at its end.
class TrackedChars {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackedChars() = default;
    TrackedChars(const char* at, const char** next) : at_(at), next_(next) {}

    reference operator*() const { return *at_; }
    TrackedChars& operator++() {
        *next_ = ++at_;
        return *this;
    }
    TrackedChars operator++(int) {
        TrackedChars before = *this;
        ++*this;
        return before;
    }
    bool operator==(const TrackedChars& other) const { return at_ == other.at_; }

private:
    const char* at_ = nullptr;
    const char** next_ = nullptr;
};

// SAX handlers here take every event as a value or a container; only the
// depth, and what they note at one depth, differ.
struct SAXBase {
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    template <typename Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        return false;
    }
    bool binary(binary_t&) { return false; }  // not in JSON text
};

// The first pass: the whole text is checked and nothing but the places of
// the wanted members' arrays is kept.
class DocumentIndexer : public SAXBase {
public:
    DocumentIndexer(const std::vector<std::string_view>& wanted, const char* const* next, ImportIndex& index)
        : wanted_(wanted), next_(next), index_(index) {}

    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(number_integer_t) { return scalar(); }
    bool number_unsigned(number_unsigned_t) { return scalar(); }
    bool number_float(number_float_t, const string_t&) { return scalar(); }
    bool string(string_t&) { return scalar(); }

    bool key(string_t& name) {
        if (depth_.depth() != 1) return true;
        index_.arrays.erase(name);  // a later member of the same name replaces this one
        tracked_ = std::find(wanted_.begin(), wanted_.end(), name) != wanted_.end();
        if (tracked_) name_ = name;
        return true;
    }
    bool start_object(std::size_t) {
        if (depth_.depth() == 0) topIsObject_ = true;
        return depth_.enter();
    }
    bool end_object() {
        depth_.leave();
        return true;
    }
    bool start_array(std::size_t) {
        if (depth_.depth() == 2 && inArray_) allObjects_ = false;
        if (depth_.depth() == 1 && tracked_) {
            if ((*next_)[-1] != '[') return false;
            arrayStart_ = *next_ - 1;
            inArray_ = true;
            allObjects_ = true;
        }
        return depth_.enter();
    }
    bool end_array() {
        depth_.leave();
        if (depth_.depth() != 1 || !inArray_) return true;
        inArray_ = false;
        if ((*next_)[-1] != ']') return false;
        if (allObjects_)
            index_.arrays[name_] = std::string_view(arrayStart_, static_cast<size_t>(*next_ - arrayStart_));
        return true;
    }

    bool topIsObject() const { return topIsObject_; }
    const platform::JSONDepth& depth() const { return depth_; }

private:
    bool scalar() {
        if (depth_.depth() == 2 && inArray_) allObjects_ = false;
        return true;
    }

    const std::vector<std::string_view>& wanted_;
    const char* const* next_;
    ImportIndex& index_;
    platform::JSONDepth depth_;
    bool topIsObject_ = false;
    bool tracked_ = false;  // the current member of the document is wanted
    std::string name_;      // its name
    bool inArray_ = false;  // inside its array
    bool allObjects_ = true;
    const char* arrayStart_ = nullptr;
};

// The second pass over one member's array: one row object at a time.
class RowReader : public SAXBase {
public:
    RowReader(const std::vector<std::string_view>& columns, const std::function<bool(json&&)>& take)
        : columns_(columns), take_(take) {}

    bool null() { return value(json(nullptr)); }
    bool boolean(bool v) { return value(json(v)); }
    bool number_integer(number_integer_t v) { return value(json(v)); }
    bool number_unsigned(number_unsigned_t v) { return value(json(v)); }
    bool number_float(number_float_t v, const string_t&) { return value(json(v)); }
    bool string(string_t& v) { return value(json(std::move(v))); }

    bool key(string_t& name) {
        if (depth_.depth() != 2) return true;
        listed_ = std::find(columns_.begin(), columns_.end(), name) != columns_.end();
        if (listed_) column_ = std::move(name);
        return true;
    }
    bool start_object(std::size_t) {
        if (depth_.depth() == 0) return false;  // the text must be an array
        if (depth_.depth() == 1) row_ = json::object();
        if (depth_.depth() == 2 && listed_) row_[column_] = json::array();
        return depth_.enter();
    }
    bool end_object() {
        depth_.leave();
        return depth_.depth() != 1 || take_(std::move(row_));
    }
    bool start_array(std::size_t) {
        if (depth_.depth() == 1) return false;  // an element that is not an object
        if (depth_.depth() == 2 && listed_) row_[column_] = json::array();
        return depth_.enter();
    }
    bool end_array() {
        depth_.leave();
        return true;
    }

private:
    bool value(json v) {
        if (depth_.depth() < 2) return false;  // a scalar where a row belongs
        if (depth_.depth() == 2 && listed_) row_[column_] = std::move(v);
        return true;
    }

    const std::vector<std::string_view>& columns_;
    const std::function<bool(json&&)>& take_;
    platform::JSONDepth depth_;
    bool listed_ = false;  // the current member of the row is a listed column
    std::string column_;   // its name
    json row_;
};

}  // namespace

ImportIndex IndexImportDocument(std::string_view body, const std::vector<std::string_view>& wanted) {
    ImportIndex index;
    const char* next = body.data();
    DocumentIndexer indexer(wanted, &next, index);
    const TrackedChars first(body.data(), &next), last(body.data() + body.size(), &next);
    if (!json::sax_parse(first, last, &indexer))
        index.fault = indexer.depth().fault();
    else if (!indexer.topIsObject())
        index.fault = platform::JSONFault::Malformed;
    if (index.fault) index.arrays.clear();
    return index;
}

bool ReadImportRows(std::string_view rows, const std::vector<std::string_view>& columns,
                    const std::function<bool(json&&)>& take) {
    RowReader reader(columns, take);
    return json::sax_parse(rows, &reader);
}

}  // namespace mavlet::api
