// The version the build was made from: the project version and the git commit.
#pragma once

#include <string>

namespace quellan {

// "quellan <version> (<commit>)"; the commit is "unknown" for a build outside git.
std::string versionLine();
// "<version> (<commit>)", without the program's name.
std::string versionNumber();
// The two parts on their own, for quellan_build_info.
std::string buildVersion();
std::string buildCommit();

}  // namespace quellan
