// Strings, exceptions and value conversion between the engine and core::Any.
#include <js/BigInt.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/format.h"
#include "script/detail/engine.h"
#include "script/errors.h"

namespace script::detail {

// ---- strings and errors ----

std::string toUtf8(JSContext* cx, JS::HandleString str) {
  // A string that a script built by joining may be stored in pieces, while the length and copy
  // calls below need one flat run of characters. Flattening allocates and so can fail; the
  // exception is then dropped and the caller gets an empty string.
  JSLinearString* linear = JS_EnsureLinearString(cx, str);
  if (!linear) {
    JS_ClearPendingException(cx);
    return std::string();
  }
  // Sized, not NUL-terminated: a script string may hold NUL characters.
  std::string out(JS::GetDeflatedUTF8StringLength(linear), '\0');
  // The length is in UTF-8 bytes, not script characters: "é" is one character but two bytes.
  // Resizing to the count the encoder wrote leaves no NUL padding at the end.
  out.resize(JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(out.data(), out.size())));
  return out;
}

// Converting may run script, such as an object's own toString, and throws for a symbol. A failure
// is swallowed and gives an empty string, so use this where no error has to reach the caller.
std::string valueToString(JSContext* cx, JS::HandleValue v) {
  JS::RootedString s(cx, JS::ToString(cx, v));
  if (!s) {
    JS_ClearPendingException(cx);
    return std::string();
  }
  return toUtf8(cx, s);
}

// Null means failure, which fromAny passes up as false. The length comes from s, so NULs inside it
// are kept. The result is not rooted: root it or store it before the next engine call that can
// allocate.
JSString* newString(JSContext* cx, std::string_view s) {
  return JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(s.data(), s.size()));
}

namespace {

// The engine builds an exception's text as a C string, cut at the first NUL of the message
// it came from: the thrown string, or an error's message. Returns what was cut off.
std::string cutOff(JSContext* cx, JS::HandleValue exception, std::string_view text) {
  JS::RootedValue source(cx);
  if (exception.isString()) {
    source = exception;
  } else if (exception.isObject()) {
    JS::RootedObject obj(cx, &exception.toObject());
    // An object that is no error yields null here, so a thrown {message: ...} is left alone.
    // Reading message may run a getter; an exception from that is cleared, so that the first one
    // is still what gets reported.
    if (!JS_ErrorFromException(cx, obj) || !JS_GetProperty(cx, obj, "message", &source)) {
      JS_ClearPendingException(cx);
      return {};
    }
  }
  if (!source.isString()) return {};
  JS::RootedString str(cx, source.toString());
  std::string full = toUtf8(cx, str);
  size_t nul = full.find('\0');
  // For Error("ab\0cd") the engine's text is "Error: ab". It ends with "ab", the part before the
  // NUL, so "\0cd" is returned. The suffix test keeps a tail from being added to text that was
  // made from something else.
  if (nul == std::string::npos || !text.ends_with(std::string_view(full).substr(0, nul))) return {};
  return full.substr(nul);
}

}  // namespace

// The pending exception as "message at file:line:column"; clears it.
std::string takeException(JSContext* cx) {
  // Stealing takes the exception together with its stack and leaves none pending for later engine
  // calls. It fails when nothing is pending, as after an interrupt, which ends a script without
  // throwing anything it could catch.
  JS::ExceptionStack stack(cx);
  if (!JS::StealPendingExceptionStack(cx, &stack)) return "脚本执行被终止";
  return describeException(cx, stack);
}

std::string describeException(JSContext* cx, const JS::ExceptionStack& stack) {
  JS::ErrorReportBuilder report(cx);
  // WithSideEffects lets the engine run script to get the text, for instance the toString of a
  // thrown object. That script can throw in turn, so a failure here clears its exception and falls
  // back to a fixed text.
  if (!report.init(cx, stack, JS::ErrorReportBuilder::WithSideEffects)) {
    JS_ClearPendingException(cx);
    return "未知的脚本错误";
  }
  std::string msg = report.toStringResult() ? report.toStringResult().c_str() : "未知的脚本错误";
  // This has to come before the position is appended: cutOff compares the end of msg with the
  // message, and a trailing " at file:line:column" would make that comparison fail.
  if (report.toStringResult()) msg += cutOff(cx, stack.exception(), msg);
  if (JSErrorReport* r = report.report(); r && r->filename) {
    msg += core::Sprintf(" at %s:%d:%d", r->filename, r->lineno, r->column);  // column is 1-based
  }
  return msg;
}

