#include "api/media/photo_rendering.h"

#include <chrono>

#include "applog/applog.h"
#include "mediatool/ffmpeg_run.h"
#include "mediatool/picture.h"
#include "platform/files.h"

namespace mavlet::api {

namespace {

// One decode and one encode of a single picture.
constexpr std::chrono::minutes kRenderDeadline{2};

}  // namespace

void ServeJPEGRendering(Handler& h, const platform::HeldFile& file, http::ResponseWriter& w) {
    // A decoded copy goes into the data directory, whose leftovers the next start removes.
    const std::string standIn = platform::TempNameBeside(h.cfg->DataDir + "/rendering", ".ppm");
    auto jpeg = mediatool::RenderJPEG(mediatool::MediaInput::Held(file), standIn, kRenderDeadline);
    if (!jpeg) {
        LOGF("Rendering of %s: %s", file.path().c_str(), jpeg.error().message.c_str());
        return w.error(500, "rendering failed: " + mediatool::OneLineReason(jpeg.error()));
    }
    w.headers().set("Content-Type", "image/jpeg");
    w.write(200, *jpeg);
}

}  // namespace mavlet::api
