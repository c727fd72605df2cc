// The import document read without building it as a whole. A first pass
// checks the body (one JSON object, nested at most platform::kMaxJSONDepth
// deep) and notes where the members it is asked for lie; the rows of one
// member are then read one object at a time. So the memory an import needs
// stays near the size of its body, however many rows it holds.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json_parse.h"

namespace mavlet::api {

struct ImportIndex {
    // Set when the body is not one JSON object within the depth limit.
    std::optional<platform::JSONFault> fault;
    // The text ("[" to "]") of each wanted member whose value is an array of
    // objects. A member named twice counts with its last value, as in the
    // parsed document; one whose value is anything else is absent.
    std::map<std::string, std::string_view, std::less<>> arrays;
};

// Checks `body` whole and indexes the members named in `wanted`. The texts
// point into `body`.
ImportIndex IndexImportDocument(std::string_view body, const std::vector<std::string_view>& wanted);

// Hands the row objects of an array of objects (a text IndexImportDocument
// found) to `take`, one at a time and in order, each with only its members
// named in `columns`: a scalar value as it stands, a nested array or object
// as an empty array (its row fails to bind, as it would with the whole
// value). A member named twice counts with its last value. `take` returns
// false to stop the read. False when the read was stopped or the text is not
// an array of objects.
bool ReadImportRows(std::string_view rows, const std::vector<std::string_view>& columns,
                    const std::function<bool(nlohmann::json&&)>& take);

}  // namespace mavlet::api
