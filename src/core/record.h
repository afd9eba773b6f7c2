#pragma once
// Record declarations: a record lists its fields once (field name, key, member), and
// that one list drives the JSON codec, the configuration reader and "%+v" formatting.
//
//   struct Tag { std::string ID; std::string Name; };
//   CORE_RECORD(Tag, CORE_FIELD(ID, "id"), CORE_FIELD(Name, "name"));
//
// CORE_EMBED marks a record member whose fields appear at the level of the outer record.
#include <string_view>
#include <tuple>
#include <type_traits>

namespace core {

template <class R, class M>
struct FieldDecl {
  std::string_view name;  // the field's own name, as "%+v" prints it
  std::string_view key;   // its key in JSON and configuration
  M R::*member;
  bool embedded = false;
  using Type = M;
};

template <class T>
struct RecordInfo;  // specialised by CORE_RECORD

template <class T, class = void>
struct IsRecordT : std::false_type {};
template <class T>
struct IsRecordT<T, std::void_t<decltype(RecordInfo<T>::fields)>> : std::true_type {};
template <class T>
inline constexpr bool IsRecord = IsRecordT<std::remove_cvref_t<T>>::value;

constexpr std::string_view ShortTypeName(std::string_view full) {
  auto p = full.rfind("::");
  return p == std::string_view::npos ? full : full.substr(p + 2);
}

// Calls f(decl, member) for every field of r, in declaration order.
template <class R, class F>
void ForEachField(R& r, F&& f) {
  using Plain = std::remove_const_t<R>;
  std::apply([&](const auto&... d) { (f(d, r.*(d.member)), ...); }, RecordInfo<Plain>::fields);
}

}  // namespace core

#define CORE_RECORD(Type, ...)                                             \
  template <>                                                              \
  struct core::RecordInfo<Type> {                                          \
    using Self = Type;                                                     \
    static constexpr std::string_view name = ::core::ShortTypeName(#Type); \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__);           \
  }
#define CORE_FIELD(member, key) \
  ::core::FieldDecl<Self, decltype(Self::member)> { #member, key, &Self::member, false }
#define CORE_EMBED(member) \
  ::core::FieldDecl<Self, decltype(Self::member)> { #member, "", &Self::member, true }
