/*
 * Turns pictures, texts and videos into vectors, suggests tags by comparing them, and stores and
 * loads the results. Each embed call tries the inference server when it is ready and otherwise
 * computes local features, and the vector carries its origin from there into the database. A video
 * goes through ffmpeg frame grabs, then EmbedImage for each frame, then an average. The server
 * pointer can be replaced while calls run, so it is read and set under a lock. Vectors pass
 * through SealEmbedding on the way in and OpenEmbedding on the way out.
 */
#include "ai/clip.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include "ai/inference_server.h"
#include "ai/local_features.h"
#include "applog/applog.h"
#include "db/writer.h"
#include "mediatool/mediatool.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "image/image.h"

namespace mavlet::ai {
namespace {

namespace fs = std::filesystem;

bool fileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

Result<image::Image> decodePicture(const std::string& bytes) {
    // The format is taken from the leading bytes, not from the file name. An empty file, or one
    // shorter than a signature, ends in the error below.
    const bool png = bytes.size() >= 8 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
    const bool jpeg = bytes.size() >= 3 && bytes.compare(0, 3, "\xff\xd8\xff") == 0;
    if (png) return image::DecodePNG(bytes);
    if (jpeg) return image::DecodeJPEG(bytes);
    return Error("image: unknown format");
}

// A folder of its own for one video's frames, removed when the call ends.
class FrameFolder {
public:
    static Result<std::unique_ptr<FrameFolder>> Create(const std::string& tmpDir) {
        std::error_code ec;
        fs::create_directories(tmpDir, ec);
        if (ec) return Error("create " + tmpDir + ": " + ec.message(), ec.value());
        std::string pattern = tmpDir + "/clip_frames-XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so pattern holds the real folder name afterwards,
        // and two videos handled at once do not share frame files.
        if (!::mkdtemp(pattern.data())) return Error("create frame folder: " + errnoText(errno), errno);
        return std::unique_ptr<FrameFolder>(new FrameFolder(pattern));
    }
    ~FrameFolder() {
        std::error_code ec;
        // The error_code form reports file system errors without throwing; an exception leaving a
        // destructor would end the process.
        fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    explicit FrameFolder(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

// One ffmpeg frame grab may take this long before it is killed.
constexpr std::chrono::minutes kFrameGrabLimit{2};

// Mean of the vectors, position by position in single precision, normalised.
std::vector<float> averageOf(const std::vector<const std::vector<float>*>& vectors) {
    // The list must not be empty, because its size is the divisor below. A shorter vector adds
    // only to its leading positions and values past kCLIPDim are left out, so the result has 512
    // values whatever the lengths of the inputs.
    std::vector<float> sum(kCLIPDim, 0.0f);
    for (const auto* v : vectors) {
        for (size_t i = 0; i < sum.size() && i < v->size(); ++i) sum[i] += (*v)[i];
    }
    const float n = static_cast<float>(vectors.size());
    for (float& x : sum) x /= n;
    Normalize(sum);
    return sum;
}

}  // namespace

nlohmann::ordered_json ToJSON(const TagSuggestion& s) {
    nlohmann::ordered_json j;
    j["tag_id"] = s.TagID;
    j["tag_name"] = s.TagName;
    j["confidence"] = s.Confidence;
    j["source"] = s.Source;
    return j;
}

CLIPModel::CLIPModel(const std::string& modelDir)
    : visualPath_(modelDir + "/clip-vit-b32-visual.onnx"), textPath_(modelDir + "/clip-vit-b32-text.onnx") {}

void CLIPModel::SetInferenceServer(std::shared_ptr<InferenceServer> server) {
    std::lock_guard lock(mu_);
    inference_ = std::move(server);
}

// Hands out a copy of the pointer: the lock is held only for the copy, not for a slow request, and
// a server replaced meanwhile stays alive until the request using it ends.
std::shared_ptr<InferenceServer> CLIPModel::server() const {
    std::lock_guard lock(mu_);
    return inference_;
}

bool CLIPModel::IsReady() const { return fileExists(visualPath_) && fileExists(textPath_); }

Result<Embedding> CLIPModel::EmbedImage(const std::string& path) {
    if (auto srv = server(); srv && srv->IsReady()) {
        auto values = srv->EmbedImage(path);
        if (values) return Embedding{std::move(*values), Origin::Server};
        // A server error does not reach the caller. It is logged, and the local features take its
        // place, marked with their own origin.
        LOGF("CLIP inference fallback for image (server error: %s)", values.error().message.c_str());
    }
    auto bytes = platform::ReadFile(path);
    if (!bytes) return bytes.error().wrap("open image");
    auto img = decodePicture(*bytes);
    if (!img) return img.error().wrap("decode image");
    return Embedding{LocalImageFeatures(*img), Origin::Local};
}

// Has no error to return, unlike EmbedImage, because the local fallback needs nothing but the text
// itself.
Embedding CLIPModel::EmbedText(const std::string& text) {
    if (auto srv = server(); srv && srv->IsReady()) {
        auto values = srv->EmbedText(text);
        if (values) return Embedding{std::move(*values), Origin::Server};
        LOGF("CLIP inference fallback for text (server error: %s)", values.error().message.c_str());
    }
    return Embedding{LocalTextFeatures(text), Origin::Local};
}

Result<std::vector<TagSuggestion>> CLIPModel::SuggestTags(const std::string& imagePath,
                                                          const std::vector<TagInfo>& tags, float threshold,
                                                          int maxCount) {
    // The picture is embedded once, ahead of the loop, while each tag name costs an embedding of
    // its own.
    auto image = EmbedImage(imagePath);
    if (!image) return image.error();
    struct Scored {
        const TagInfo* tag;
        float similarity;
    };
    std::vector<Scored> kept;
    for (const auto& tag : tags) {
        // If the server stops or starts answering partway through, picture and tag differ in
        // origin and the similarity is 0, which drops the tag under any threshold above 0.
        const float sim = CosineSimilarity(*image, EmbedText(tag.Name));
        if (sim >= threshold) kept.push_back({&tag, sim});
    }
    // An exchange sort: equal similarities stand in the order it leaves them.
    for (size_t i = 0; i < kept.size(); ++i) {
        for (size_t j = i + 1; j < kept.size(); ++j) {
            if (kept[j].similarity > kept[i].similarity) std::swap(kept[i], kept[j]);
        }
    }
    std::vector<TagSuggestion> out;
    for (const auto& k : kept) {
        // Checked before adding, so a maxCount of zero or less gives an empty list.
        if (static_cast<int>(out.size()) >= maxCount) break;
        out.push_back({k.tag->ID, k.tag->Name, k.similarity, "clip_auto"});
    }
    return out;
}

Result<Embedding> CLIPModel::ComputeVideoEmbedding(const std::string& videoPath, const std::string& ffmpeg,
                                                   const std::string& tmpDir, double durationSeconds) {
    static constexpr double kPositions[] = {0.2, 0.35, 0.5, 0.65, 0.8};
    auto folder = FrameFolder::Create(tmpDir);
    if (!folder) {
        LOGF("CLIP video embedding: %s", folder.error().message.c_str());
        return Error("could not embed any frames from video");
    }
    std::vector<Embedding> frames;
    for (int k = 0; k < 5; ++k) {
        if (cancel && cancel->load()) break;
        double seek = kPositions[k] * durationSeconds;
        // A 100-second video is sampled at 20, 35, 50, 65 and 80 seconds. In a 2-second one the
        // first position, 0.4, is raised to 0.5, and a duration of 0 puts all five grabs at 0.5.
        if (seek < 0.5) seek = 0.5;
        const std::string frame = strprintf("%s/frame_%d.jpg", (*folder)->path().c_str(), k);
        // The filter fits the frame into 224 by 224 and centres it on padding: 1920 by 1080
        // becomes 224 by 126 with 49 rows above and below.
        auto run =
            mediatool::Run(ffmpeg,
                           {"-ss", strprintf("%.2f", seek), "-i", videoPath, "-vframes", "1", "-vf",
                            "scale=224:224:force_original_aspect_ratio=decrease,pad=224:224:(ow-iw)/2:(oh-ih)/2",
                            "-q:v", "3", "-y", frame},
                           {.timeout = kFrameGrabLimit, .cancel = cancel, .stdoutMode = platform::Output::Discard});
        // A failed grab or a failed embedding costs only that frame; the others still go into the
        // average.
        if (!run || !run->success()) continue;
        auto embedded = EmbedImage(frame);
        if (embedded) frames.push_back(std::move(*embedded));
    }
    if (frames.empty()) return Error("could not embed any frames from video");
    // Server and local vectors do not mix: the server's frames win when any came.
    const bool anyServer =
        std::any_of(frames.begin(), frames.end(), [](const Embedding& e) { return e.origin == Origin::Server; });
    // With three server frames and two local ones, only the three are averaged. The origin is
    // taken from frames that are present, so at least one is chosen and averageOf has something to
    // divide by.
    const Origin origin = anyServer ? Origin::Server : Origin::Local;
    std::vector<const std::vector<float>*> chosen;
    for (const auto& e : frames) {
        // These pointers refer into frames, which must not grow or change from here on.
        if (e.origin == origin) chosen.push_back(&e.values);
    }
    return Embedding{averageOf(chosen), origin};
}

Result<std::vector<TagInfo>> LoadExistingTags(db::Database& database) {
    std::vector<TagInfo> out;
    Status st = database.Query("SELECT id, name FROM tags ORDER BY name", [&](const db::Row& row) {
        if (row.isNull(0)) return;
        out.push_back({row.int64(0), row.text(1)});
    });
    if (!st) return st.error();
    return out;
}

Status StoreEmbedding(db::Database& database, EmbeddingEncryptor* sealer, int64_t mediaId, const Embedding& embedding) {
    auto blob = SealEmbedding(sealer, embedding.values);
    if (!blob) return blob.error();
    // A replaced row gets a new, higher id, and the decoded copy used by the search notices the
    // change by that id. An UPDATE in place would need a call to ForgetStoredEmbeddings.
    auto r = database.Writer().Exec(
        "INSERT OR REPLACE INTO clip_embeddings (media_id, embedding, computed_at, origin) "
        "VALUES (?, ?, strftime('%Y-%m-%dT%H:%M:%SZ','now'), ?)",
        mediaId, db::Blob{std::move(*blob)}, OriginName(embedding.origin));
    if (!r) return r.error();
    return OkStatus();
}

Result<Embedding> LoadEmbedding(db::Database& database, EmbeddingEncryptor* sealer, int64_t mediaId) {
    std::optional<Embedding> out;
    Status st = database.Query(
        "SELECT embedding, origin FROM clip_embeddings WHERE media_id = ?",
        [&](const db::Row& row) {
            out = Embedding{OpenEmbedding(sealer, row.blob(0)), ParseOrigin(row.optText(1))};
            return false;
        },
        mediaId);
    if (!st) return st.error();
    // The ENOENT code lets a caller tell a media item without a vector from a failed read.
    if (!out) return Error(strprintf("no embedding for media %lld", static_cast<long long>(mediaId)), ENOENT);
    return std::move(*out);
}

Result<std::map<int64_t, Embedding>> LoadAllEmbeddings(db::Database& database, EmbeddingEncryptor* sealer) {
    std::map<int64_t, Embedding> out;
    Status st = database.Query("SELECT media_id, embedding, origin FROM clip_embeddings", [&](const db::Row& row) {
        if (row.isNull(0)) {
            LOGF("LoadAllEmbeddings scan error: %s", "media id is NULL");
            return;
        }
        out[row.int64(0)] = Embedding{OpenEmbedding(sealer, row.blob(1)), ParseOrigin(row.optText(2))};
    });
    if (!st) return st.error();
    return out;
}

}  // namespace mavlet::ai
