// Lexical path cleaning for the configured paths: every log path, exclude with
// a directory and the state file is made absolute once, at load, so that the
// collector identifier names the same files however they were written.
#pragma once

#include <string>
#include <string_view>

namespace quellan {

// Lexical cleaning of a slash-separated path: repeated separators, "." and ".."
// elements, a trailing "/". The empty path gives ".".
std::string cleanPath(std::string_view p);

// `p` made absolute against `cwd` and cleaned; with an empty cwd a relative
// path is returned unchanged. The empty entry becomes the working directory.
std::string absPath(std::string_view p, std::string_view cwd);

}  // namespace quellan
