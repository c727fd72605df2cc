// Chiffre renaming: a media file takes its chiffre name (its eight-character
// code and its extension, so folders do not show what the media are) or
// takes back its original name, one item at a time or in bulk, and the
// mapping between the two can be downloaded. Sidecars follow every rename;
// a rename never replaces a file, and a path that cannot be stored puts the
// files back.
#pragma once

#include <string>
#include <string_view>

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// POST /api/media/{id}/chiffre: the file takes its chiffre name and gets the
// original-name marker.
void ChiffreMedia(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/media/{id}/dechiffre: the file takes back its original name
// (with "_2" ... "_99" before the extension when that name is taken).
void DechiffreMedia(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/media/batch-dechiffre {"media_ids": [...], "all": bool}: one
// reply object per id.
void BatchDechiffre(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/chiffre-all: every live item takes its chiffre name.
void ChiffreAll(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/chiffre-mapping[?format=csv]: chiffre, original name and absolute
// path of every live item, by chiffre.
void GetChiffreMapping(Handler& h, http::Request& req, http::ResponseWriter& w);

// True for a name that may be given back to a file: not empty, at most 255
// bytes, not "." or "..", without "/" and without control characters (NUL
// included). Anything else would move the file elsewhere or fail later.
bool IsPlainFileName(std::string_view name);

}  // namespace mavlet::api
