#pragma once
// Well-formed UTF-8: no overlong forms, no surrogates, nothing beyond U+10FFFF.
#include <cstddef>
#include <string_view>

namespace core {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when there is none.
size_t Utf8SequenceLength(std::string_view s, size_t i);
bool ValidUtf8(std::string_view s);

}  // namespace core
