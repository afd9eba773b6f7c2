#pragma once
// Names the calling thread (at most 15 bytes are kept), so that profiles, top -H and
// debuggers tell the driver's threads apart.
#include <string_view>

namespace core {

void NameThisThread(std::string_view name);

}  // namespace core
