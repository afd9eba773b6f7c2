#include "core/mask.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/json.h"

namespace core {

namespace {

// Deeper nesting is masked whole instead of being looked into, so that hostile input cannot
// exhaust the stack; JSON in strings is looked into up to kMaxInner levels.
constexpr int kMaxDepth = 64;
constexpr int kMaxInner = 8;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string quotedMask() { return "\"" + std::string(SecretMask) + "\""; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A form or query name as sent: "+" and %XX decoded.
std::string unescapeName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Text [begin, end) of the input is replaced by with.
struct Edit {
  size_t begin, end;
  std::string with;
};

// Edits are nested or apart; an edit inside one already made is dropped.
std::string applyEdits(std::string_view s, std::vector<Edit>& edits) {
  if (edits.empty()) return std::string(s);
  std::sort(edits.begin(), edits.end(),
            [](const Edit& a, const Edit& b) { return a.begin != b.begin ? a.begin < b.begin : a.end > b.end; });
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (const auto& e : edits) {
    if (e.begin < pos) continue;
    out += s.substr(pos, e.begin - pos);
    out += e.with;
    pos = e.end;
  }
  out += s.substr(pos);
  return out;
}

bool oneOf(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// Secrets in text that is no JSON: the password of a URL's user information and the values
// of name=value pairs under secret names (query strings, form bodies). Edits are made at
// base + the position in s. True when s ends with a secret name and "=" and no value, so
// that a quoted value which follows can be masked by the caller.
bool maskText(std::string_view s, size_t base, std::vector<Edit>& edits) {
  // URLs: scheme://user:password@host
  for (size_t at = s.find("://"); at != std::string_view::npos; at = s.find("://", at + 3)) {
    size_t b = at + 3, e = b;
    while (e < s.size() && !isSpace(s[e]) && !oneOf(s[e], "/?#\"'<>")) ++e;
    size_t userEnd = s.substr(b, e - b).rfind('@');
    if (userEnd == std::string_view::npos) {
      // Cut inside the user information ("ws://user:pa"): a port has digits only.
      size_t colon = s.substr(b, e - b).find(':');
      if (e == s.size() && b < e && s[b] != '[' && colon != std::string_view::npos &&
          s.substr(b + colon + 1, e - b - colon - 1).find_first_not_of("0123456789") != std::string_view::npos)
        edits.push_back({base + b + colon + 1, base + e, std::string(SecretMask)});
      continue;
    }
    userEnd += b;
    size_t colon = s.substr(b, userEnd - b).find(':');
    if (colon == std::string_view::npos || b + colon + 1 == userEnd) continue;
    edits.push_back({base + b + colon + 1, base + userEnd, std::string(SecretMask)});
  }
  // name=value pairs.
  bool pending = false;
  for (size_t i = s.find('='); i != std::string_view::npos && i < s.size(); i = s.find('=', i + 1)) {
    size_t nb = i;
    while (nb > 0 && !isSpace(s[nb - 1]) && !oneOf(s[nb - 1], "&?;,=\"'{}[]()<>")) --nb;
    if (nb == i || !IsSecretName(unescapeName(s.substr(nb, i - nb)))) continue;
    size_t vb = i + 1, ve = vb;
    if (ve < s.size() && (s[ve] == '"' || s[ve] == '\'')) {
      size_t close = s.find(s[ve], ve + 1);
      ve = close == std::string_view::npos ? s.size() : close + 1;
    } else {
      while (ve < s.size() && !isSpace(s[ve]) && !oneOf(s[ve], "&#;\"'")) ++ve;
    }
    pending = vb == s.size();
    if (ve > vb) edits.push_back({base + vb, base + ve, std::string(SecretMask)});
    i = ve > vb ? ve - 1 : i;
  }
  return pending;
}

// A lenient JSON scanner: it follows objects, arrays and strings as far as the text holds
// them and collects the edits that mask secret values. Text outside JSON and the content of
// JSON strings are masked as maskText does.
class Masker {
 public:
  Masker(std::string_view s, int inner) : s_(s), inner_(inner) {}

  std::string Run() {
    size_t seg = 0;  // start of the text outside JSON
    bool pending = false;
    auto outside = [&] { pending = i_ > seg && maskText(s_.substr(seg, i_ - seg), seg, edits_); };
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '{' || c == '[') {
        outside();
        value(false, 0);
        seg = i_;
      } else if (c == '"') {
        outside();
        // A member outside any object: the text may begin inside one.
        size_t b = i_;
        bool closed = str();
        size_t e = i_;
        if (pending) {
          edits_.push_back({b, e, std::string(SecretMask)});  // password="..."
          seg = i_;
          continue;
        }
        skipSpace();
        Pair none;
        if (i_ < s_.size() && s_[i_] == ':') {
          ++i_;
          member(b, e, 0, none);
        } else {
          inner(b, e, closed);
        }
        seg = i_;
      } else {
        ++i_;
      }
    }
    outside();
    return applyEdits(s_, edits_);
  }

 private:
  // What an object has seen of a {"key"/"name": ..., "value": ...} pair.
  struct Pair {
    bool secret = false;
    std::optional<std::pair<size_t, size_t>> value;
    std::optional<std::pair<size_t, size_t>> key;  // the value of a member "key"
  };

  void skipSpace() {
    while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
  }

  // The string token at i_; false when the text ends inside it.
  bool str() {
    for (++i_; i_ < s_.size(); ++i_) {
      if (s_[i_] == '\\') {
        ++i_;
      } else if (s_[i_] == '"') {
        ++i_;
        return true;
      }
    }
    i_ = s_.size();
    return false;
  }

  // The text of the string token [b, e), escapes decoded when they decode.
  std::string text(size_t b, size_t e) const {
    std::string_view tok = s_.substr(b, e - b);
    std::string_view raw = tok.substr(1, tok.size() >= 2 && tok.back() == '"' ? tok.size() - 2 : tok.size() - 1);
    if (raw.find('\\') == std::string_view::npos) return std::string(raw);
    auto n = json::Parse(tok);
    if (n.Ok() && n->type == json::Node::Type::String) return n->text;
    return std::string(raw);
  }

  // The object or array at i_, skipped without recursion.
  void skipNested() {
    int depth = 0;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '"') {
        str();
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        ++i_;
        return;
      }
      ++i_;
    }
  }

