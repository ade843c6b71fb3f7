/*
 * Builds the version strings from two macros, which must expand to string literals for the
 * adjacent pieces to join.
 */
#include "agent/version.h"

#include "quellan_version.h"

namespace quellan {

std::string versionLine() { return "quellan " QUELLAN_VERSION " (" QUELLAN_COMMIT ")"; }
std::string versionNumber() { return QUELLAN_VERSION " (" QUELLAN_COMMIT ")"; }
std::string buildVersion() { return QUELLAN_VERSION; }
std::string buildCommit() { return QUELLAN_COMMIT; }

}  // namespace quellan
