/*
 * Answers each command with the same error, while Schema, Start and Stop succeed without doing
 * anything, so the host can run it like a working driver.
 */
#include "host/null_driver.h"

namespace host {

namespace {
core::Error unsupported() { return core::Error::New("不支持该操作"); }
}  // namespace

core::Result<core::Any> NullDriver::BatchRun(const core::Context&, contract::App&, const entity::BatchCommand&) {
  return unsupported();
}
core::Result<core::Any> NullDriver::Debug(const core::Context&, contract::App&, const core::Bytes&) {
  return unsupported();
}
core::Result<core::Any> NullDriver::HttpProxy(const core::Context&, contract::App&, const std::string&,
                                              const contract::Header&, const core::Bytes&) {
  return unsupported();
}
core::Result<core::Any> NullDriver::Run(const core::Context&, contract::App&, const entity::Command&) {
  return unsupported();
}
// An empty JSON object, so that a caller that parses the schema gets valid JSON.
core::Result<std::string> NullDriver::Schema(const core::Context&, contract::App&) { return std::string("{}"); }
// A default-constructed Error means success: the configuration is accepted unread, and Stop has
// nothing to undo.
core::Error NullDriver::Start(const core::Context&, contract::App&, const core::Bytes&) { return {}; }
core::Error NullDriver::Stop(const core::Context&, contract::App&) { return {}; }
core::Result<core::Any> NullDriver::WriteTag(const core::Context&, contract::App&, const entity::Command&) {
  return unsupported();
}

}  // namespace host
