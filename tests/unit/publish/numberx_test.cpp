/*
 * Checks how GetValueByType turns a loosely typed value into the kind that a field type names, and
 * the text it reports when it can't. Cases are passed to check one at a time, which compares
 * either the value and its kind or the message. An unrecognised field type falls back to the
 * input's own kind: numbers and booleans become doubles, strings stay strings, and null, bytes,
 * lists and maps are refused.
 */
#include "publish/numberx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using core::Any;
using numberx::GetValueByType;

const char* kKinds =
    "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, float64, string, bool";

// One conversion: either the expected value (with its kind) or the expected error text.
struct Case {
  const char* fieldType;
  Any in;
  Any want;
  std::string err;  // exact text; or a prefix when it ends with '*'
};

// The ASSERT macros leave only this function, so a failed case doesn't stop the caller's loop over
// the rest.
void check(const Case& c) {
  auto got = GetValueByType(c.fieldType, c.in);
  std::string where = std::string("type=") + c.fieldType + " in=" + std::string(c.in.TypeName());
  if (!c.err.empty()) {
    ASSERT_FALSE(got.Ok()) << where;
    // The star is dropped and that many leading bytes are compared, so "abc*" accepts a message
    // that starts with abc.
    if (c.err.back() == '*')
      EXPECT_EQ(got.Err().Message().substr(0, c.err.size() - 1), c.err.substr(0, c.err.size() - 1)) << where;
    else
      EXPECT_EQ(got.Err().Message(), c.err) << where;
    return;
  }
  ASSERT_TRUE(got.Ok()) << where << ": " << got.Err().Message();
  EXPECT_EQ(got->kind(), c.want.kind()) << where;
  EXPECT_EQ(*got, c.want) << where;
}

TEST(Numberx, WithoutFieldTypeByKind) {
  // Two results show the limits of double: the uint64 maximum 18446744073709551615 rounds up to
  // 2^64, and 0.1f widens to that float's exact value, which differs from the double 0.1.
  const Case cases[] = {
      {"", Any(int16_t{-7}), Any(-7.0), ""},
      {"", Any("12.5"), Any("12.5"), ""},
      {"", Any(true), Any(1.0), ""},
      {"", Any(false), Any(0.0), ""},
      {"", Any(uint64_t{18446744073709551615u}), Any(18446744073709551616.0), ""},
      {"", Any(0.1f), Any(static_cast<double>(0.1f)), ""},
      {"whatever", Any(int8_t{3}), Any(3.0), ""},
      {"", Any(Any::List{Any(1.0)}), Any(), kKinds},
      {"", Any(Any::Map{}), Any(), kKinds},
      {"", Any(), Any(), kKinds},
      {"", Any(core::Bytes{1}), Any(), kKinds},
  };
  for (const auto& c : cases) check(c);
}

TEST(Numberx, ReferenceIsFollowedOneLevel) {
  Any v(2.5);
  auto got = GetValueByType("", &v);
  ASSERT_TRUE(got.Ok());
  EXPECT_EQ(*got, Any(2.5));
  // The cast gives the null a pointer type; it is reported with the same text as an unsupported
  // kind.
  auto none = GetValueByType("", static_cast<const Any*>(nullptr));
  ASSERT_FALSE(none.Ok());
  EXPECT_EQ(none.Err().Message(), kKinds);
}

TEST(Numberx, Boolean) {
  // The result is an int64 0 or 1. The words true and false match in lowercase; other text is
  // parsed as a number, untrimmed, and anything but zero counts as 1, NaN included. So 2 gives 1,
  // -0 gives 0, and True fails as a malformed number.
  const Case cases[] = {
      {"boolean", Any("true"), Any(int64_t{1}), ""},
      {"boolean", Any("false"), Any(int64_t{0}), ""},
      {"boolean", Any("True"), Any(), "转换值 True 解析浮点到 boolean 错误,*"},
      {"boolean", Any("TRUE"), Any(), "转换值 TRUE 解析浮点到 boolean 错误,*"},
      {"boolean", Any("2"), Any(int64_t{1}), ""},
      {"boolean", Any("0.0"), Any(int64_t{0}), ""},
      {"boolean", Any("-0"), Any(int64_t{0}), ""},
      {"boolean", Any("NaN"), Any(int64_t{1}), ""},
      {"boolean", Any("1x"), Any(), "转换值 1x 解析浮点到 boolean 错误,parsing \"1x\": invalid syntax"},
      {"boolean", Any("0 "), Any(), "转换值 0  解析浮点到 boolean 错误,*"},
      {"boolean", Any(""), Any(), "转换值  解析浮点到 boolean 错误,*"},
      {"boolean", Any(uint8_t{0}), Any(int64_t{0}), ""},
      {"boolean", Any(int64_t{-5}), Any(int64_t{1}), ""},
      {"boolean", Any(-0.0), Any(int64_t{0}), ""},
      {"boolean", Any(std::nanf("")), Any(int64_t{1}), ""},
      {"boolean", Any(true), Any(int64_t{1}), ""},
      {"boolean", Any(Any::List{}), Any(), "不能转布尔类型,数据类型未知或错误"},
  };
  for (const auto& c : cases) check(c);
}

