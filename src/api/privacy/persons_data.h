// A person's data as a whole: erasure of everything the system keeps about
// one person (right to erasure), and the data-subject export as a JSON
// download or an access-request PDF/A document.
#pragma once

#include <string>

#include "api/core/handler.h"
#include "api/core/reply.h"
#include "pdfa/pdfa.h"

namespace mavlet::api {

// DELETE /api/persons/{id}/all-data: {"person":…,"status":"deleted"}, or,
// while a face folder of the person stays on disk (one outside the faces
// folder of the data directory is never removed on a guess),
// {"folders_left":[paths],"person":…,"status":"deleted_folders_left"}.
void DeletePersonAllData(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/persons/{id}/export[?format=pdf]
void ExportPersonData(Handler& h, http::Request& req, http::ResponseWriter& w);

// The access-request document over the export object (its person record,
// "export_type" and "media_count").
pdfa::Document buildAuskunftsPDF(const std::string& name, const ordered_json& exportObject);

}  // namespace mavlet::api
