#pragma once
// Turning a parse handler's result into data points: the accepted result shapes and the
// matching of results to the table's devices and their data points.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "contract/entity.h"
#include "core/any.h"
#include "core/context.h"
#include "core/error.h"
#include "core/record.h"

namespace driver {

class DeviceMgr;
class ScriptVM;

// One element of a parse handler's result.
struct ParseResult {
  std::string ID;
  int64_t Time = 0;
  core::Any::Map Values;
};

// Reads a handler result (as converted from the script) into parse results. Accepts and
// rejects exactly what encoding it as JSON and decoding that into a list of ParseResult
// would: an array (null gives an empty list) of objects or nulls, "id" a string, "time" a
// whole number, "values" an object, no NaN or infinity anywhere. Numbers inside "values"
// become doubles, except integers beyond 2^53 (BigInts), which stay exact; bytes become
// base64 text (an "id" too). Errors carry the encoder's or decoder's message.
core::Result<std::vector<ParseResult>> ToParseResults(const core::Any& result);

// Where the pipeline logs: table identifier and the connection's remote address.
struct ParseLog {
  const std::string& table;
  const std::string& addr;
  const core::Context& ctx;  // logging context of the parse lines
};

// Builds the points of accepted results (steps after the handler call). Logs every
// rejected element; fails with "返回结果全部解析失败, ..." when no point was made from a
// non-empty list. An empty list gives no points and no error.
core::Result<std::vector<std::shared_ptr<entity::Point>>> BuildPoints(const ParseLog& log, const DeviceMgr& devices,
                                                                      const core::Any& result,
                                                                      std::vector<ParseResult> results);

// The parse step of a received message: the parse handler is called with the bytes, its
// result checked and converted, and the points of the named devices built. Every outcome
// is logged as the read task logs it. Runs on the thread of the handler's runtime.
core::Result<std::vector<std::shared_ptr<entity::Point>>> Parse(ScriptVM& vm, const DeviceMgr& devices,
                                                                const ParseLog& where, int type,
                                                                std::span<const uint8_t> bytes);

}  // namespace driver

CORE_RECORD(driver::ParseResult, CORE_FIELD(ID, "id"), CORE_FIELD(Time, "time"), CORE_FIELD(Values, "values"));