  void mask(size_t b) { edits_.push_back({b, i_, quotedMask()}); }

  void value(bool secret, int depth) {
    skipSpace();
    if (i_ >= s_.size()) return;
    size_t b = i_;
    char c = s_[i_];
    if (c == '"') {
      bool closed = str();
      if (secret)
        mask(b);
      else
        inner(b, i_, closed);
      return;
    }
    if (c == '{' || c == '[') {
      if (secret || depth >= kMaxDepth) {
        skipNested();
        mask(b);
      } else if (c == '{') {
        object(depth + 1);
      } else {
        array(depth + 1);
      }
      return;
    }
    while (i_ < s_.size() && !isSpace(s_[i_]) && std::string_view(",:{}[]\"").find(s_[i_]) == std::string_view::npos)
      ++i_;
    if (secret && i_ > b) mask(b);
  }

  void object(int depth) {
    Pair pair;
    for (++i_; i_ < s_.size();) {
      skipSpace();
      if (i_ >= s_.size()) break;
      char c = s_[i_];
      if (c == '}') {
        ++i_;
        break;
      }
      if (c == '"') {
        size_t b = i_;
        str();
        size_t e = i_;
        skipSpace();
        if (i_ < s_.size() && s_[i_] == ':') {
          ++i_;
          member(b, e, depth, pair);
        }
      } else if (c == '{' || c == '[') {
        value(false, depth);
      } else {
        ++i_;  // ',' or a stray character
      }
    }
    // Also when the text ends inside the object: the pair is complete or nothing is known.
    if (pair.secret && pair.value) edits_.push_back({pair.value->first, pair.value->second, quotedMask()});
    // A "key" that names no other member's value is a key itself.
    if (pair.key && !pair.value) edits_.push_back({pair.key->first, pair.key->second, quotedMask()});
  }

  void array(int depth) {
    for (++i_; i_ < s_.size();) {
      skipSpace();
      if (i_ >= s_.size()) break;
      char c = s_[i_];
      if (c == ']') {
        ++i_;
        break;
      }
      size_t before = i_;
      value(false, depth);
      if (i_ == before) ++i_;  // ',' or a stray character
    }
  }

