/*
 * Holds the vector arithmetic and the stored byte form. A vector is written by SealEmbedding
 * through EmbeddingToBlob and read back by OpenEmbedding through BlobToEmbedding, so the two
 * conversions must stay exact inverses.
 */
#include "ai/embedding.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace mavlet::ai {

const char* OriginName(Origin origin) { return origin == Origin::Server ? "server" : "local"; }

Origin ParseOrigin(const std::optional<std::string>& text) {
    return text && *text == "server" ? Origin::Server : Origin::Local;
}

float CosineSimilarity(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double dot = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double x = a[i], y = b[i];
        dot += x * y;
        aa += x * x;
        bb += y * y;
    }
    // The search index repeats this formula and its summing order, so a change here must be made
    // there too. For (3, 4) and (4, 3) it gives 24 / (5 * 5) = 0.96.
    const double denom = std::sqrt(aa) * std::sqrt(bb);
    if (denom == 0) return 0;
    return static_cast<float>(dot / denom);
}

float CosineSimilarity(const Embedding& a, const Embedding& b) {
    if (a.origin != b.origin) return 0;
    return CosineSimilarity(a.values, b.values);
}

void Normalize(std::vector<float>& values) {
    double sum = 0;
    for (float v : values) sum += static_cast<double>(v) * static_cast<double>(v);
    const double norm = std::sqrt(sum);
    // Without this return, 0 / 0 would turn the values into NaN.
    if (norm == 0) return;
    for (float& v : values) v = static_cast<float>(static_cast<double>(v) / norm);
}

std::string EmbeddingToBlob(const std::vector<float>& values) {
    std::string out(values.size() * 4, '\0');
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out.data(), values.data(), out.size());
        return out;
    }
    for (size_t i = 0; i < values.size(); ++i) {
        uint32_t bits;
        std::memcpy(&bits, &values[i], 4);
        // Lowest byte first: 1.0f has the bits 0x3F800000 and is written as 00 00 80 3F.
        for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xff);
    }
    return out;
}

std::vector<float> BlobToEmbedding(std::string_view blob) {
    // The division rounds down, so 10 bytes give 2 floats; the copy below takes its length from
    // out, not from blob, to stay within both.
    std::vector<float> out(blob.size() / 4);
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out.data(), blob.data(), out.size() * 4);
        return out;
    }
    for (size_t i = 0; i < out.size(); ++i) {
        uint32_t bits = 0;
        // The cast to uint8_t comes first because a negative char would otherwise set the higher
        // bits as well.
        for (int b = 0; b < 4; ++b) bits |= uint32_t{static_cast<uint8_t>(blob[i * 4 + b])} << (8 * b);
        std::memcpy(&out[i], &bits, 4);
    }
    return out;
}

Result<std::string> SealEmbedding(EmbeddingEncryptor* sealer, const std::vector<float>& values) {
    std::string blob = EmbeddingToBlob(values);
    if (!sealer) return blob;
    auto sealed = sealer->Encrypt(blob);
    if (!sealed) return sealed.error().wrap("encrypt embedding");
    return std::move(*sealed);
}

std::vector<float> OpenEmbedding(EmbeddingEncryptor* sealer, const std::string& stored) {
    if (sealer) {
        auto plain = sealer->Decrypt(stored);
        if (plain) return BlobToEmbedding(*plain);
    }
    return BlobToEmbedding(stored);
}

}  // namespace mavlet::ai
