/*
 * Answers App calls with fixed results and keeps no state, so a test sees just what its own
 * overrides record. The log and write calls drop their arguments, and the write calls return an
 * empty core::Error. FindDevice and Start stand apart: the first returns an error and the second
 * ends the process.
 */
#pragma once
// An App that accepts everything and does nothing: the base of the tests' and benches'
// recording apps, which override what they watch.
#include <cstdlib>

#include "contract/driver.h"

namespace testsupport {

class StubApp : public contract::App {
 public:
  core::Error FindDevice(const core::Context&, const std::string&, const std::string&,
                         const contract::Destination&) override {
    // An empty error would tell the caller that the lookup had worked, though nothing was looked
    // up.
    return core::Error::New("no devices here");
  }
  std::string GetProjectId() override { return "p1"; }
  void LogDebug(const std::string&, const std::string&, const core::Any&) override {}
  void LogError(const std::string&, const std::string&, const core::Any&) override {}
  void LogInfo(const std::string&, const std::string&, const core::Any&) override {}
  void LogWarn(const std::string&, const std::string&, const core::Any&) override {}
  core::Error RunLog(const core::Context&, const entity::Log&) override { return {}; }
  // Returning from a [[noreturn]] function is undefined, so abort is what keeps that promise.
  [[noreturn]] void Start(contract::Driver&) override { std::abort(); }
  core::Error UpdateTableData(const core::Context&, const std::string&, const std::string&,
                              const std::map<std::string, core::Any>&) override {
    return {};
  }
  core::Error WriteEvent(const core::Context&, const entity::Event&) override { return {}; }
  core::Error WritePoints(const core::Context&, const entity::Point&) override { return {}; }
  core::Error WriteWarning(const core::Context&, const entity::Warn&) override { return {}; }
  core::Error WriteWarningRecovery(const core::Context&, const std::string&, const std::string&,
                                   const entity::WarnRecovery&) override {
    return {};
  }
};

}  // namespace testsupport