// ---- value conversion ----

namespace {

core::Any numberToAny(double d) {
  // The range is tested before the cast, because casting a double outside int64 is undefined in
  // C++. 3.0 becomes Int64 3, while 3.5, 1e300, NaN and the infinities stay doubles. -0 compares
  // equal to 0, so only its sign bit shows that an integer would lose something.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) <= 9007199254740992.0 && !(d == 0 && std::signbit(d)))
    return core::Any(static_cast<int64_t>(d));
  return core::Any(d);
}

// A BigInt is a number: exact within 64 bits (what Buffer's 64-bit reads give), beyond
// them the nearest double of its decimal text.
core::Any bigIntToAny(JSContext* cx, JS::HandleValue v) {
  JS::BigInt* bi = v.toBigInt();
  int64_t i = 0;
  uint64_t u = 0;
  // Signed goes first, so the unsigned form is used just for values from 2^63 to 2^64-1. 2^64
  // itself fits neither and goes through text to a double.
  if (JS::BigIntFits(bi, &i)) return core::Any(i);
  if (JS::BigIntFits(bi, &u)) return core::Any(u);
  std::string text = valueToString(cx, v);
  return core::Any(std::strtod(text.c_str(), nullptr));
}

// The order of the tests matters: byte arrays, functions, arrays and dates are objects too, and
// without their early returns they would be read property by property into a Map. On an error out
// may be unchanged, so look at the error first.
core::Error objectToAny(JSContext* cx, JS::HandleObject obj, core::Any& out, int depth) {
  // Depth stands in for cycle detection: with a.self = a the walk would never end. Each array or
  // object level adds one, and a level at exactly kMaxDepth is still converted.
  if (depth > kMaxDepth) return core::Error::New("脚本返回值嵌套过深或存在循环引用");
  size_t len = 0;
  bool shared = false;
  uint8_t* data = nullptr;
  // Other typed arrays give null here and fall through to the Map path. data points into engine
  // memory, so the bytes are copied at once, before an engine call could move or free them.
  if (JS_GetObjectAsUint8Array(obj, &len, &shared, &data)) {
    out = core::Any(core::Bytes(data, data + len));
    return {};
  }
  if (JS::IsCallable(obj)) {
    out = core::Any();
    return {};
  }
  bool isArray = false;
  if (!JS::IsArrayObject(cx, obj, &isArray)) return core::Error::New(takeException(cx));
  if (isArray) {
    uint32_t n = 0;
    if (!JS::GetArrayLength(cx, obj, &n)) return core::Error::New(takeException(cx));
    core::Any::List list;
    list.reserve(n);
    JS::RootedValue el(cx);
    // n is read once, but an element's getter may shorten the array during the loop. Indices that
    // are gone, like holes, read as undefined and become Null, so the List still gets n entries.
    for (uint32_t i = 0; i < n; ++i) {
      if (!JS_GetElement(cx, obj, i, &el)) return core::Error::New(takeException(cx));
      core::Any a;
      if (auto err = toAny(cx, el, a, depth + 1)) return err;
      list.push_back(std::move(a));
    }
    out = core::Any(std::move(list));
    return {};
  }
  bool isDate = false;
  if (JS::ObjectIsDate(cx, obj, &isDate) && isDate) {
    JS::RootedValue r(cx);
    if (!JS_CallFunctionName(cx, obj, "toISOString", JS::HandleValueArray::empty(), &r)) {
      JS_ClearPendingException(cx);  // an invalid date
      out = core::Any();
      return {};
    }
    out = core::Any(valueToString(cx, r));
    return {};
  }
  JS::Rooted<JS::IdVector> ids(cx, JS::IdVector(cx));
  if (!JS_Enumerate(cx, obj, &ids)) return core::Error::New(takeException(cx));
  core::Any::Map map;
  JS::RootedValue key(cx), el(cx);
  for (size_t i = 0; i < ids.length(); ++i) {
    // Reading a property can run a getter, and an exception from it fails the whole conversion
    // rather than leaving that key out.
    if (!JS_IdToValue(cx, ids[i], &key) || !JS_GetPropertyById(cx, obj, ids[i], &el))
      return core::Error::New(takeException(cx));
    if (key.isSymbol()) continue;
    core::Any a;
    if (auto err = toAny(cx, el, a, depth + 1)) return err;
    // An index-like key comes back from the engine as a number, so it is turned into text: {7:
    // "x"} gives the map key "7".
    map.insert_or_assign(valueToString(cx, key), std::move(a));
  }
  out = core::Any(std::move(map));
  return {};
}

}  // namespace

