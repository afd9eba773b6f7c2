#pragma once
// Masking of credentials in what is logged or kept for the profiling endpoint: configuration
// and request payloads (JSON), form bodies, URLs, header maps and script values. Every log
// line that can hold a credential goes through one of these, whatever its level.
//
// All functions are pure and safe to call from any thread.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/any.h"

namespace core {

// What replaces a credential's value.
inline constexpr std::string_view SecretMask = "******";

// True for the name of a credential header (Authorization, Proxy-Authorization, Cookie,
// Set-Cookie) and for any name that holds "password", "token", "secret" or "key"
// (X-Api-Key, access_token, clientSecret); case-insensitive.
bool IsSecretName(std::string_view name);

// A copy of text with the values of secrets replaced by "******". JSON: members under a
// secret name, of any type; the "value" of a {"key"/"name": ..., "value": ...} pair that
// names a secret (handshake headers, query parameters); JSON inside JSON strings. Outside
// JSON and inside JSON strings: the password of a URL's user information and name=value
// pairs under secret names (query strings, form bodies). Any text is accepted: a value cut
// off by the end of the text is masked to the end; what holds no secret is kept as it is.
// Mask whole texts before cutting them.
std::string MaskSecrets(std::string_view text);

// A URL with the password of its user information and the values of secret query
// parameters masked: "ws://u:******@h/p?token=******&a=1".
std::string MaskURL(std::string_view url);

// Header name -> values, with every value of a secret header masked.
using HeaderMap = std::map<std::string, std::vector<std::string>>;
HeaderMap MaskHeaders(const HeaderMap& headers);

// A copy of a value in which map entries under secret names are masked at any depth and
// texts are masked as by MaskSecrets.
Any MaskAny(const Any& value);

}  // namespace core
