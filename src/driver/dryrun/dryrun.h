#pragma once
// The dry run: a table's handler scripts and data path on sample frames, with no network.
// The table is merged and its registry built as the driver does, each frame goes through
// the same parse step, and the points through the same conversion and encoding as on the
// way to the broker; what would be published, sent and logged is reported instead.
//
// Runs on a thread of its own, which becomes the table's script executor for the call.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "driver/model/message_type.h"
#include "driver/model/model.h"

namespace driver {

struct Frame {
  int type = static_cast<int>(Number(MessageType::Text));  // a MessageType number
  std::vector<uint8_t> data;
  // When it was received (a recording); points of the frame without a time get it.
  std::optional<std::chrono::system_clock::time_point> at;
};

struct DryRunInput {
  model::Model table;  // as configured; merged here
  std::vector<Frame> frames;
  std::optional<std::string> command;  // a command content (JSON) for the command handler
  std::string commandDevice;           // the platform device it names; the first device when empty
  std::string project = "dryrun";
  // The clock of points without a time, for frames without their own; the system clock
  // when unset.
  std::function<std::chrono::system_clock::time_point()> now;
};

// The report, one line per fact, in order. Fails only when the table cannot run at all
// (a handler that does not compile, an engine that is not started).
core::Result<std::string> DryRun(const DryRunInput& in);

// Reads a table: a table object, or an instance document with its "tables" (tableId picks
// one; without it the instance must hold exactly one).
core::Result<model::Model> ReadTable(const std::string& json, const std::string& tableId);

}  // namespace driver
