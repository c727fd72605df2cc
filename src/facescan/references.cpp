// Reference photos, the consent rule and the production clients.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "facescan/facescan.h"
#include "platform/text.h"

namespace mavlet::facescan {

namespace {

// A person's name is used literally as one folder name: anything that could
// reach another folder has none.
bool usableFolderName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The length 3 is spelled out because the literal holds a NUL: built from the pointer alone,
    // the view would end before it and a name with an embedded NUL would pass.
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool isJPEGName(const std::string& name) { return endsWith(toLower(name), ".jpg"); }

}  // namespace

// Picks the person's reference from the folder facesDir/personName: the .jpg file whose name sorts
// first. An unusable name, a missing folder or one without such files all give the empty string.
std::string ReferencePhoto(const std::string& facesDir, std::string_view personName) {
    if (!usableFolderName(personName)) return "";
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(facesDir) / std::string(personName);
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // A separate error code keeps a failed type check to this one entry; sharing ec would end
        // the whole listing.
        std::error_code typeErr;
        if (isJPEGName(name) && it->is_regular_file(typeErr)) names.push_back(name);
    }
    if (names.empty()) return "";
    // Directory order is unspecified, so taking the smallest name makes the choice repeatable. The
    // comparison is by characters: "10.jpg" comes before "2.jpg".
    return (folder / *std::min_element(names.begin(), names.end())).string();
}

mavlet::Result<std::string> OllamaVision::AnalyzeImageForFaces(const std::string& model, const std::string& imagePath) {
    return client_.AnalyzeImageForFaces(model, imagePath);
}

mavlet::Result<double> OllamaVision::CompareWithReference(const std::string& model, const std::string& imagePath,
                                                          const std::string& referencePath) {
    return client_.CompareWithReference(model, imagePath, referencePath);
}

std::shared_ptr<FaceScanner> NewFaceScanner(taskprogress::Registry& registry, db::DB database,
                                            std::shared_ptr<config::Config> cfg, const std::string& preferredModel,
                                            const std::string& inferenceURL, const std::string& inferenceSecret) {
    auto vision = std::make_shared<OllamaVision>(ollama::NewWithTimeout(cfg->OllamaURL, 120));
    auto detector = std::make_shared<InferenceDetector>(facedetect::NewClient(inferenceURL, inferenceSecret));
    auto scanner = std::make_shared<FaceScanner>(registry, std::move(database), std::move(cfg), vision, detector);
    // Both clients are built before the scanner they serve, so its shutdown flag can be handed to
    // them only now.
    vision->client().Cancel = scanner->shutdownFlag();
    detector->client().HTTP.Cancel = scanner->shutdownFlag();
    scanner->SetPreferredModel(preferredModel);
    return scanner;
}

}  // namespace mavlet::facescan
