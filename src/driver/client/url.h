#pragma once
// The target of a table's connection: its URL with the query parameters and the headers of
// the opening handshake.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "driver/model/model.h"

namespace driver {

// The address as configured (not trimmed), followed, when there are parameters, by "?" and
// key=value pairs joined with "&": keys as written, values query-escaped. The "?" is added
// even when the address already holds a query.
std::string BuildURL(const std::string& address, const std::vector<model::RequestParam>& params);

// Header name -> values, in configuration order.
using HandshakeHeaders = std::map<std::string, std::vector<std::string>>;

// The configured headers under their canonical names; a repeated name keeps every value.
HandshakeHeaders BuildHeaders(const std::vector<model::RequestHeader>& headers);

// "content-type" -> "Content-Type": the first letter and every letter after '-' upper case,
// the others lower case. A name holding a character not allowed in header names (a blank,
// for one) is returned as written.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace driver
