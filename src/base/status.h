// Error values: no exception crosses a component boundary.
#pragma once

#include <string>
#include <utility>

namespace quellan {

// Empty means success. The message is what log lines show ("open /x: No such file or directory").
class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status Error(std::string msg) { return Status(std::move(msg), false); }
  static Status NotFound(std::string msg) { return Status(std::move(msg), true); }

  bool ok() const { return !failed; }
  bool IsNotFound() const { return notFound; }
  const std::string& message() const { return msg; }

 private:
  Status(std::string m, bool nf) : failed(true), notFound(nf), msg(std::move(m)) {}
  bool failed = false;
  bool notFound = false;
  std::string msg;
};

}  // namespace quellan
