#include "app/bind_ai.h"

#include <utility>

#include "api/ai/age_estimation.h"
#include "api/ai/face_quality.h"
#include "api/ai/nsfw.h"

namespace mavlet::app {

void bindInferenceRoutes(RouteBindings& b, std::shared_ptr<api::Handler> h) {
    const std::pair<const char*, api::Route> routes[] = {
        {"Handler::DetectMediaFaces", api::DetectMediaFaces},
        {"Handler::AssessMediaQuality", api::AssessMediaQuality},
        {"Handler::BatchAssessQuality", api::BatchAssessQuality},
        {"Handler::EstimateFaceAge", api::EstimateFaceAge},
        {"Handler::AgeEstimationStatus", api::AgeEstimationStatus},
        {"Handler::ClearAllAgeEstimations", api::ClearAllAgeEstimations},
        {"Handler::ClassifyMediaNSFW", api::ClassifyMediaNSFW},
        {"Handler::BatchClassifyNSFW", api::BatchClassifyNSFW},
        {"Handler::NSFWStatus", api::NSFWStatus},
        {"Handler::GetPersonMediaByNSFW", api::GetPersonMediaByNSFW},
    };
    for (const auto& [name, route] : routes) b[name] = api::bindRoute(h, route);
}

}  // namespace mavlet::app
