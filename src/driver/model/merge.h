#pragma once
// Checking and preparing one device table before its client is built.
#include <string_view>

#include "core/error.h"
#include "driver/model/model.h"

namespace driver {

// s without leading and trailing white space (ASCII and Unicode spaces).
std::string_view trimSpace(std::string_view s);

// Fails on the first blank setting, in the order address, parse handler, connection
// handler, command handler; then on a port outside 1-65535 and on a header that cannot be
// sent (see CheckHeaders).
core::Error checkModelConfig(const model::Settings& settings);

// The table as its client works with it: when the table has devices and data points of its
// own, every device gets the table's data points it does not define itself, a custom
// identifier (its platform identifier when blank) and the table's project and identifier.
// Otherwise the table is returned unchanged.
model::Model mergeConfig(const model::Model& config);

}  // namespace driver
