// Static trees: a folder on disk, and the web UI embedded in the executable.
#pragma once

#include <span>
#include <string>

#include "http/handler.h"
#include "platform/embed/embedded.h"

namespace mavlet::http {

// Serves the folder `root` for a route whose pattern ends in "/*": the rest
// of the path names the file. Never leaves the folder: ".." segments,
// encoded separators (%2f, %5c), backslashes and NUL bytes are refused with
// 400, and a path whose real location (links resolved) lies outside the
// folder answers 404, and so does a folder (no listing); "…/index.html" is
// redirected to "./".
Handler staticDir(std::string root);

// The single-page web UI over embedded files, for GET on "/*": an existing
// file is served (names under "assets/" with a year-long immutable
// Cache-Control), anything else gets the tree's index.html with
// "no-cache, no-store, must-revalidate". Every reply carries the pages'
// Content-Security-Policy. The table must outlive the handler.
Handler frontendHandler(std::span<const embedded::File> files);

}  // namespace mavlet::http
