#pragma once
// One command of a table: the lookup, the command script and the write run as one job on
// the table's thread; the caller waits once, bounded, for the outcome. A command reported
// failed is never written: a write that has not started by its deadline is taken back, and
// one that has started ends the connection.
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "driver/model/command.h"

namespace driver {

class TableClient;

core::Error SendCommand(TableClient& table, const core::Context& ctx, const std::string& serialNo,
                        const std::string& tableId, const std::string& deviceId, const model::Command& cmd);

}  // namespace driver
