/*
 * Answers the start page's request: reads the server's local time and the disabled story types,
 * has curation::MakeStories build the stories from the database, and turns each into JSON with its
 * thumbnails. Every story that has media ids costs a further StoryThumbs lookup while the reply is
 * built.
 */
#include "api/curation/stories.h"

#include <ctime>

#include "api/core/reply.h"
#include "curation/stories.h"

namespace mavlet::api {
namespace {

// {"id", "thumb_path"} per id in the story's order.
ordered_json mediaOf(Handler& h, const std::vector<int64_t>& ids) {
    ordered_json media = ordered_json::array();
    for (const auto& m : curation::StoryThumbs(*h.db, ids)) {
        ordered_json item;
        item["id"] = m.ID;
        item["thumb_path"] = m.ThumbPath;
        media.push_back(item);
    }
    return media;
}

ordered_json storyJSON(Handler& h, const curation::Story& s) {
    ordered_json j;
    j["type"] = s.Type;
    j["title"] = s.Title;
    if (!s.Subtitle.empty()) j["subtitle"] = s.Subtitle;
    // An empty id list is sent as null, not [], and the media lookup is skipped with it.
    j["media_ids"] = s.MediaIDs.empty() ? ordered_json(nullptr) : ordered_json(s.MediaIDs);
    j["media"] = s.MediaIDs.empty() ? ordered_json(nullptr) : mediaOf(h, s.MediaIDs);
    j["icon"] = s.Icon;
    return j;
}

}  // namespace

void GenerateStories(Handler& h, http::Request&, http::ResponseWriter& w) {
    const std::time_t t = std::time(nullptr);
    std::tm now{};
    // Local time, so the calendar day handed to MakeStories follows the server's time zone rather
    // than UTC.
    localtime_r(&t, &now);
    const auto disabled = curation::DisabledStoryTypes(h.getSettingValue("stories_disabled_types"));
    ordered_json stories = ordered_json::array();
    for (const auto& s : curation::MakeStories(*h.db, now, disabled)) stories.push_back(storyJSON(h, s));

    ordered_json reply;
    reply["count"] = stories.size();
    reply["stories"] = stories.empty() ? ordered_json(nullptr) : stories;
    writeJSON(w, reply);
}

}  // namespace mavlet::api
