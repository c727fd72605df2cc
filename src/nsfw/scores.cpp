/*
 * Turns content scores into JSON, one overall number or tag names, the tags by limits that
 * ThresholdsFrom takes from the settings where set and otherwise leaves at their defaults.
 */
#include "nsfw/nsfw.h"

#include <algorithm>

namespace mavlet::nsfw {

nlohmann::ordered_json ToJSON(const Scores& s) {
    nlohmann::ordered_json j;
    j["neutral"] = s.neutral;
    j["drawing"] = s.drawing;
    j["suggestive"] = s.suggestive;
    j["explicit"] = s.explicit_;
    j["hentai"] = s.hentai;
    if (!s.model_name.empty()) j["model_name"] = s.model_name;
    if (!s.model_family.empty()) j["model_family"] = s.model_family;
    if (!s.models_used.empty()) j["models_used"] = s.models_used;
    if (s.agreement != 0) j["agreement"] = s.agreement;
    return j;
}

// Suggestive counts half: 0.9 gives 0.45, so a score up to 1 cannot reach kExplicitFrom by itself.
double Overall(const Scores& s) { return std::max({s.explicit_, s.hentai, s.suggestive / 2}); }

Thresholds DefaultThresholds() { return Thresholds{}; }

Thresholds ThresholdsFrom(const config::AIThresholds& ai) {
    Thresholds t;
    // Zero or less keeps the default; one setting serves both limits.
    if (ai.nsfw_explicit > 0) t.Explicit = t.Hentai = ai.nsfw_explicit;
    if (ai.nsfw_suggestive > 0) t.Suggestive = ai.nsfw_suggestive;
    if (ai.nsfw_safe > 0) t.Safe = ai.nsfw_safe;
    return t;
}

std::vector<std::string> ScoresToTags(const Scores& s, const Thresholds& t) {
    std::vector<std::string> tags;
    auto add = [&](const char* name) {
        // With explicit and hentai both over their limits the result is NSFW, explicit, hentai,
        // each once.
        if (std::find(tags.begin(), tags.end(), name) == tags.end()) tags.emplace_back(name);
    };
    bool isExplicit = false;
    if (s.explicit_ >= t.Explicit) {
        add("NSFW");
        add("explicit");
        isExplicit = true;
    }
    if (s.hentai >= t.Hentai) {
        add("NSFW");
        add("hentai");
        add("explicit");
        isExplicit = true;
    }
    // Explicit content never carries the milder tags below.
    if (isExplicit) return tags;
    if (s.suggestive >= t.Suggestive) add("suggestive");
    if (s.drawing >= t.Drawing && s.hentai < 0.2) add("artwork");
    // Middling scores can leave the list empty.
    if (s.suggestive < t.Suggestive && s.neutral >= t.Safe) add("safe");
    return tags;
}

}  // namespace mavlet::nsfw
