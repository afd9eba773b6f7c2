/*
 * Wraps errors in shared records returned as core::Error, each holding the underlying error as its
 * cause.
 */
#include "script/errors.h"

#include <memory>

namespace script {

core::Error MakeResponse(int64_t status, std::string field, int64_t code, core::Any data, std::string message,
                         core::Error err) {
  auto d = std::make_shared<ResponseError>();
  d->Code = code;
  d->Message = std::move(message);
  d->StatusCode = status;
  d->ERR = std::move(err);
  d->Field = std::move(field);
  d->Data = std::move(data);
  // Reads d->ERR and d->Message because the parameters err and message have been moved from by now
  // and no longer hold their values.
  d->message = d->ERR ? d->ERR.Message() : d->Message;
  d->cause = d->ERR.Data();
  return core::Error(std::move(d));
}

core::Error WithStack(core::Error err) {
  if (!err) return err;
  auto d = std::make_shared<core::ErrorData>();
  d->message = err.Message();
  d->cause = err.Data();
  d->stack = core::CaptureStack(2);
  return core::Error(std::move(d));
}

}  // namespace script
