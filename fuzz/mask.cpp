// The masking of credentials in what is logged. Any text must be handled (request payloads
// come from outside). And a secret placed where a credential goes (a JSON member, a header
// pair, a URL's password, a query parameter, a form field; nested, inside JSON strings,
// cut off at any point) never shows in the masked text, whatever plain text surrounds it.
#include "core/mask.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common.h"
#include "core/json.h"

namespace {

// Text that cannot change the structure around it: letters, digits, blanks.
std::string filler(FuzzedDataProvider& in, size_t max) {
  std::string out;
  for (char c : in.ConsumeRandomLengthString(max)) {
    auto u = static_cast<unsigned char>(c);
    out += u % 3 == 0 ? static_cast<char>('a' + u % 26) : u % 3 == 1 ? static_cast<char>('0' + u % 10) : ' ';
  }
  return out;
}

std::string word(FuzzedDataProvider& in) {
  std::string w = filler(in, 8);
  for (char& c : w)
    if (c == ' ') c = 'w';
  return w.empty() ? "w" : w;
}

// A credential in one of the places it is known to take.
std::string placed(FuzzedDataProvider& in, const std::string& secret) {
  static constexpr const char* names[] = {"password", "Token", "client_secret", "apiKey", "X-Api-Key"};
  std::string name = names[in.ConsumeIntegralInRange<size_t>(0, std::size(names) - 1)];
  std::string q;
  core::json::AppendString(q, secret);
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: return "{\"" + word(in) + "\":\"" + filler(in, 10) + "\",\"" + name + "\":" + q + "}";
    case 1: return "[{\"key\":\"" + name + "\",\"value\":" + q + "},{\"name\":\"" + word(in) + "\",\"value\":1}]";
    case 2: return "ws://" + word(in) + ":" + secret + "@" + word(in) + "/" + word(in);
    case 3: return "ws://" + word(in) + "/p?" + word(in) + "=1&" + name + "=" + secret + "&" + word(in) + "=2";
    case 4: return word(in) + "=" + word(in) + "&" + name + "=" + secret;
    default: return "{\"" + name + "\":{\"" + word(in) + "\":[" + q + "]}}";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    std::string text = in.ConsumeRemainingBytesAsString();
    (void)core::MaskSecrets(text);
    (void)core::MaskURL(text);
    return 0;
  }
  const std::string secret = "QZX" + word(in);
  std::string text = placed(in, secret);
  // Nested in objects and arrays, and carried inside JSON strings.
  for (int n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; --n) {
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
      case 0:
        text = "{\"" + word(in) + "\":" + (text[0] == '{' || text[0] == '[' ? text : "\"" + text + "\"") + "}";
        break;
      case 1: text = "[1," + (text[0] == '{' || text[0] == '[' ? text : "\"" + text + "\"") + "]"; break;
      default: {
        std::string s;
        core::json::AppendString(s, text);
        text = "{\"" + word(in) + "\":" + s + "}";
      }
    }
  }
  text = filler(in, 16) + text + filler(in, 16);
  // A line may be cut anywhere; what is left of the secret must not show.
  if (in.ConsumeBool()) text.resize(in.ConsumeIntegralInRange<size_t>(0, text.size()));
  std::string masked = core::MaskSecrets(text);
  FUZZ_CHECK(masked.find("QZX") == std::string::npos, "secret shows in %q masked as %q", text, masked);
  return 0;
}
