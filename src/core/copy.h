#pragma once
// A deep copy through JSON: src is encoded and the text decoded into dst, so dst takes the
// shape of its own type (a record becomes a map with the record's keys, and back).
#include "core/error.h"
#include "core/format.h"
#include "core/json.h"

namespace core::json {

// Decoding goes into *dst as it is: fields that the document does not mention keep their
// values, and map entries are added to those already present.
template <class D, class S>
Error CopyByJson(D* dst, const S* src) {
  if (dst == nullptr) return Error::New("dst cannot be nil");
  if (src == nullptr) return Error::New("src cannot be nil");
  auto text = Marshal(*src);
  if (!text) return Errorf("unable to marshal src: %s", text.Err());
  if (Error err = Unmarshal(*text, *dst)) return Errorf("unable to unmarshal into dst: %s", err);
  return {};
}

}  // namespace core::json
