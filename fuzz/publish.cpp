// Tag value conversion as point writing does it: random tag settings (scaling, rounding,
// factor, range rules) and random values of every kind, written several times so that the
// remembered values take part. Nothing may crash, and every number of every published
// payload must be finite.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common.h"
#include "contract/entity.h"
#include "publish/writer.h"
#include "recording_mq.h"
#include "tags.h"

namespace {

using fuzz::someDouble;
using fuzz::someTag;

core::Any someValue(FuzzedDataProvider& in, int depth = 0) {
  switch (in.ConsumeIntegralInRange<int>(0, 15)) {
    case 0: return core::Any();
    case 1: return core::Any(in.ConsumeBool());
    case 2: return core::Any(in.ConsumeIntegral<int8_t>());
    case 3: return core::Any(in.ConsumeIntegral<int16_t>());
    case 4: return core::Any(in.ConsumeIntegral<int32_t>());
    case 5: return core::Any(in.ConsumeIntegral<int64_t>());
    case 6: return core::Any(in.ConsumeIntegral<uint8_t>());
    case 7: return core::Any(in.ConsumeIntegral<uint16_t>());
    case 8: return core::Any(in.ConsumeIntegral<uint32_t>());
    case 9: return core::Any(in.ConsumeIntegral<uint64_t>());
    case 10: return core::Any(static_cast<float>(someDouble(in)));
    case 11: return core::Any(in.ConsumeRandomLengthString(16));
    case 12: return core::Any(in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 8)));
    case 13:
      if (depth < 2) return core::Any(core::Any::List{someValue(in, depth + 1), someValue(in, depth + 1)});
      return core::Any(core::Any::List{});
    case 14:
      if (depth < 2) return core::Any(core::Any::Map{{"k", someValue(in, depth + 1)}});
      return core::Any(core::Any::Map{});
    default: return core::Any(someDouble(in));
  }
}

// Every number anywhere in the document.
void checkFinite(const core::json::Node& n, const std::string& payload) {
  using T = core::json::Node::Type;
  if (n.type == T::Number) {
    double d = std::strtod(n.text.c_str(), nullptr);
    FUZZ_CHECK(std::isfinite(d), "published number %s is not finite in %s", n.text, payload);
  }
  for (const auto& item : n.items) checkFinite(item, payload);
  for (const auto& [k, m] : n.members) checkFinite(m, payload);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // Keeps the payloads; publishing itself is not what is tested here.
  auto q = std::make_shared<testsupport::RecordingMQ>();
  publish::Options opts;
  opts.project = "p";
  opts.groupId = [] { return std::string("g"); };
  opts.now = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1714523400123)); };
  publish::PointWriter writer(q, nullptr, opts);

  // One device's tags, then points written with them in turn (the remembered values of
  // one write are the previous values of the next).
  std::vector<entity::Tag> tags(in.ConsumeIntegralInRange<size_t>(1, 4));
  for (auto& t : tags) t = someTag(in);
  const size_t writes = in.ConsumeIntegralInRange<size_t>(1, 6);
  for (size_t w = 0; w < writes && in.remaining_bytes() > 0; ++w) {
    entity::Point p;
    p.Table = "t1";
    p.ID = "d1";
    p.UnixTime = in.ConsumeBool() ? 0 : in.ConsumeIntegral<int64_t>();
    if (in.ConsumeBool()) p.FieldTypes.emplace();
    for (const auto& t : tags)
      if (in.ConsumeBool()) p.Fields.push_back(entity::Field{t, someValue(in)});
    const size_t before = q->sent.size();
    core::Error err = writer.WritePoints(core::Background(), p);
    FUZZ_CHECK(q->sent.size() == before + (err ? 0 : 1), "published %d payloads, error %v", q->sent.size() - before,
               err);
  }
  for (const auto& t : tags) {
    auto kept = writer.Remembered("t1__d1__" + t.ID);
    FUZZ_CHECK(!kept || std::isfinite(*kept), "tag %q remembers %v", t.ID, *kept);
  }
  for (const auto& published : q->sent) {
    const std::string& payload = published.payload;
    auto doc = core::json::Parse(payload);
    FUZZ_CHECK(doc.Ok(), "payload is no JSON: %s", payload);
    checkFinite(*doc, payload);
  }
  return 0;
}
