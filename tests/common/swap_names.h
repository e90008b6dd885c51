// Two names in a folder swapped, for tests that race a rename against the program's checks.
#pragma once

#include <fcntl.h>

#include <cstdio>
#include <string>

namespace kvtest {

// Atomically where the file system can; elsewhere by three renames.
inline void swapNames(const std::string& a, const std::string& b) {
  if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return;
  const std::string aside = a + ".aside";
  std::rename(a.c_str(), aside.c_str());
  std::rename(b.c_str(), a.c_str());
  std::rename(aside.c_str(), b.c_str());
}

}  // namespace kvtest
