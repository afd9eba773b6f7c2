// The conversion of a parse handler's result into parse results and points, from results
// built directly as values of the kinds a script result converts to (null, bool, int64,
// uint64, float64 with NaN and the infinities, text, bytes, lists, maps). The conversion
// must accept exactly what a JSON round trip into the result records accepts, with the same
// records, except that integers beyond 2^53 keep their exact value where the round trip
// rounds them to doubles; then the points are built against a small table.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "driver/receive/parse.h"
#include "driver/registry/device_mgr.h"
#include "parse_table.h"

namespace {

using core::Any;

double someDouble(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: return in.ConsumeIntegralInRange<int>(-1000, 1000) / 4.0;
    case 1: return in.ConsumeFloatingPoint<double>();
    default: {  // any bit pattern: NaN, infinities, -0, subnormals
      uint64_t bits = in.ConsumeIntegral<uint64_t>();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
  }
}

Any someValue(FuzzedDataProvider& in, int depth);

// Script text arrives as valid UTF-8 (lone surrogates become U+FFFD): other bytes become "é".
std::string someText(FuzzedDataProvider& in, size_t max) {
  std::string out;
  for (char c : in.ConsumeRandomLengthString(max)) {
    if (static_cast<unsigned char>(c) < 0x80)
      out += c;
    else
      out += "\xC3\xA9";
  }
  return out;
}

std::string someKey(FuzzedDataProvider& in) {
  static constexpr std::string_view keys[] = {"id", "ID", "Id", "time", "TIME", "values", "Values", "t1", "t2", "x"};
  size_t i = in.ConsumeIntegralInRange<size_t>(0, std::size(keys));
  return i < std::size(keys) ? std::string(keys[i]) : someText(in, 8);
}

Any someMap(FuzzedDataProvider& in, int depth) {
  Any::Map m;
  size_t n = in.ConsumeIntegralInRange<size_t>(0, 4);
  for (size_t i = 0; i < n; ++i) m.insert_or_assign(someKey(in), someValue(in, depth + 1));
  return Any(std::move(m));
}

Any someValue(FuzzedDataProvider& in, int depth) {
  switch (in.ConsumeIntegralInRange<int>(0, 9)) {
    case 0: return Any();
    case 1: return Any(in.ConsumeBool());
    case 2: return Any(in.ConsumeIntegralInRange<int64_t>(-5, 5));
    case 3: return in.ConsumeBool() ? Any(in.ConsumeIntegral<int64_t>()) : Any(in.ConsumeIntegral<uint64_t>());
    case 4: return Any(someDouble(in));
    case 5: {
      static constexpr std::string_view ids[] = {"d1", " d1 ", "d2", "", "D1"};
      size_t i = in.ConsumeIntegralInRange<size_t>(0, std::size(ids));
      return Any(i < std::size(ids) ? std::string(ids[i]) : someText(in, 12));
    }
    case 6: return Any(in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 6)));
    case 7: {
      if (depth >= 4) return Any(Any::List{});
      Any::List l(in.ConsumeIntegralInRange<size_t>(0, 3));
      for (auto& x : l) x = someValue(in, depth + 1);
      return Any(std::move(l));
    }
    default:
      if (depth >= 4) return Any(Any::Map{});
      return someMap(in, depth);
  }
}

// A value of the conversion against the same value after the JSON round trip: equal, or an
// exact integer where the round trip has its nearest double.
bool sameValue(const Any& got, const Any& ref) {
  if (got.IsInteger() && ref.kind() == Any::Kind::Float64)
    return (got.IsSigned() ? static_cast<double>(got.AsInt64()) : static_cast<double>(got.AsUint64())) ==
           ref.get<double>();
  if (got.kind() == Any::Kind::List && ref.kind() == Any::Kind::List) {
    const auto &a = got.get<Any::List>(), &b = ref.get<Any::List>();
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!sameValue(a[i], b[i])) return false;
    return true;
  }
  if (got.kind() == Any::Kind::Map && ref.kind() == Any::Kind::Map) {
    const auto &a = got.get<Any::Map>(), &b = ref.get<Any::Map>();
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
      if (i->first != j->first || !sameValue(i->second, j->second)) return false;
    return true;
  }
  return got == ref;
}

// Mostly the accepted shape: a list of result objects.
Any someResult(FuzzedDataProvider& in) {
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) return someValue(in, 0);
  Any::List l(in.ConsumeIntegralInRange<size_t>(0, 4));
  for (auto& x : l) x = in.ConsumeIntegralInRange<int>(0, 7) == 0 ? someValue(in, 1) : someMap(in, 1);
  return Any(std::move(l));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) fuzz::QuietLogger(in.ConsumeBool() ? logger::SinkFormat::Json : logger::SinkFormat::Text);
  Any result = someResult(in);

  auto got = driver::ToParseResults(result);
  auto text = core::json::Marshal(result);
  std::vector<driver::ParseResult> ref;
  core::Error refErr = text.Ok() ? core::json::Unmarshal(*text, ref) : text.Err();
  FUZZ_CHECK(got.Ok() == !refErr, "conversion %s, JSON round trip %s, for %+v",
             got.Ok() ? std::string("accepts") : got.Err().Message(), refErr ? refErr.Message() : "accepts", result);
  if (!got.Ok()) return 0;
  FUZZ_CHECK(got->size() == ref.size(), "%d results, round trip gives %d", got->size(), ref.size());
  for (size_t i = 0; i < ref.size(); ++i) {
    const auto& a = (*got)[i];
    const auto& b = ref[i];
    FUZZ_CHECK(a.ID == b.ID && a.Time == b.Time && sameValue(Any(a.Values), Any(b.Values)),
               "result %d: %+v, round trip gives %+v", i, a, b);
  }

  static const driver::DeviceMgr devices(fuzz::ParseTable().Devices);
  const std::string table = fuzz::ParseTable().Id, addr = "127.0.0.1:1";
  driver::ParseLog where{table, addr, core::Background()};
  const size_t results = got->size();
  auto points = driver::BuildPoints(where, devices, result, std::move(*got));
  if (points.Ok()) fuzz::CheckPoints(*points, devices, results);
  return 0;
}
