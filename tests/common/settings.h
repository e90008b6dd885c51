// The settings of a test case: built from the built-in defaults and put in force, as start-up
// does with those it has read.
#pragma once

#include "config/config.h"

namespace kvtest {

template <typename Change>
void useSettings(Change change) {
  kv::Config settings = kv::builtInConfig();
  change(settings);
  kv::setConfig(settings);
}

inline void useBuiltInSettings() { kv::setConfig(kv::builtInConfig()); }

}  // namespace kvtest
