// Header fields of a request or reply: kept in arrival order, names compared
// without regard to case.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mavlet::http {

bool equalsIgnoreCase(std::string_view a, std::string_view b);

class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    // First value of the field, "" when absent.
    std::string get(std::string_view name) const;
    std::vector<std::string> values(std::string_view name) const;
    bool has(std::string_view name) const;

    // Replaces every earlier value of the field. Line breaks and NUL bytes in
    // names or values become blanks, so no caller can split the header block.
    void set(std::string_view name, std::string_view value);
    void add(std::string_view name, std::string_view value);
    void remove(std::string_view name);

    const std::vector<Field>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

private:
    std::vector<Field> fields_;
};

}  // namespace mavlet::http
