// The routes that write, of every area, as the route table binds them over a
// real socket and a migrated database with a short busy timeout, seeded with
// one row of each kind; for the tables of refused and failed writes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/core/auth.h"
#include "api/routes_fixture.h"

namespace mavlet::api::test {

// The database's write lock, held from a connection of its own while the
// object lives: every write of the server then waits out its busy timeout
// and fails.
class HeldWriteLock {
public:
    explicit HeldWriteLock(const std::string& dbPath);
    ~HeldWriteLock();
    HeldWriteLock(const HeldWriteLock&) = delete;
    HeldWriteLock& operator=(const HeldWriteLock&) = delete;

private:
    db::DB other_;
    std::optional<db::Lease> lease_;
};

// A request the server must refuse with `status` and the plain text `text`.
struct Refusal {
    std::string method, path, body;
    int status;
    std::string text;
    std::vector<std::string> headers = {};
};

class FaultsTest : public RoutesTest {
protected:
    void attach() override;
    void configure(config::Config& cfg) override;
    void SetUp() override;

    // Every row of every table and the files of the media root and the
    // thumbnail folder, as one text: equal before and after a request that
    // must write nothing.
    std::string snapshot();
    // Sends the request and expects its refusal with nothing written.
    void expectRefused(const Refusal& r);

    // The ids of the seeded rows (one of each kind, linked as a library
    // would link them) and a video file "clip.mp4" in the media root.
    struct Seeded {
        int64_t media = 0, tag = 0, person = 0, marker = 0, studio = 0, group = 0, pennant = 0, category = 0,
                tagGroup = 0, personGroup = 0, milestone = 0, field = 0, filter = 0, entry = 0, collection = 0,
                suggestion = 0, audit = 0;
    } seeded;

    mavlet::test::TempDir media;
    std::shared_ptr<TokenStore> tokens;
};

}  // namespace mavlet::api::test
