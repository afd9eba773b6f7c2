#pragma once
// A driver that accepts configurations and refuses every operation. The host runs it
// until the WebSocket driver takes its place.
#include "contract/driver.h"

namespace host {

class NullDriver : public contract::Driver {
 public:
  core::Result<core::Any> BatchRun(const core::Context&, contract::App&, const entity::BatchCommand&) override;
  core::Result<core::Any> Debug(const core::Context&, contract::App&, const core::Bytes&) override;
  core::Result<core::Any> HttpProxy(const core::Context&, contract::App&, const std::string&, const contract::Header&,
                                    const core::Bytes&) override;
  core::Result<core::Any> Run(const core::Context&, contract::App&, const entity::Command&) override;
  core::Result<std::string> Schema(const core::Context&, contract::App&) override;
  core::Error Start(const core::Context&, contract::App&, const core::Bytes&) override;
  core::Error Stop(const core::Context&, contract::App&) override;
  core::Result<core::Any> WriteTag(const core::Context&, contract::App&, const entity::Command&) override;
};

}  // namespace host
