// Converting and encoding one point of 10 numeric fields, each scaled, rounded and checked
// by a range rule, through PointWriter::WritePoints with a queue that drops the payload.
#include <benchmark/benchmark.h>

#include "logger/logger.h"
#include "publish/convert.h"
#include "publish/writer.h"
#include "recording_mq.h"

namespace {

// The benchmarks go from the whole write path down to its parts: a point with range rules, the
// same point without them, one value converted and range-checked, and the JSON encoding alone.
// Tags, points and payloads are built once before timing starts, so the loops measure repeated
// work on the same input.
entity::Tag ruledTag(int i) {
  entity::Tag t;
  t.ID = "tag" + std::to_string(i);
  t.TagValue = entity::TagValue{0, 100, 4, 20};
  t.Fixed = 2;
  entity::Range r;
  r.Method = "valid";
  r.Conditions = {entity::RangeCondition{"number", "range", 0, 90, std::nullopt, true, ""}};
  r.Active = "boundary";
  r.InvalidAction = "save";
  t.Range = r;
  return t;
}

// Values step by 1.7 from 4.013 to 19.313, all between the 4 and 20 set in the tag's TagValue.
// Each field has its own tag ID, tag0 to tag9.
entity::Point tenFields() {
  entity::Point p;
  p.Table = "table-1";
  p.ID = "device-1";
  p.UnixTime = 1714523400123;
  p.FieldTypes = std::map<std::string, std::string>{};
  for (int i = 0; i < 10; ++i) p.Fields.push_back({ruledTag(i), core::Any(4.0 + i * 1.7 + 0.013)});
  return p;
}

void BM_WritePoint10Fields(benchmark::State& state) {
  publish::PointWriter w(std::make_shared<testsupport::DiscardMQ>(), nullptr, publish::Options{"project-1"});
  auto p = tenFields();
  for (auto _ : state) {
    core::Error err = w.WritePoints(core::Background(), p);
    if (err) state.SkipWithError(err.Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WritePoint10Fields);

// Scaled and rounded, without a range rule: the common tag.
void BM_WritePoint10PlainFields(benchmark::State& state) {
  publish::PointWriter w(std::make_shared<testsupport::DiscardMQ>(), nullptr, publish::Options{"project-1"});
  auto p = tenFields();
  // Clearing the optional rule leaves scaling and rounding as they were, so the difference from
  // the benchmark above is the cost of the range rules.
  for (auto& f : p.Fields) f.Tag.Range.reset();
  for (auto _ : state) {
    core::Error err = w.WritePoints(core::Background(), p);
    if (err) state.SkipWithError(err.Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WritePoint10PlainFields);

void BM_ConvertOneField(benchmark::State& state) {
  auto t = ruledTag(0);
  // Set once outside the loop, so Range gets a pre value on each pass without its construction
  // being timed.
  auto pre = std::optional<publish::Decimal>(publish::Decimal::FromDouble(55.5));
  for (auto _ : state) {
    // The double is turned into a Decimal inside the loop, so that step is part of the measured
    // cost, and the converted value feeds the range check.
    auto v = convert::Value(t, publish::Decimal::FromDouble(13.713));
    auto r = convert::Range(t.Range, pre, v);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ConvertOneField);

void BM_EncodePayload10Fields(benchmark::State& state) {
  publish::WritePoint wp{"device-1", "", "device", {}, 1714523400123, std::map<std::string, std::string>{}};
  // Ten distinct keys with values from 12.34 to 21.34. Only the marshalling below is timed, not
  // the filling of this map.
  for (int i = 0; i < 10; ++i) wp.Fields["tag" + std::to_string(i)] = core::Any(12.34 + i);
  for (auto _ : state) {
    auto json = core::json::Marshal(wp);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_EncodePayload10Fields);

}  // namespace
