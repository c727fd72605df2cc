// SHA-256 digests against published test vectors, on one thread and many.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/hash.h"
#include "support/testsupport.h"

namespace mavlet::platform {
namespace {

struct Vector {
    std::string input;
    const char* hex;
    const char* base64;
};

const std::vector<Vector>& vectors() {
    static const std::vector<Vector> v = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
         "JI1qYdIGOLjlwCaTDD5gOaM85Flk/yFn9uzt1BnbBsE="},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
         "zcduXJkU+5KBocfihNc+Z/GAmkiklyAOBG05zMcRLNA="},
    };
    return v;
}

TEST(SHA256Test, KnownDigestsOfBytesStreamsAndFiles) {
    mavlet::test::TempDir dir;
    for (const auto& v : vectors()) {
        SCOPED_TRACE(v.input.substr(0, 16));
        EXPECT_EQ(SHA256Hex(v.input), v.hex);
        EXPECT_EQ(SHA256Base64(v.input), v.base64);
        SHA256Stream stream;
        for (size_t at = 0; at < v.input.size(); at += 4093) stream.Update(std::string_view(v.input).substr(at, 4093));
        EXPECT_EQ(stream.Finish(), v.hex);
        const std::string file = dir.file("input.bin");
        std::ofstream(file, std::ios::binary) << v.input;
        auto digest = SHA256File(file);
        ASSERT_TRUE(digest.ok()) << digest.error().message;
        EXPECT_EQ(*digest, v.hex);
    }
    EXPECT_FALSE(SHA256File(dir.file("missing.bin")).ok());
}

// Threads hash interleaved, each on its own reused state: every digest must
// still be the vector's, whatever the others hash meanwhile.
TEST(SHA256Test, ManyThreadsGetTheKnownDigests) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int round = 0; round < kRounds; ++round) {
                // Each thread walks the short vectors in its own order, with
                // the long one now and then.
                const size_t pick = static_cast<size_t>(t + round) % 3;
                const auto& v = vectors()[round % 50 == t ? 3 : pick];
                if (SHA256Hex(v.input) != v.hex) ++wrong[static_cast<size_t>(t)];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[static_cast<size_t>(t)], 0) << "thread " << t;
}

}  // namespace
}  // namespace mavlet::platform
