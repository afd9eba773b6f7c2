/*
 * Turns JSON text into a tree of Node values and supplies the non-template part of decoding and
 * encoding. Parse runs a recursive-descent Parser over the text; DecodeAny and the number parsers
 * then read the tree, the latter with limits that the Decode template derives from its target
 * type. A DecodeState travels along so that a mismatch can name record and field. In the other
 * direction the Encode template appends to one Encoder, which keeps the first failure while output
 * goes on. An Error that tests true means failure, an empty one success.
 */
#include "core/json.h"

#include <charconv>
#include <cstring>

namespace core::json {

namespace {

// Bounds the recursion of value, array and object, so that deep nesting ends in an error instead
// of exhausting the stack. The top-level value has depth 0; depth 1000 still parses and 1001
// fails.
constexpr int kMaxDepth = 1000;

// Reads one document, as pos_ is not reset. s_ is a view, so the text must outlive the Parser,
// while the Node tree holds copies. invalid names the byte at pos_, so a method must leave pos_ on
// the offending byte before calling it.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Whitespace may surround the value, but "1 2" fails at the 2. Empty or blank text fails in
  // value with the end-of-input message.
  Result<Node> Document() {
    Node n;
    skipSpace();
    if (Error err = value(n, 0)) return err;
    skipSpace();
    if (pos_ < s_.size()) return invalid("after top-level value");
    return n;
  }

 private:
  Error invalid(std::string_view context) {
    // The end of input takes precedence over the context, so callers need not test for it: a lone
    // "-" reports the unexpected end.
    if (pos_ >= s_.size()) return Error::New("unexpected end of JSON input");
    std::string c;
    unsigned char ch = static_cast<unsigned char>(s_[pos_]);
    if (ch == '\'')
      c = "'\\''";
    else if (ch == '"')
      c = "'\"'";
    else if (ch < 0x20)
      c = Sprintf("'\\x%02x'", static_cast<int>(ch));
    else
      c = std::string("'") + static_cast<char>(ch) + "'";
    return Error::New("invalid character " + c + " " + std::string(context));
  }

  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  // Leaves pos_ alone on a mismatch. substr clips at the end of the text, so a cut-off "tru"
  // compares unequal without an overrun.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Chooses the form by the first byte, so callers skip whitespace beforehand. n must be a fresh
  // Node: the branch for false relies on boolean being false already.
  Error value(Node& n, int depth) {
    if (depth > kMaxDepth) return Error::New("exceeded max depth");
    if (pos_ >= s_.size()) return Error::New("unexpected end of JSON input");
    char c = s_[pos_];
    switch (c) {
      case '{': return object(n, depth);
      case '[': return array(n, depth);
      case '"': n.type = Node::Type::String; return string(n.text);
      case 't':
        if (!literal("true")) return invalid("in literal true (expecting 'r')");
        n.type = Node::Type::Bool;
        n.boolean = true;
        return {};
      case 'f':
        if (!literal("false")) return invalid("in literal false (expecting 'a')");
        n.type = Node::Type::Bool;
        return {};
      case 'n':
        if (!literal("null")) return invalid("in literal null (expecting 'u')");
        n.type = Node::Type::Null;
        return {};
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(n);
        return invalid("looking for beginning of value");
    }
  }

  // Checks the grammar and keeps the text unconverted; range checks wait until the target type is
  // known.
  Error number(Node& n) {
    size_t start = pos_;
    auto digits = [&] {
      size_t b = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ - b;
    };
    if (s_[pos_] == '-') ++pos_;
    // A leading zero ends the integer part. For "012" the number is "0", and the caller then
    // rejects the 1.
    if (pos_ < s_.size() && s_[pos_] == '0')
      ++pos_;
    else if (digits() == 0)
      return invalid("in numeric literal");
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return invalid("after decimal point in numeric literal");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (digits() == 0) return invalid("in exponent of numeric literal");
    }
    n.type = Node::Type::Number;
    n.text.assign(s_.substr(start, pos_ - start));
    return {};
  }

