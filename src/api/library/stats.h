// Library statistics and the activity feed: read-only views of the database.
#pragma once

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// GET /api/stats: {total_media, total_photos, total_size, total_videos}.
void GetStats(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/stats/detailed?tab=tags|formats|persons|playback|timeline:
// {overview, ...the lists of the tab}.
void GetDetailedStats(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/activity?period=week|month (else today): {activities, summary};
// [] while the "usage_stats" consent is not granted.
void GetActivityFeed(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
