// Desktop facilities that differ per operating system: the default browser,
// the credential store and the roots offered by the folder picker.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"

namespace mavlet::platform {

// Opens url in the user's default browser; failures are ignored by design
// (the access URL is printed on the console as well).
void OpenBrowser(const std::string& url);

// A small secret store keyed by name. On Linux each secret is a file of mode
// 0600 in $HOME/.config/mavlet/ (folder 0700), written atomically; secrets
// are never passed on a command line.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual Result<std::string> Read(const std::string& name) = 0;  // ENOENT when absent
    virtual Status Write(const std::string& name, const std::string& secret) = 0;
    virtual Status Delete(const std::string& name) = 0;
};

// The store of this platform; baseDir overrides the folder (tests).
std::unique_ptr<CredentialStore> NewCredentialStore(const std::string& baseDir = "");

// Top-level folders the folder picker offers: "/" and the mount points under
// /media, /mnt and /run/media.
std::vector<std::string> DriveRoots();

}  // namespace mavlet::platform
