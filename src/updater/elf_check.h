// Refuses a downloaded file that this machine could not run before anything
// is swapped: the ELF magic, the class and the machine of the running binary.
#pragma once

#include <string>

#include "platform/result.h"

namespace mavlet::updater {

// OK when `candidate` is an ELF file of the same class and machine as `reference`.
Status CheckSameELF(const std::string& candidate, const std::string& reference);

}  // namespace mavlet::updater
