// The operating system's store of small secrets, one entry per name. Each
// platform has its own implementation behind this one interface; on Linux an
// entry is a file of mode 0600 in $HOME/.config/mavlet/ (folder 0700). A
// secret is never passed on a command line or through the environment.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/result.h"

namespace mavlet::platform {

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The secret kept under name; ENOENT when there is none.
    virtual Result<std::string> Load(const std::string& name) = 0;
    // Keeps secret under name, replacing the old one whole or not at all.
    virtual Status Store(const std::string& name, const std::string& secret) = 0;
    // A missing entry is not an error.
    virtual Status Delete(const std::string& name) = 0;
};

struct CredentialStoreOptions {
    std::string baseDir;  // empty: the platform's place ($HOME/.config/mavlet on Linux)
    // Told about entries that were found in an unsafe state and mended (for
    // the process log); may be empty.
    std::function<void(const std::string&)> warn;
};

std::unique_ptr<CredentialStore> NewCredentialStore(CredentialStoreOptions options = {});

}  // namespace mavlet::platform
