// The shared table of content types by extension.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/mime.h"

namespace mavlet::platform {
namespace {

TEST(ContentTypes, ByExtensionInAnyCase) {
    // An empty type means no match. The extension needs its leading dot, so "jpg" finds nothing,
    // and it must match as a whole: ".avi" and ".avif" differ by one letter but give a video and
    // an image type.
    const std::pair<const char*, const char*> cases[] = {
        {".jpg", "image/jpeg"},
        {".JPG", "image/jpeg"},
        {".avi", "video/x-msvideo"},
        {".avif", "image/avif"},
        {".3gp", "video/3gpp"},
        {".xml", "text/xml; charset=utf-8"},
        {".ico", "image/vnd.microsoft.icon"},
        {".zip", "application/zip"},
        {".mkv", "video/x-matroska"},
        {".vtt", "text/vtt; charset=utf-8"},
        {".unknown", ""},
        {"", ""},
        {"jpg", ""},
        {".", ""},
    };
    for (const auto& [ext, type] : cases) EXPECT_EQ(ContentTypeForExtension(ext), type) << ext;
}

}  // namespace
}  // namespace mavlet::platform
