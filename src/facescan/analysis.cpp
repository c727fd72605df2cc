// Reading the vision model's answers, and what the scan makes of them.
#include <cmath>

#include "facescan/facescan.h"
#include "ollama/answer.h"
#include "platform/text.h"
#include "platform/utf8.h"

namespace mavlet::facescan {

namespace {

bool isControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool isSpace(char32_t cp) {
    return cp == ' ' || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string textMember(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

// The entity list of one JSON value, or false when it is not the asked object.
bool readEntities(const nlohmann::json& doc, std::vector<AnalysisEntity>& out) {
    if (!doc.is_object()) return false;
    auto list = doc.find("entities");
    if (list == doc.end() || list->is_null()) return true;
    if (!list->is_array()) return false;
    for (const auto& e : *list) {
        if (out.size() == kMaxEntities) break;
        if (!e.is_object()) continue;
        out.push_back({CleanText(textMember(e, "type"), kMaxDescriptionCodePoints),
                       CleanText(textMember(e, "description"), kMaxDescriptionCodePoints),
                       CleanText(textMember(e, "position"), kMaxDescriptionCodePoints)});
    }
    return true;
}

}  // namespace

nlohmann::ordered_json ToJSON(const Progress& progress) {
    nlohmann::ordered_json j;
    j["job_type"] = progress.JobType;
    j["current"] = progress.Current;
    j["total"] = progress.Total;
    j["status"] = progress.Status;
    j["message"] = progress.Message;
    return j;
}

std::string CleanText(std::string_view raw, size_t maxCodePoints) {
    const std::string text = ollama::ValidUTF8(raw);
    std::vector<std::string_view> points;
    std::vector<bool> spaces;
    // The text is valid UTF-8 here, so every position starts a sequence.
    for (size_t i = 0, len = 0; i < text.size(); i += len) {
        const auto [cp, length] = platform::DecodeUTF8At(text, i);
        len = length;
        if (cp == '\t' || cp == '\n' || cp == '\r') {
            points.push_back(" ");
            spaces.push_back(true);
        } else if (!isControl(cp)) {
            points.push_back(std::string_view(text).substr(i, len));
            spaces.push_back(isSpace(cp));
        }
    }
    size_t begin = 0, end = points.size();
    while (begin < end && spaces[begin]) ++begin;
    end = std::min(end, begin + maxCodePoints);
    // A cut may leave white space at the end as well.
    while (end > begin && spaces[end - 1]) --end;
    std::string out;
    for (size_t k = begin; k < end; ++k) out.append(points[k]);
    return out;
}

std::vector<AnalysisEntity> ParseAnalysis(std::string_view answer) {
    std::vector<AnalysisEntity> entities;
    const std::string text = ollama::ValidUTF8(answer);
    if (readEntities(nlohmann::json::parse(text, nullptr, false), entities)) return entities;
    entities.clear();
    const size_t brace = text.find('{');
    if (brace == std::string::npos) return entities;
    // From the first brace: one value, whatever follows it (fences, prose).
    if (!readEntities(ollama::ParseAnswerJSON(std::string_view(text).substr(brace)), entities)) entities.clear();
    return entities;
}

std::string ActivityText(std::string_view answer) {
    return ollama::CutUTF8Bytes(ollama::ValidUTF8(answer), kMaxActivityBytes);
}

Placeholder PlaceholderFor(const AnalysisEntity& entity) {
    if (entity.Type == "animal") {
        return {"Tier: " + (entity.Description.empty() ? std::string("Unbekannt") : entity.Description),
                "Automatisch erkannt per Gesichtsscan (Tier)"};
    }
    Placeholder p = UnnamedPlaceholder();
    if (!entity.Description.empty()) p.Notes += " \xE2\x80\x94 " + entity.Description;
    return p;
}

Placeholder UnnamedPlaceholder() { return {"Unbenannt", "Automatisch erkannt per Gesichtsscan"}; }

int64_t FrameIntervalSeconds(double configured, double duration) {
    double interval = configured != 0 ? configured : 30;
    if (duration < 60) interval = duration / 3;
    if (!(interval >= 5)) interval = 5;  // also a value that is no number
    // Beyond a day between frames every video yields its first frame only.
    return static_cast<int64_t>(std::floor(std::min(interval, 86400.0)));
}

std::string FrameFilter(int64_t intervalSeconds) {
    return strprintf("fps=1/%lld,scale=640:-2", static_cast<long long>(intervalSeconds));
}

}  // namespace mavlet::facescan
