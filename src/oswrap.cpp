// Thin wrappers over operating-system lookups.
#include "oswrap.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace quellan {

Status osHostname(std::string& out) {
  char buf[HOST_NAME_MAX + 2] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) {
    out.clear();
    return Status::Error(std::string("hostname: ") + std::strerror(errno));
  }
  out = buf;
  return Status();
}

}  // namespace quellan