// Handles primitives itself and passes objects to objectToAny, which calls back here with depth +
// 1 for each child. The engine has separate forms for small integers and doubles; a whole number
// such as 3 ends as Int64 from either.
core::Error toAny(JSContext* cx, JS::HandleValue v, core::Any& out, int depth) {
  if (v.isNullOrUndefined() || v.isSymbol()) {
    out = core::Any();
  } else if (v.isBoolean()) {
    out = core::Any(v.toBoolean());
  } else if (v.isInt32()) {
    out = core::Any(static_cast<int64_t>(v.toInt32()));
  } else if (v.isDouble()) {
    out = numberToAny(v.toDouble());
  } else if (v.isString()) {
    JS::RootedString s(cx, v.toString());
    out = core::Any(toUtf8(cx, s));
  } else if (v.isBigInt()) {
    out = bigIntToAny(cx, v);
  } else if (v.isObject()) {
    JS::RootedObject obj(cx, &v.toObject());
    return objectToAny(cx, obj, out, depth);
  } else {
    out = core::Any();
  }
  return {};
}

namespace {

// The runtime's Buffer.from, looked up once.
bool bufferFrom(JSContext* cx, RuntimeState* st) {
  // Once cached, the function stays the same for this runtime, even if a script replaces
  // Buffer.from later. A failed lookup caches nothing, so the next call tries again; it returns
  // false with an exception pending.
  if (st->bufferFrom) return true;
  JS::RootedValue ctor(cx), from(cx);
  if (!JS_GetProperty(cx, st->global, "Buffer", &ctor)) return false;
  if (!ctor.isObject()) {
    JS_ReportErrorUTF8(cx, "未加载 Buffer 模块");
    return false;
  }
  JS::RootedObject ctorObj(cx, &ctor.toObject());
  if (!JS_GetProperty(cx, ctorObj, "from", &from)) return false;
  if (!from.isObject() || !JS::IsCallable(&from.toObject())) {
    JS_ReportErrorUTF8(cx, "未找到 Buffer.from 方法");
    return false;
  }
  st->bufferCtor.init(cx, ctorObj);
  st->bufferFrom.init(cx, &from.toObject());
  return true;
}

// What the library's Buffer.from(arrayBuffer, 0, n) makes, a Uint8Array of the bytes whose
// prototype is Buffer.prototype, made here with no call into the library. This engine makes
// every ArrayBuffer in the heap that only a full collection frees; an array of up to 64
// bytes keeps them inside itself and needs none, so a short message's Buffer dies young.
bool newBuffer(JSContext* cx, JS::HandleObject proto, const uint8_t* data, size_t n, JS::MutableHandleValue out) {
  JS::RootedObject buf(cx, JS_NewUint8Array(cx, n));
  if (!buf) return false;
  // Empty Bytes may have a null data pointer, which memcpy must not get even for zero bytes. The
  // array's own pointer holds only until a collection can move it, so it is used inside this block
  // and not after the prototype call.
  if (n > 0) {
    JS::AutoCheckCannotGC nogc;
    bool shared = false;
    std::memcpy(JS_GetUint8ArrayData(buf, &shared, nogc), data, n);
  }
  if (!JS_SetPrototype(cx, buf, proto)) return false;
  out.setObject(*buf);
  return true;
}

bool bytesToBuffer(JSContext* cx, RuntimeState* st, const uint8_t* data, size_t n, JS::MutableHandleValue out) {
  if (!bufferFrom(cx, st)) return false;
  // A script that replaced Buffer.from, or Buffer.prototype with no object, gets the
  // library's (or its own) function called.
  if (st->loadedBufferFrom && st->bufferFrom.get() == st->loadedBufferFrom.get()) {
    JS::RootedValue proto(cx);
    // The prototype is read on each conversion, not cached, so a script that assigns another
    // object to Buffer.prototype gets Buffers with that one.
    if (!JS_GetProperty(cx, st->bufferCtor, "prototype", &proto)) return false;
    if (proto.isObject()) {
      JS::RootedObject protoObj(cx, &proto.toObject());
      return newBuffer(cx, protoObj, data, n, out);
    }
  }
  JS::RootedObject ab(cx, JS::NewArrayBuffer(cx, n));
  if (!ab) return false;
  if (n > 0) {
    JS::AutoCheckCannotGC nogc;
    bool shared = false;
    std::memcpy(JS::GetArrayBufferData(ab, &shared, nogc), data, n);
  }
  JS::RootedValueArray<3> args(cx);
  args[0].setObject(*ab);
  args[1].setInt32(0);
  args[2].setNumber(static_cast<double>(n));
  // The constructor is passed as `this`, as in a script's own Buffer.from(...) call, so a
  // replacement function that uses `this` works here too.
  JS::RootedValue thisv(cx, JS::ObjectValue(*st->bufferCtor));
  JS::RootedValue fn(cx, JS::ObjectValue(*st->bufferFrom));
  return JS::Call(cx, thisv, fn, args, out);
}

}  // namespace