  // The value of the member whose key is the string token [kb, ke); i_ after the colon.
  void member(size_t kb, size_t ke, int depth, Pair& pair) {
    std::string key = lower(text(kb, ke));
    // "key" and "name" label the "value" beside them (handshake headers, query parameters).
    bool label = key == "key" || key == "name";
    bool secret = !label && IsSecretName(key);
    skipSpace();
    size_t vb = i_;
    bool isString = i_ < s_.size() && s_[i_] == '"';
    value(secret, depth);
    if (secret) return;
    if (label && isString && IsSecretName(text(vb, i_))) pair.secret = true;
    if (key == "key" && i_ > vb) pair.key = std::make_pair(vb, i_);
    if (key == "value") pair.value = std::make_pair(vb, i_);
  }

  // The content of a string value: JSON text ("{\"password\":...}"), a URL, a form body.
  void inner(size_t b, size_t e, bool closed) {
    if (inner_ >= kMaxInner || e - b < 2) return;
    std::string_view tok = s_.substr(b, e - b);
    if (tok.find('\\') == std::string_view::npos) {
      // The text itself stands between the quotes: mask it in place.
      std::string_view body = s_.substr(b + 1, (closed ? e - 1 : e) - b - 1);
      std::string masked = Masker(body, inner_ + 1).Run();
      if (masked == body) return;
      if (masked.find('"') == std::string::npos) {
        edits_.push_back({b + 1, b + 1 + body.size(), std::move(masked)});
        return;
      }
    }
    auto decoded = decode(tok, closed);
    if (!decoded) return;
    std::string masked = Masker(*decoded, inner_ + 1).Run();
    if (masked == *decoded) return;
    std::string enc;
    json::AppendString(enc, masked);
    edits_.push_back({b, e, std::move(enc)});
  }

  // The text of a string token; one cut off by the end of the text is read as far as its
  // last whole character.
  static std::optional<std::string> decode(std::string_view tok, bool closed) {
    if (closed) {
      auto n = json::Parse(tok);
      if (n.Ok() && n->type == json::Node::Type::String) return n->text;
      return std::nullopt;
    }
    for (size_t cut = 0; cut <= 6 && cut < tok.size(); ++cut) {
      auto n = json::Parse(std::string(tok.substr(0, tok.size() - cut)) + "\"");
      if (n.Ok() && n->type == json::Node::Type::String) return n->text;
    }
    return std::nullopt;
  }

  std::string_view s_;
  int inner_;  // levels of JSON strings around s_
  size_t i_ = 0;
  std::vector<Edit> edits_;
};

}  // namespace

bool IsSecretName(std::string_view name) {
  std::string k = lower(name);
  if (k == "authorization" || k == "proxy-authorization" || k == "cookie" || k == "set-cookie") return true;
  for (std::string_view word : {"password", "token", "secret", "key"})
    if (k.find(word) != std::string::npos) return true;
  return false;
}

std::string MaskSecrets(std::string_view text) { return Masker(text, 0).Run(); }

std::string MaskURL(std::string_view url) {
  std::vector<Edit> edits;
  maskText(url, 0, edits);
  return applyEdits(url, edits);
}

HeaderMap MaskHeaders(const HeaderMap& headers) {
  HeaderMap out;
  for (const auto& [name, values] : headers) {
    auto& v = out[name];
    if (IsSecretName(name))
      v.assign(values.size(), std::string(SecretMask));
    else
      for (const auto& x : values) v.push_back(MaskSecrets(x));
  }
  return out;
}

Any MaskAny(const Any& value) {
  switch (value.kind()) {
    case Any::Kind::String: return Any(MaskSecrets(value.get<std::string>()));
    case Any::Kind::List: {
      Any::List out;
      for (const auto& x : value.get<Any::List>()) out.push_back(MaskAny(x));
      return Any(std::move(out));
    }
    case Any::Kind::Map: {
      Any::Map out;
      for (const auto& [k, x] : value.get<Any::Map>())
        out.emplace(k, IsSecretName(k) ? Any(std::string(SecretMask)) : MaskAny(x));
      return Any(std::move(out));
    }
    default: return value;
  }
}

}  // namespace core
