// The person, portrait, studio, media-group, custom-field and saved-filter
// routes over a real socket, with a media root and a data directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/routes_fixture.h"

namespace mavlet::api::test {

// A media row for a test; the path is relative to the media root.
struct MediaSpec {
    std::string title = "Item";
    std::string path;  // default: a unique name that does not exist
    std::optional<double> duration;
    std::optional<std::string> dateCreated;
    std::optional<std::string> thumb;
    bool trashed = false;
};

class PersonsTest : public RoutesTest {
protected:
    // The data directory and the media root are folders of their own.
    void configure(config::Config& config) override;

    Response post(const std::string& target, const std::string& body) { return call("POST", target, body); }
    // The reply's objects with their members in the order sent.
    static ordered_json parseOrdered(const Response& r);
    // POSTs a create and returns the new id (a failed expectation otherwise).
    int64_t create(const std::string& target, const std::string& body);

    int64_t addMedia(const MediaSpec& spec = {});

    std::string mediaRoot() const { return dir.file("media"); }
    std::string thumbDir() const { return cfg->ThumbDir(); }

private:
    int media_ = 0;
};

std::string sid(int64_t id);
// The plain-text error reply of a handler.
std::string errorText(const std::string& phrase);

}  // namespace mavlet::api::test