// Lists and maps are built by recursion, each child going through a rooted value because the next
// allocation may collect. False means an engine call failed: out must not be used, and a
// half-built container is simply left to the collector.
bool fromAny(JSContext* cx, RuntimeState* st, const core::Any& a, JS::MutableHandleValue out) {
  using K = core::Any::Kind;
  switch (a.kind()) {
    case K::Null: out.setNull(); return true;
    case K::Bool: out.setBoolean(a.get<bool>()); return true;
    case K::Int8:
    case K::Int16:
    case K::Int32:
    // Script numbers are doubles, so integers beyond 2^53 are rounded: 9007199254740993 arrives as
    // 9007199254740992.
    case K::Int64: out.setNumber(static_cast<double>(a.AsInt64())); return true;
    case K::Uint8:
    case K::Uint16:
    case K::Uint32:
    case K::Uint64: out.setNumber(static_cast<double>(a.AsUint64())); return true;
    case K::Float32:
    case K::Float64: out.setNumber(a.AsDouble()); return true;
    case K::String: {
      JSString* s = newString(cx, a.get<std::string>());
      if (!s) return false;
      out.setString(s);
      return true;
    }
    case K::Bytes: {
      const auto& b = a.get<core::Bytes>();
      return bytesToBuffer(cx, st, b.data(), b.size(), out);
    }
    case K::List: {
      const auto& list = a.get<core::Any::List>();
      JS::RootedObject arr(cx, JS::NewArrayObject(cx, list.size()));
      if (!arr) return false;
      JS::RootedValue el(cx);
      for (size_t i = 0; i < list.size(); ++i) {
        if (!fromAny(cx, st, list[i], &el) || !JS_SetElement(cx, arr, static_cast<uint32_t>(i), el)) return false;
      }
      out.setObject(*arr);
      return true;
    }
    case K::Map: {
      JS::RootedObject obj(cx, JS_NewPlainObject(cx));
      if (!obj) return false;
      JS::RootedValue el(cx);
      JS::RootedString key(cx);
      JS::RootedId id(cx);
      for (const auto& [k, v] : a.get<core::Any::Map>()) {
        key = newString(cx, k);
        if (!key || !JS_StringToId(cx, key, &id) || !fromAny(cx, st, v, &el) || !JS_SetPropertyById(cx, obj, id, el))
          return false;
      }
      out.setObject(*obj);
      return true;
    }
  }
  out.setUndefined();
  return true;
}

// ---- Buffer checks shared by the public API and the crc helpers ----

bool isBuffer(JSContext* cx, JS::HandleValue v) {
  if (!v.isObject()) return false;
  JS::RootedObject obj(cx, &v.toObject());
  bool found = false;
  // Only the presence of the property is asked, so true does not mean that there are bytes to
  // read; bufferRange decides that. The lookup can run a proxy's trap, and an exception from it
  // counts as no.
  if (!JS_HasProperty(cx, obj, "buffer", &found)) {
    JS_ClearPendingException(cx);
    return false;
  }
  return found;
}

