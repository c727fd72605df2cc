#include "api/media/photo_rendering.h"

#include <chrono>

#include "api/media/encoder_slots.h"
#include "applog/applog.h"
#include "image/image.h"
#include "mediatool/ffmpeg_run.h"
#include "mediatool/picture.h"
#include "platform/files.h"

namespace mavlet::api {

namespace {

// One decode and one encode of a single picture.
constexpr std::chrono::minutes kRenderDeadline{2};
// How long a rendering waits for a free encoder place: a viewer stepping
// through a folder sends a burst, which goes through a few at a time.
constexpr std::chrono::seconds kPlacePatience{30};

void renderingFailed(const platform::HeldFile& file, http::ResponseWriter& w, const Error& why) {
    LOGF("Rendering of %s: %s", file.path().c_str(), why.message.c_str());
    if (why.code == image::kPictureTooLarge) return w.error(422, why.message);
    w.error(500, "rendering failed: " + mediatool::OneLineReason(why));
}

}  // namespace

void ServeJPEGRendering(Handler& h, const platform::HeldFile& file, http::ResponseWriter& w) {
    // Each rendering runs a whole decoder and encoder, as a live transcode does.
    const EncoderSlot place =
        EncoderSlot::WaitFor(h.cfg->Concurrent.HeavyOps(), kPlacePatience, [&w] { return w.clientGone(); });
    if (!place.taken()) {
        if (w.clientGone()) return;
        return w.error(503, "too many renderings running, try again later");
    }
    // A decoded copy goes into the data directory; it is removed when the
    // rendering ends, and the next start removes what a crash left.
    const std::string standIn = platform::TempNameBeside(h.cfg->DataDir + "/rendering", ".ppm");
    auto rendering = mediatool::StartJPEGRendering(mediatool::MediaInput::Held(file), standIn, kRenderDeadline);
    if (!rendering) return renderingFailed(file, w, rendering.error());
    platform::ChildProcess& ffmpeg = *rendering->ffmpeg;
    w.headers().set("Content-Type", "image/jpeg");
    {
        KillAtDeadline guard(ffmpeg, kRenderDeadline);
        if (!w.streamFrom(ffmpeg.stdoutFd())) ffmpeg.Kill();
    }
    const platform::ProcessResult run = ffmpeg.Wait();
    if (w.clientGone()) return;
    if (!w.headersSent()) {
        return renderingFailed(file, w, Error("ffmpeg: " + run.describe() + " \xE2\x80\x94 " + run.err));
    }
    // A cut picture must not end like a complete one.
    if (!run.success()) {
        LOGF("Rendering of %s ended early: %s", file.path().c_str(), run.describe().c_str());
        w.abort();
    }
}

}  // namespace mavlet::api
