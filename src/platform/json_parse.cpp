/*
 * Parses JSON text into nlohmann's plain or ordered value type through one shared template,
 * refusing text that nests too deep. The library's SAX parser sends its events to
 * DepthLimitedBuilder, which checks object and array starts against the depth count and forwards
 * events to the library's own tree builder. The first handler that returns false ends the parse,
 * and the depth count then supplies the reason.
 */
#include "platform/json_parse.h"

namespace mavlet::platform {
namespace {

// nlohmann's own tree builder behind a depth count: the tree is the one
// json::parse builds, but the parse stops at the first level too deep.
template <typename J>
class DepthLimitedBuilder {
public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    // With exceptions off, a syntax error makes sax_parse return false instead of throwing.
    explicit DepthLimitedBuilder(J& root) : tree_(root, /*allow_exceptions=*/false) {}

    bool null() { return tree_.null(); }
    bool boolean(bool v) { return tree_.boolean(v); }
    bool number_integer(number_integer_t v) { return tree_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) { return tree_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& text) { return tree_.number_float(v, text); }
    bool string(string_t& v) { return tree_.string(v); }
    bool binary(binary_t& v) { return tree_.binary(v); }
    bool key(string_t& v) { return tree_.key(v); }
    // enter() comes first, so a refused level never reaches the tree: with 64 levels open, the
    // next start returns false and the parse ends there.
    bool start_object(std::size_t n) { return depth_.enter() && tree_.start_object(n); }
    bool end_object() {
        depth_.leave();
        return tree_.end_object();
    }
    bool start_array(std::size_t n) { return depth_.enter() && tree_.start_array(n); }
    bool end_array() {
        depth_.leave();
        return tree_.end_array();
    }
    template <typename Exception>
    bool parse_error(std::size_t at, const std::string& token, const Exception& ex) {
        return tree_.parse_error(at, token, ex);
    }

    const JSONDepth& depth() const { return depth_; }

private:
    nlohmann::detail::json_sax_dom_parser<J> tree_;
    JSONDepth depth_;
};

template <typename J>
ParsedJSON<J> parseLimited(std::string_view text) {
    J root;
    DepthLimitedBuilder<J> builder(root);
    // Bad text and a refused level both give false here; the depth count tells them apart. The
    // half-built root is dropped.
    if (!J::sax_parse(text, &builder)) return builder.depth().fault();
    return root;
}

}  // namespace

ParsedJSON<nlohmann::json> ParseJSON(std::string_view text) { return parseLimited<nlohmann::json>(text); }
ParsedJSON<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text) {
    return parseLimited<nlohmann::ordered_json>(text);
}

}  // namespace mavlet::platform
