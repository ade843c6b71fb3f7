// A secret kept in a file that the platform mounts (a Kubernetes Secret,
// systemd's LoadCredential=): read once, and again whenever the file changes.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>

#include "base/status.h"

namespace quellan {

class SecretFile {
 public:
  // `what` names the file in error texts ("bearer_token_file").
  SecretFile(std::string what, std::string path);

  // Reads the file when it is new or has changed since the last read (device,
  // inode, size, modification or change time); keeps the value otherwise. The
  // value is the content with surrounding white space removed. An unreadable
  // or empty file, or one with control characters inside, is an error whose
  // text names the file and never shows its content; the last good value is
  // forgotten then.
  Status Refresh();

  const std::string& Value() const { return value; }
  // Whether the last successful Refresh read a value different from the one before.
  bool Changed() const { return changed; }
  const std::string& Path() const { return path; }

 private:
  std::string what, path;
  std::string value;
  bool have = false;
  bool changed = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{}, ctime{};
};

}  // namespace quellan
