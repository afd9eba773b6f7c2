#include "platform/mask.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/json.h"

namespace platform {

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

// A lenient JSON scanner: it follows objects, arrays and strings as far as the text holds
// them and collects the edits that mask secret values.
class Masker {
 public:
  Masker(std::string_view s, int inner) : s_(s), inner_(inner) {}

  std::string Run() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '{' || c == '[') {
        value(false, 0);
      } else if (c == '"') {
        // A member outside any object: the text may begin inside one.
        size_t b = i_;
        bool closed = str();
        size_t e = i_;
        skipSpace();
        Pair none;
        if (i_ < s_.size() && s_[i_] == ':') {
          ++i_;
          member(b, e, 0, none);
        } else {
          inner(b, e, closed);
        }
      } else {
        ++i_;
      }
    }
    return apply();
  }

 private:
  // Text [begin, end) of the input is replaced by with.
  struct Edit {
    size_t begin, end;
    std::string with;
  };
  // What an object has seen of a {"key"/"name": ..., "value": ...} pair.
  struct Pair {
    bool secret = false;
    std::optional<std::pair<size_t, size_t>> value;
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
    auto n = core::json::Parse(tok);
    if (n.Ok() && n->type == core::json::Node::Type::String) return n->text;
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
    bool secret = IsSecretKey(key);
    skipSpace();
    size_t vb = i_;
    bool isString = i_ < s_.size() && s_[i_] == '"';
    value(secret, depth);
    if (secret) return;
    if ((key == "key" || key == "name") && isString && IsSecretKey(text(vb, i_))) pair.secret = true;
    if (key == "value") pair.value = std::make_pair(vb, i_);
  }

  // A string value that holds JSON text ("{\"password\":...}") is masked inside.
  void inner(size_t b, size_t e, bool closed) {
    std::string_view tok = s_.substr(b, e - b);
    if (!closed || inner_ >= kMaxInner || tok.find("\\\"") == std::string_view::npos) return;
    auto n = core::json::Parse(tok);
    if (!n.Ok() || n->type != core::json::Node::Type::String) return;
    std::string masked = Masker(n->text, inner_ + 1).Run();
    if (masked == n->text) return;
    std::string enc;
    core::json::AppendString(enc, masked);
    edits_.push_back({b, e, std::move(enc)});
  }

  // Edits are nested or apart; an edit inside one already made is dropped.
  std::string apply() {
    std::sort(edits_.begin(), edits_.end(),
              [](const Edit& a, const Edit& b) { return a.begin != b.begin ? a.begin < b.begin : a.end > b.end; });
    std::string out;
    out.reserve(s_.size());
    size_t pos = 0;
    for (const auto& e : edits_) {
      if (e.begin < pos) continue;
      out += s_.substr(pos, e.begin - pos);
      out += e.with;
      pos = e.end;
    }
    out += s_.substr(pos);
    return out;
  }

  std::string_view s_;
  int inner_;  // levels of JSON strings around s_
  size_t i_ = 0;
  std::vector<Edit> edits_;
};

}  // namespace

bool IsSecretKey(std::string_view key) {
  std::string k = lower(key);
  if (k == "authorization" || k == "proxy-authorization" || k == "cookie" || k == "set-cookie") return true;
  for (std::string_view word : {"password", "token", "secret"})
    if (k.find(word) != std::string::npos) return true;
  return false;
}

std::string MaskSecrets(std::string_view text) { return Masker(text, 0).Run(); }

}  // namespace platform
