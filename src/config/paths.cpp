// Lexical path cleaning: no file system access, so a path that does not exist
// yet is cleaned the same way.
#include "config/paths.h"

#include <vector>

namespace quellan {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == p.npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    if (elem.empty() || elem == ".") {
    } else if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(elem);
    } else {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string absPath(std::string_view p, std::string_view cwd) {
  if (!p.empty() && p[0] == '/') return cleanPath(p);
  if (cwd.empty()) return std::string(p);
  std::string joined(cwd);
  if (!p.empty()) {
    joined.push_back('/');
    joined.append(p);
  }
  return cleanPath(joined);
}

}  // namespace quellan
