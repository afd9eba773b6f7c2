#pragma once
// Configuration files of the demo and the dry run may keep handler scripts in files of
// their own: a JSON string "@file:NAME" stands for the contents of NAME (beside the
// configuration file), and {{VAR}} for the environment variable VAR.
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "core/json.h"

namespace tools {

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// text with "@file:NAME" strings and {{VAR}} placeholders expanded; path is its file.
inline std::string Expand(const std::string& path, const std::string& text) {
  std::string dir = path.substr(0, path.find_last_of('/') + 1);
  static const std::regex file("\"@file:([^\"]+)\"");
  std::string out;
  auto begin = std::sregex_iterator(text.begin(), text.end(), file);
  size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    out.append(text, last, static_cast<size_t>(it->position()) - last);
    core::json::AppendString(out, readAll(dir + (*it)[1].str()));
    last = static_cast<size_t>(it->position() + it->length());
  }
  out.append(text, last);
  static const std::regex var("\\{\\{([A-Z_]+)\\}\\}");
  std::string result;
  last = 0;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), var); it != std::sregex_iterator(); ++it) {
    result.append(out, last, static_cast<size_t>(it->position()) - last);
    const char* v = std::getenv((*it)[1].str().c_str());
    result += v ? v : "";
    last = static_cast<size_t>(it->position() + it->length());
  }
  result.append(out, last);
  return result;
}

}  // namespace tools