namespace {

bool readIntegerProperty(JSContext* cx, JS::HandleObject obj, const char* name, int64_t& out) {
  bool has = false;
  if (!JS_HasProperty(cx, obj, name, &has)) return false;
  if (!has) {
    // -1 marks a missing property. It fails the >= 0 tests in bufferRange, so the caller gets the
    // out-of-range reply with -1 shown as the value.
    out = -1;
    return true;
  }
  JS::RootedValue v(cx);
  double d = 0;
  // Both calls can run script, a getter and then a valueOf. On false the exception stays pending
  // for bufferRange to take.
  if (!JS_GetProperty(cx, obj, name, &v) || !JS::ToNumber(cx, v, &d)) return false;
  out = PolynomialFromDouble(d);
  return true;
}

}  // namespace

// arrayBuffer is set before the range is checked, so it may hold an object even when the result is
// an error. Use it only with a returned range.
core::Result<BufferRange> bufferRange(JSContext* cx, JS::HandleValue v, JS::MutableHandleObject arrayBuffer) {
  if (!v.isObject()) return New400Response(CodeNotObject, "参数格式非Object");
  JS::RootedObject obj(cx, &v.toObject());
  bool has = false;
  if (!JS_HasProperty(cx, obj, "buffer", &has)) return core::Error::New(takeException(cx));
  if (!has) return New400Response(CodeNoBuffer, "未找到buffer");
  JS::RootedValue buf(cx);
  if (!JS_GetProperty(cx, obj, "buffer", &buf)) return core::Error::New(takeException(cx));
  if (!buf.isObject() || !JS::IsArrayBufferObject(&buf.toObject()))
    return New400Response(CodeNotArrayBuffer, "参数格式非arrayBuffer");
  arrayBuffer.set(&buf.toObject());
  int64_t offset = -1, length = -1;
  if (!readIntegerProperty(cx, obj, "offset", offset) || !readIntegerProperty(cx, obj, "length", length))
    return core::Error::New(takeException(cx));
  // Read the size after the getters above ran; compare without forming offset + length,
  // which overflows for lengths near 2^63.
  auto size = static_cast<int64_t>(JS::GetArrayBufferByteLength(arrayBuffer));
  // With size 10 and offset 4, length 6 passes (6 <= 10 - 4) and 7 does not. An offset equal to
  // the size is refused even for length 0, so no range of an empty buffer passes.
  if (offset >= 0 && length >= 0 && offset < size && length <= size - offset)
    return BufferRange{static_cast<size_t>(offset), static_cast<size_t>(length)};
  core::Any::Map data{{"offset", core::Any(offset)}, {"length", core::Any(length)}};
  return NewResponseWithField(400, "", CodeOutOfRange, core::Any(std::move(data)),
                              "offset %d 或 length %d 超出 buffer 大小", offset, length);
}

// Checks nothing itself: range must come from bufferRange for this same buffer, with no script run
// in between that could detach it. The span points into engine memory and must not be used across
// a collection that may move small contents.
std::span<uint8_t> bufferBytes(JSObject* arrayBuffer, BufferRange range, const JS::AutoRequireNoGC& nogc) {
  bool shared = false;
  uint8_t* data = JS::GetArrayBufferData(arrayBuffer, &shared, nogc);
  return std::span<uint8_t>(data + range.offset, range.length);
}

bool bytesInsideObject(JSObject* arrayBuffer, const JS::AutoRequireNoGC& nogc) {
  // No object is this large, and memory of the engine's heap never holds separately
  // allocated contents: a pointer this close to the object is into the object itself.
  constexpr uintptr_t kObjectBytes = 256;
  bool shared = false;
  auto data = reinterpret_cast<uintptr_t>(JS::GetArrayBufferData(arrayBuffer, &shared, nogc));
  auto obj = reinterpret_cast<uintptr_t>(arrayBuffer);
  // The first test guards the unsigned subtraction, which would wrap for data below the object.
  // With the object at 0x1000, data at 0x1040 is 64 bytes in and counts as inside, while 0x1100 is
  // 256 away and does not.
  return data >= obj && data - obj < kObjectBytes;
}

}  // namespace script::detail