TEST(Numberx, Integer) {
  // Text must be a whole decimal number within int64, so 4.2 fails, while a numeric 3.9 is cut
  // towards zero to 3. The uint64 maximum isn't refused: it wraps modulo 2^64 to -1.
  const Case cases[] = {
      {"integer", Any("42"), Any(int64_t{42}), ""},
      {"integer", Any("+42"), Any(int64_t{42}), ""},
      {"integer", Any("-9223372036854775808"), Any(std::numeric_limits<int64_t>::min()), ""},
      {"integer", Any("9223372036854775808"), Any(), "转换值 9223372036854775808 到 integer 错误,*"},
      {"integer", Any("4.2"), Any(), "转换值 4.2 到 integer 错误,*"},
      {"integer", Any(" 1"), Any(), "转换值  1 到 integer 错误,*"},
      {"integer", Any("12x"), Any(), "转换值 12x 到 integer 错误,parsing \"12x\": invalid syntax"},
      {"integer", Any(-3.9), Any(int64_t{-3}), ""},
      {"integer", Any(3.9f), Any(int64_t{3}), ""},
      {"integer", Any(uint64_t{18446744073709551615u}), Any(int64_t{-1}), ""},
      {"integer", Any(false), Any(int64_t{0}), ""},
      {"integer", Any(), Any(), "不能转整型,数据类型未知或错误"},
  };
  for (const auto& c : cases) check(c);
}

TEST(Numberx, Float) {
  // Text beyond the double range, such as 1e400, is an error and not infinity, and trailing
  // characters aren't ignored.
  const Case cases[] = {
      {"float", Any("abc"), Any(), "转换值 abc 到 float 错误,*"},
      {"float", Any("1e400"), Any(), "转换值 1e400 到 float 错误,*"},
      {"float", Any("+-1"), Any(), "转换值 +-1 到 float 错误,*"},
      {"float", Any("1.5x"), Any(), "转换值 1.5x 到 float 错误,parsing \"1.5x\": invalid syntax"},
      {"float", Any("2e3.5"), Any(), "转换值 2e3.5 到 float 错误,*"},
      {"float", Any("-1.5e3"), Any(-1500.0), ""},
      {"float", Any(".5"), Any(0.5), ""},
      {"float", Any(int32_t{-2}), Any(-2.0), ""},
      {"float", Any(0.1f), Any(static_cast<double>(0.1f)), ""},
      {"float", Any(true), Any(1.0), ""},
      {"float", Any(core::Bytes{}), Any(), "不能转浮点数,数据类型未知或错误"},
  };
  for (const auto& c : cases) check(c);
  auto e = GetValueByType("float", Any("abc"));
  EXPECT_NE(e.Err().Message().find("abc"), std::string::npos);
}

TEST(Numberx, String) {
  // Numbers are written without an exponent and with the shortest digits for their own width: 0.1f
  // gives 0.1, not 0.10000000149, and 1e21 gives 22 digits. The uint64 maximum keeps its last
  // digit, which a detour through double would change.
  const Case cases[] = {
      {"string", Any(0.1f), Any("0.1"), ""},
      {"string", Any(0.123456789), Any("0.123456789"), ""},
      {"string", Any(12.75), Any("12.75"), ""},
      {"string", Any(1e21), Any("1000000000000000000000"), ""},
      {"string", Any(1e-7), Any("0.0000001"), ""},
      {"string", Any(3.0f), Any("3"), ""},
      {"string", Any(true), Any("1"), ""},
      {"string", Any(false), Any("0"), ""},
      {"string", Any(int8_t{-5}), Any("-5"), ""},
      {"string", Any(uint64_t{18446744073709551615u}), Any("18446744073709551615"), ""},
      {"string", Any("x"), Any("x"), ""},
      {"string", Any(Any::Map{}), Any(), "不能转字符串,数据类型未知或错误"},
  };
  for (const auto& c : cases) check(c);
}

TEST(Numberx, FieldTypeString) {
  for (const char* known : {"float", "integer", "string", "boolean"})
    EXPECT_EQ(numberx::FieldType(known).String(), known);
  // Names are case-sensitive and int is no short form of integer.
  for (const char* other : {"Float", "", "int", "BOOLEAN"}) EXPECT_EQ(numberx::FieldType(other).String(), "UNKNOWN");
}

}  // namespace