  // Example: U+20AC takes the three-byte branch and becomes E2 82 AC. The caller has already
  // replaced lone surrogates by U+FFFD.
  static void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Moves pos_ only after four valid digits; on failure v may hold a partial value.
  bool hex4(uint32_t& v) {
    if (pos_ + 4 > s_.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_ + i];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v |= c - 'A' + 10;
      else
        return false;
    }
    pos_ += 4;
    return true;
  }

  // Expects pos_ on the opening quote and serves both keys and values. Plain stretches are
  // appended in one go; a raw control byte, such as an unescaped newline, is an error.
  Error string(std::string& out) {
    ++pos_;  // opening quote
    out.clear();
    while (true) {
      size_t run = pos_;
      while (pos_ < s_.size() && s_[pos_] != '"' && s_[pos_] != '\\' && static_cast<unsigned char>(s_[pos_]) >= 0x20)
        ++pos_;
      out.append(s_, run, pos_ - run);
      if (pos_ >= s_.size()) return Error::New("unexpected end of JSON input");
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c != '\\') return invalid("in string literal");
      ++pos_;
      if (pos_ >= s_.size()) return Error::New("unexpected end of JSON input");
      char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return invalid("in \\u hexadecimal character escape");
          if (cp >= 0xD800 && cp < 0xDC00) {
            uint32_t lo;
            size_t save = pos_;
            if (s_.substr(pos_, 2) == "\\u" && (pos_ += 2, hex4(lo)) && lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              pos_ = save;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          appendUtf8(out, cp);
          break;
        }
        // The escape letter is already consumed; stepping back makes invalid name it and not the
        // byte after it.
        default: --pos_; return invalid("in string escape code");
      }
    }
  }

  Error array(Node& n, int depth) {
    ++pos_;
    n.type = Node::Type::Array;
    skipSpace();
    // The empty array is settled here because the loop demands a value after '[' and after a
    // comma, which is why "[1,]" fails at the bracket.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return {};
    }
    while (true) {
      skipSpace();
      n.items.emplace_back();
      // The reference from back() survives the recursion, since nested calls grow the child's
      // vectors and not n.items.
      if (Error err = value(n.items.back(), depth + 1)) return err;
      skipSpace();
      if (pos_ >= s_.size()) return Error::New("unexpected end of JSON input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return {};
      }
      return invalid("after array element");
    }
  }

  // Members keep the order of the text, duplicates included. For a repeated key DecodeAny lets the
  // last value win, while Member finds the first.
  Error object(Node& n, int depth) {
    ++pos_;
    n.type = Node::Type::Object;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return {};
    }
    while (true) {
      skipSpace();
      if (pos_ >= s_.size()) return Error::New("unexpected end of JSON input");
      if (s_[pos_] != '"') return invalid("looking for beginning of object key string");
      std::string key;
      if (Error err = string(key)) return err;
      skipSpace();
      if (pos_ >= s_.size()) return Error::New("unexpected end of JSON input");
      if (s_[pos_] != ':') return invalid("after object key");
      ++pos_;
      skipSpace();
      n.members.emplace_back(std::move(key), Node{});
      if (Error err = value(n.members.back().second, depth + 1)) return err;
      skipSpace();
      if (pos_ >= s_.size()) return Error::New("unexpected end of JSON input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return {};
      }
      return invalid("after object key:value pair");
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

Node::Node() = default;
Node::Node(const Node&) = default;
Node::Node(Node&&) noexcept = default;
Node& Node::operator=(const Node&) = default;
Node& Node::operator=(Node&&) noexcept = default;
Node::~Node() = default;

// Returns null when the key is absent. The pointer leads into members and is valid only while that
// vector stays unchanged.
const Node* Node::Member(std::string_view key) const {
  for (const auto& [k, v] : members)
    if (k == key) return &v;
  return nullptr;
}

Result<Node> Parse(std::string_view text) { return Parser(text).Document(); }

// Bytes that need no change gather between run and i, and flush copies them together. An escape
// must flush first and then set run past the input it replaces, or bytes would be lost or doubled.
void AppendString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  size_t i = 0, run = 0;
  auto flush = [&] { out.append(s, run, i - run); };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
      }
      run = ++i;
      continue;
    }
    // Multi-byte UTF-8: validate; invalid bytes become U+FFFD, U+2028/2029 are escaped.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    // A stray continuation byte has len 0, and a sequence cut off by the end of s fails here
    // before its missing bytes are read.
    bool ok = len > 0 && i + len <= s.size() && c <= 0xF4;
    uint32_t cp = 0;
    if (ok) {
      // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for a length of 2,
      // 3 or 4.
      cp = c & (0x7F >> len);
      for (size_t k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) {
          ok = false;
          break;
        }
        cp = (cp << 6) | (cc & 0x3F);
      }
      static const uint32_t minCp[] = {0, 0, 0x80, 0x800, 0x10000};
      // Refuses over-long forms and surrogates. C0 AF decodes to 0x2F, below the minimum of 0x80
      // for two bytes.
      if (ok && (cp < minCp[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000))) ok = false;
    }
    if (!ok) {
      flush();
      out += "\xEF\xBF\xBD";
      // Advances by one byte whatever len says, so C3 41 becomes U+FFFD followed by A and the A is
      // not swallowed.
      run = ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      flush();
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
      run = i;
      continue;
    }
    i += len;
  }
  flush();
  out += '"';
}

