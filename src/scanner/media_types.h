// The extension tables that decide which files the scanner imports and
// whether each one is a video or a photo.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "config/config.h"

namespace mavlet::scanner {

// "video" or "photo" for a lower-case extension with its dot; nullopt for
// any other extension.
std::optional<std::string> MediaTypeOf(const std::string& ext);

// The current tables (the built-in entries plus any added ones).
std::set<std::string> VideoExtensions();
std::set<std::string> PhotoExtensions();

// Adds the configured extra extensions once at start, before scanning: an
// entry without a leading dot gets one; letter case stays as written, and an
// empty entry adds the empty extension, matching files that have none.
void AddExtraExtensions(const config::MediaExtensions& extra);

// Restores the built-in tables (tests).
void ResetExtensionsForTesting();

}  // namespace mavlet::scanner
