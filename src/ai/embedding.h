// Embedding vectors of the AI engine: where a vector came from, the cosine
// that compares two of them, the stored byte form and its sealing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace mavlet::ai {

inline constexpr int kCLIPDim = 512;
inline constexpr int kMiniLMDim = 384;

// Vectors of the inference server's models and of the local fallback
// formulas live in different spaces and are never compared with each other.
enum class Origin { Local, Server };

// "server" or "local", as stored in the origin column.
const char* OriginName(Origin origin);
// The stored text back; NULL or anything but "server" reads as local.
Origin ParseOrigin(const std::optional<std::string>& text);

struct Embedding {
    std::vector<float> values;
    Origin origin = Origin::Local;
};

// Cosine of two vectors as a 32-bit float: 0 when the lengths differ, when
// either is empty or all zeros; sums in double precision.
float CosineSimilarity(const std::vector<float>& a, const std::vector<float>& b);
// The same, and 0 for vectors of different origins.
float CosineSimilarity(const Embedding& a, const Embedding& b);

// Divides every value by the vector's length (sum of squares in double
// precision); an all-zero vector stays as it is.
void Normalize(std::vector<float>& values);

// Each float as its 4 little-endian IEEE 754 bytes, in order.
std::string EmbeddingToBlob(const std::vector<float>& values);
// The inverse; trailing bytes that do not fill a float are ignored.
std::vector<float> BlobToEmbedding(std::string_view blob);

// The sealer of stored blobs (the key manager implements it). The start-up
// builds one and hands it to every service that stores or reads vectors;
// where none is given (null) blobs are stored and read plain.
class EmbeddingEncryptor {
public:
    virtual ~EmbeddingEncryptor() = default;
    virtual Result<std::string> Decrypt(const std::string& sealed) = 0;
    virtual Result<std::string> Encrypt(const std::string& plain) = 0;
};

// The blob to store: the plain bytes, sealed when a sealer is given
// ("encrypt embedding: %w" when sealing fails).
Result<std::string> SealEmbedding(EmbeddingEncryptor* sealer, const std::vector<float>& values);
// The stored bytes back as floats; a blob that does not decrypt is read as
// plain floats, so rows written before sealing was installed still load.
std::vector<float> OpenEmbedding(EmbeddingEncryptor* sealer, const std::string& stored);

}  // namespace mavlet::ai
