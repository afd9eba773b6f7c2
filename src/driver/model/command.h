#pragma once
// The command content of a run request: the JSON document inside the platform's command
// envelope, which the command handler turns into the message to send.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/any.h"
#include "core/mask.h"
#include "core/record.h"

namespace driver::model {

struct Op {
  std::string Param;
  int64_t MessageType = 0;  // 1 text, 2 binary; a JSON number
  std::string Value;
};

struct Command {
  std::string Name;
  std::string ShowName;
  std::vector<Op> Ops;  // the first op sets the message type
  // Absent stays absent (written back as null), unlike an empty object.
  std::optional<std::map<std::string, core::Any>> Params;
};

// A copy for log lines: credentials in the parameters and in the op values masked.
inline Command MaskCommand(Command c) {
  for (auto& op : c.Ops) op.Value = core::MaskSecrets(op.Value);
  if (c.Params)
    for (auto& [name, v] : *c.Params) v = core::IsSecretName(name) ? core::Any(core::SecretMask) : core::MaskAny(v);
  return c;
}

}  // namespace driver::model

CORE_RECORD(driver::model::Op, CORE_FIELD(Param, "param"), CORE_FIELD(MessageType, "messageType"),
            CORE_FIELD(Value, "value"));
CORE_RECORD(driver::model::Command, CORE_FIELD(Name, "name"), CORE_FIELD(ShowName, "showName"), CORE_FIELD(Ops, "ops"),
            CORE_FIELD(Params, "params"));
