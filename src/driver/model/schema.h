#pragma once
// The configuration schema that the driver hands to the platform, which builds its table
// and device forms from it. The driver never reads it back.
#include <string>
#include <string_view>

namespace driver::model {

// The schema text: an ECMAScript object literal in parentheses (not strict JSON), built on
// first use and unchanged for the life of the process. Safe to call from any thread.
const std::string& Schema();

// The default handler scripts offered by the schema's forms.
std::string_view DefaultParseScript();
std::string_view DefaultConnectionScript();
std::string_view DefaultCommandScript();
std::string_view DefaultTimerScript();

}  // namespace driver::model
