// Thin wrappers over operating-system lookups.
#pragma once

#include <string>

#include "status.h"

namespace quellan {

// The system's host name as the operating system reports it.
Status osHostname(std::string& out);

}  // namespace quellan
