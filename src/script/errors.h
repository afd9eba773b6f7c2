#pragma once
// ResponseError: the error value of the script runtime, carrying an application code,
// an HTTP-style status and optional details.
#include <string>
#include <utility>

#include "core/any.h"
#include "core/error.h"
#include "core/format.h"

namespace script {

inline constexpr int64_t CodeStateInit = 100040001;       // creating _state failed
inline constexpr int64_t CodeLoadLibrary = 100040002;     // running a preloaded library failed
inline constexpr int64_t CodeNotObject = 100040007;       // BufferToBytes: not an object
inline constexpr int64_t CodeNoBuffer = 100040008;        // BufferToBytes: no buffer property
inline constexpr int64_t CodeNotArrayBuffer = 100040009;  // BufferToBytes: buffer is not an ArrayBuffer
inline constexpr int64_t CodeOutOfRange = 100040010;      // BufferToBytes: offset/length outside the buffer

struct ResponseError : core::ErrorData {
  int64_t Code = 0;
  std::string Message;
  int64_t StatusCode = 0;
  core::Error ERR;
  std::string Field;
  core::Any Data;
};

// Builds the error; its text is ERR's text when ERR is set, else message.
core::Error MakeResponse(int64_t status, std::string field, int64_t code, core::Any data, std::string message,
                         core::Error err);

template <class... A>
core::Error NewResponse(int64_t status, int64_t code, core::Any data, std::string_view format, const A&... args) {
  std::string msg = core::Sprintf(format, args...);
  return MakeResponse(status, "", code, std::move(data), msg, core::Error::New(msg));
}

template <class... A>
core::Error NewResponseWithField(int64_t status, std::string field, int64_t code, core::Any data,
                                 std::string_view format, const A&... args) {
  std::string msg = core::Sprintf(format, args...);
  return MakeResponse(status, std::move(field), code, std::move(data), msg, core::Error::New(msg));
}

template <class... A>
core::Error New400Response(int64_t code, std::string_view format, const A&... args) {
  return NewResponseWithField(400, "", code, core::Any(core::Any::Map{}), format, args...);
}

// err with the caller's stack recorded; same text, err stays its cause. Empty stays empty.
core::Error WithStack(core::Error err);

// Wraps err (when set) so that it records the caller's stack; its text is unchanged.
template <class... A>
core::Error WrapResponseWithField(core::Error err, int64_t status, std::string field, int64_t code, core::Any data,
                                  std::string_view format, const A&... args) {
  return MakeResponse(status, std::move(field), code, std::move(data), core::Sprintf(format, args...),
                      WithStack(std::move(err)));
}

}  // namespace script
