// Every other JSON document that reaches the driver from outside, each input decoded into
// each record: the command content of a run request, the platform's answers (HTTP proxy
// headers, table records, the reply envelope) and the entity records.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"
#include "contract/driver.h"
#include "contract/entity.h"
#include "driver/model/command.h"
#include "driver/receive/parse.h"

namespace {

template <bool Print, class... T>
void decodeAll(std::string_view text) {
  (
      [&] {
        T v{};
        fuzz::RoundTrip<T, Print>(text, v);
      }(),
      ...);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  decodeAll<true, driver::model::Command, contract::Header, std::map<std::string, core::Any>, core::Any,
            entity::GrpcResult, entity::Point, entity::Event, entity::Log, entity::TableData, entity::Command,
            entity::BatchCommand, entity::Tag, std::vector<driver::ParseResult>>(text);
  decodeAll<false, entity::Warn, entity::WarnRecovery>(text);
  return 0;
}
