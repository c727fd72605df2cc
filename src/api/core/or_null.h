// An optional value as a reply field: the value, or JSON null when there is none.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace mavlet::api {

template <typename T>
nlohmann::ordered_json orNull(const std::optional<T>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace mavlet::api