// Three bytes form 24 bits, cut into four 6-bit indexes into kB64. "Ma" leaves a rest of two bytes
// and gives TWE=; "M" gives TQ==.
void AppendBase64(std::string& out, const uint8_t* d, size_t n) {
  out += '"';
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (d[i] << 16) | (d[i + 1] << 8) | d[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (n - i == 1) {
    uint32_t v = d[i] << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    uint32_t v = (d[i] << 16) | (d[i + 1] << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  out += '"';
}

Result<Bytes> DecodeBase64(std::string_view s) {
  Bytes out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  size_t i = 0, pads = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++pads;
      continue;
    }
    // After the first '=' a further digit is refused. The length 64 keeps the terminating zero of
    // kB64 out of the search.
    const char* p = pads ? nullptr : static_cast<const char*>(std::memchr(kB64, c, 64));
    if (!p || c == 0) return Error::New(Sprintf("illegal base64 data at input byte %d", static_cast<int64_t>(i)));
    acc = (acc << 6) | static_cast<uint32_t>(p - kB64);
    bits += 6;
    // A byte leaves acc as soon as eight bits are pending. In "TWE=" W completes 0x4D and E
    // completes 0x61; the last two bits are dropped.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  size_t data = s.size() - pads;
  if ((data + pads) % 4 != 0 || pads > 2)
    return Error::New(
        Sprintf("illegal base64 data at input byte %d", static_cast<int64_t>(s.size() - (pads ? pads : 0))));
  return out;
}

std::string_view NodeTypeName(const Node& n) {
  switch (n.type) {
    case Node::Type::Null: return "null";
    case Node::Type::Bool: return "bool";
    case Node::Type::Number: return "number";
    case Node::Type::String: return "string";
    case Node::Type::Array: return "array";
    case Node::Type::Object: return "object";
  }
  return "value";
}

// The short form serves values outside a record field. Otherwise the path is joined with dots, so
// the keys a and b read a.b.
Error DecodeState::TypeError(std::string_view jsonType, std::string_view goType) const {
  if (record.empty() || path.empty())
    return Error::New(Sprintf("json: cannot unmarshal %s into Go value of type %s", jsonType, goType));
  std::string field;
  for (auto p : path) {
    if (!field.empty()) field += '.';
    field += p;
  }
  return Error::New(
      Sprintf("json: cannot unmarshal %s into Go struct field %s.%s of type %s", jsonType, record, field, goType));
}

Result<Any> ToAny(const Node& n) {
  Any out;
  DecodeState st;
  if (Error err = DecodeAny(n, out, st)) return err;
  return out;
}

// out is assigned only once the whole value has decoded, so a failing element leaves it as it was.
Error DecodeAny(const Node& n, Any& out, DecodeState& st) {
  switch (n.type) {
    case Node::Type::Null: out = Any(); return {};
    case Node::Type::Bool: out = Any(n.boolean); return {};
    case Node::Type::String: out = Any(n.text); return {};
    case Node::Type::Number: {
      double v = 0;
      // Integers pass through a double as well, so 9007199254740993 becomes 9007199254740992.
      if (Error err = detail::ParseFloat(n, v, 64, st)) return err;
      out = Any(v);
      return {};
    }
    case Node::Type::Array: {
      Any::List list(n.items.size());
      for (size_t i = 0; i < n.items.size(); ++i)
        if (Error err = DecodeAny(n.items[i], list[i], st)) return err;
      out = Any(std::move(list));
      return {};
    }
    case Node::Type::Object: {
      Any::Map map;
      for (const auto& [k, m] : n.members) {
        Any v;
        if (Error err = DecodeAny(m, v, st)) return err;
        map[k] = std::move(v);
      }
      out = Any(std::move(map));
      return {};
    }
  }
  return {};
}

// Writes null after recording the failure, which keeps the output well-formed while encoding
// continues; Marshal then returns the error and not the text.
void EncodeDouble(Encoder& e, double v, int bits) {
  if (std::isnan(v) || std::isinf(v)) {
    std::string t;
    AppendFloat(t, v, bits, FloatStyle::Verb);
    e.Fail("json: unsupported value: " + t);
    e.out += "null";
    return;
  }
  AppendFloat(e.out, v, bits, FloatStyle::Json);
}

void EncodeAny(Encoder& e, const Any& v) {
  using K = Any::Kind;
  switch (v.kind()) {
    case K::Null: e.out += "null"; break;
    case K::Bool: e.out += v.get<bool>() ? "true" : "false"; break;
    case K::Int8:
    case K::Int16:
    case K::Int32:
    case K::Int64: e.out += std::to_string(v.AsInt64()); break;
    case K::Uint8:
    case K::Uint16:
    case K::Uint32:
    case K::Uint64: e.out += std::to_string(v.AsUint64()); break;
    // The width of 32 selects the shortest digits for a float, so 0.1f is not written with the
    // extra digits of its double value.
    case K::Float32: EncodeDouble(e, v.get<float>(), 32); break;
    case K::Float64: EncodeDouble(e, v.get<double>(), 64); break;
    case K::String: AppendString(e.out, v.get<std::string>()); break;
    case K::Bytes: AppendBase64(e.out, v.get<Bytes>().data(), v.get<Bytes>().size()); break;
    // Lists and maps go back through the Encode template, which calls EncodeAny again for nested
    // values.
    case K::List: Encode(e, v.get<Any::List>()); break;
    case K::Map: Encode(e, v.get<Any::Map>()); break;
  }
}

namespace detail {

// Folds ASCII letters only; other bytes must match exactly. decodeMember uses it in the second
// pass, after no exact key was found.
bool KeyEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// from_chars must consume the whole text, so 1.0 and 1e3 are refused for integers. 300 for an int8
// parses but exceeds hi, and the error quotes the number.
Error ParseInt(const Node& n, int64_t& v, int64_t lo, int64_t hi, std::string_view type, DecodeState& st) {
  if (n.type != Node::Type::Number) return st.TypeError(NodeTypeName(n), type);
  const std::string& t = n.text;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || v < lo || v > hi) return st.TypeError("number " + t, type);
  return {};
}

Error ParseUint(const Node& n, uint64_t& v, uint64_t hi, std::string_view type, DecodeState& st) {
  if (n.type != Node::Type::Number) return st.TypeError(NodeTypeName(n), type);
  const std::string& t = n.text;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t[0] == '-' || r.ec != std::errc() || r.ptr != t.data() + t.size() || v > hi)
    return st.TypeError("number " + t, type);
  return {};
}

Error ParseFloat(const Node& n, double& v, int bits, DecodeState& st) {
  std::string_view type = bits == 32 ? "float32" : "float64";
  if (n.type != Node::Type::Number) return st.TypeError(NodeTypeName(n), type);
  const std::string& t = n.text;
  if (bits == 32) {
    // Parsing straight into a float rounds once and applies the float range: 1e39 fails here but
    // fits a float64.
    float f = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), f);
    if (r.ec != std::errc()) return st.TypeError("number " + t, type);
    v = f;
  } else {
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec != std::errc()) return st.TypeError("number " + t, type);
  }
  return {};
}

}  // namespace detail
}  // namespace core::json
