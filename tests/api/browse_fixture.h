// The media listing, tag and mark routes over a real socket.
#pragma once

#include <cstdint>
#include <string>

#include "api/routes_fixture.h"

namespace mavlet::api::test {

class BrowseTest : public RoutesTest {
protected:
    // The body of a POST without a body.
    std::string post(const std::string& target) { return call("POST", target).body; }

    // A live media row with a unique chiffre; returns its id.
    int64_t addMedia(const std::string& title, const std::string& dateCreated = "2024-01-01T00:00:00Z",
                     const std::string& originalName = "");

private:
    int chiffres_ = 0;
};

}  // namespace mavlet::api::test
