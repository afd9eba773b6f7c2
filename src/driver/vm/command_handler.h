#pragma once
// The command handler's side of a command, shared by the driver and the dry run: the checks
// before the script, the call, and the message it gives. Log lines are the caller's.
#include <cstdint>
#include <string>
#include <vector>

#include "core/any.h"
#include "core/error.h"
#include "driver/model/command.h"
#include "driver/vm/script_vm.h"

namespace driver {

struct CommandMessage {
  // Where it stopped; Ready when the message is to be sent.
  enum Stage { Ready, NoOps, BadType, BadParams, ScriptFailed, BadResult } stage = Ready;
  core::Error err;   // the reason, for every stage but Ready
  int64_t type = 0;  // 1 text, 2 binary
  std::vector<uint8_t> data;
  core::Any params;  // the command as the script received it
  core::Any result;  // the script's result as a plain value, for logs

  // The error a failed stage returns (with the cause's stack when it has one), and its
  // short text (the cause's message only), for reports.
  core::Error Failure() const;
  std::string FailureText() const;
};

// Runs handler(client, serialNo, table, customId, command) on vm. The message type is the
// first op's unless the result names 1 or 2.
CommandMessage RunCommandHandler(ScriptVM& vm, const std::string& serialNo, const std::string& table,
                                 const std::string& customId, const model::Command& cmd);

}  // namespace driver
