// Bytes that stand for a recording or for garbage: a given length of pseudo-random bytes, the
// same for the same seed on every run, so that a failure can be reproduced.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace kvtest {

inline std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

}  // namespace kvtest
