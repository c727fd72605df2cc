// The backup and trash routes over a real socket, with a media root and a
// thumbnail folder in the test folder.
#pragma once

#include <cstdint>
#include <string>

#include "api/routes_fixture.h"

namespace mavlet::api::test {

class MaintenanceTest : public RoutesTest {
protected:
    void configure(config::Config& c) override;

    // A media row stored under `path` (root-relative unless absolute) with a
    // registered chiffre; writes the file (unless `withFile` is false) and a
    // thumbnail. Returns the id.
    int64_t addMedia(const std::string& path, bool withFile = true);
    std::string chiffreOf(int64_t id);
    std::string thumbOf(int64_t id) const { return dir.file("thumbs/" + std::to_string(id) + ".jpg"); }

    mavlet::test::TempDir media;

private:
    int chiffres_ = 0;
};

}  // namespace mavlet::api::test
