// Desktop facilities that differ per operating system: the default browser,
// the default program for a file and the roots offered by the folder picker
// (the credential store has its own interface in platform/credentials.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"

namespace mavlet::platform {

// Opens url in the user's default browser; failures are ignored by design
// (the access URL is printed on the console as well).
void OpenBrowser(const std::string& url);

// The command (program first, the file last) that opens `file` with the
// desktop's default program for its type: "xdg-open FILE" here. The caller
// starts and tracks it like any other viewer.
std::vector<std::string> DefaultOpenCommand(const std::string& file);

// Top-level folders the folder picker offers: "/" and the mount points under
// /media, /mnt and /run/media.
std::vector<std::string> DriveRoots();

}  // namespace mavlet::platform
