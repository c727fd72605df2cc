// A thumbnailer for tests that makes nothing and succeeds at everything; a
// test overrides the one step it watches or holds.
#pragma once

#include <cstdint>
#include <string>

#include "thumbnailer/thumbnailer.h"

namespace mavlet::test {

class IdleThumbnailer : public thumbnailer::Service {
public:
    Result<thumbnailer::Tally> GenerateAll(thumbnailer::ThumbnailMode) override { return thumbnailer::Tally{}; }
    Result<thumbnailer::Tally> GenerateAllTrickplay(thumbnailer::TrickplayMode) override {
        return thumbnailer::Tally{};
    }
    Result<std::string> GeneratePreviewClip(int64_t) override { return std::string(); }
    Result<std::string> RemakePreviewClip(int64_t) override { return std::string(); }
    Status GenerateSingle(int64_t) override { return OkStatus(); }
    Status RemakeSingle(int64_t) override { return OkStatus(); }
    Status GenerateSingleTrickplay(int64_t) override { return OkStatus(); }
    Result<int64_t> ComputeAllPHashes() override { return int64_t{0}; }
};

}  // namespace mavlet::test
