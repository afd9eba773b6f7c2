#pragma once
// Masking of credentials in request payloads kept for the profiling endpoint's request list,
// which records requests whatever the log level.
#include <string>
#include <string_view>

namespace platform {

// The mask that replaces a credential, as in the configuration dump.
inline constexpr std::string_view SecretMask = "******";

// True for the name of a credential header (Authorization, Proxy-Authorization, Cookie,
// Set-Cookie) and for a key that names a password, token or secret; case-insensitive.
bool IsSecretKey(std::string_view key);

// A copy of text in which the JSON values of secret keys are replaced by "******": members
// ("password": ...) of any type, and the "value" of a {"key"/"name": ..., "value": ...} pair
// that names a secret (handshake headers of a table configuration). JSON inside JSON strings
// is masked too. Any text is accepted: a value cut off by the end of the text is masked to
// the end; text that is no JSON is kept as it is. Mask whole texts before cutting them.
std::string MaskSecrets(std::string_view text);

}  // namespace platform
