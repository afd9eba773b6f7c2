#pragma once
// The preloaded script libraries, bundled at build time and embedded into the executable.
// A library's bundle defines no global: its completion value is the library's exports.
#include <string_view>
#include <vector>

namespace script::packages {

struct Package {
  std::string_view name;    // "packages/lodash.js": the script's file name in error positions
  std::string_view global;  // the library's global; empty for the runtime's own prelude
  std::string_view source;
};

// The libraries in load order, then the prelude. Immutable; safe from any thread.
const std::vector<Package>& All();

}  // namespace script::packages
