// multipart/form-data request bodies: fields and uploaded files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/headers.h"
#include "http/request.h"
#include "platform/result.h"

namespace mavlet::http {

struct FormFile {
    std::string field;        // the form field name
    std::string filename;     // base name only: folders the client sent are dropped
    std::string contentType;  // as the client declared it, "" when absent
    std::string data;
    Headers headers;  // every header of the part
};

struct MultipartForm {
    std::vector<std::pair<std::string, std::string>> values;  // plain fields, in order
    std::vector<FormFile> files;

    // First value of a plain field, "" when absent.
    std::string value(std::string_view field) const;
    // First file of a field, nullptr when absent.
    const FormFile* file(std::string_view field) const;
};

// Parses the request body as multipart/form-data. Fails when the content type
// is not multipart/form-data with a boundary, the body is larger than
// `maxBytes`, or the body is malformed.
Result<MultipartForm> parseMultipartForm(const Request& req, std::size_t maxBytes);

// Parses a multipart body with the given boundary.
Result<MultipartForm> parseMultipartBody(std::string_view body, std::string_view boundary);

// Splits a header value such as `form-data; name="a"; filename="b"` into its
// lower-cased type and its parameters (names lower-cased, quotes removed).
std::pair<std::string, std::vector<std::pair<std::string, std::string>>> parseHeaderParams(std::string_view value);

}  // namespace mavlet::http
