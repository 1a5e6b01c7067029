#pragma once

// The machinery under the field tables of schema.hpp, and of the broker's state files: one
// table per record drives both its writer and its reader, so the two cannot drift apart.
//
// Writing appends compact JSON straight to a std::string (files: in a line layout). Reading works on a value tree that
// parse_strict built (so repeated keys and oversized integers are already refused) and
// reports the first failure as one serde-like line.

#include <array>
#include <cassert>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/base64.hpp"
#include "protocol/codec_errors.hpp"
#include "protocol/protocol.hpp"

namespace nolva::protocol::detail {

namespace json = boost::json;

// ---------------------------------------------------------------------------------------------
// Traits the tables specialise.

// Record<T>: `name` (as failures print it), `fields` (a tuple of Field), and for message
// bodies and route targets `tag` (the value of their tag key).
template <class T>
struct Record;

// EnumTable<E>: `name` and `names`, the JSON spellings indexed by the enumerator's value.
template <class E>
struct EnumTable;

// Union<V>: a std::variant written as one object whose `tag_key` names the alternative.
template <class V>
struct Union;

template <class T>
concept IsRecord = requires { Record<T>::fields; };
template <class T>
concept IsEnum = requires { EnumTable<T>::names; };
template <class T>
concept IsUnion = requires { Union<T>::tag_key; };

// ---------------------------------------------------------------------------------------------
// Value codecs: write(out, v), read(json, v, error) and size_hint(v) (what write will append,
// exact for plain ASCII, so a buffer can be reserved once).

template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static void write(std::string& out, const std::string& v) { append_json_string(out, v); }
  static bool read(const json::value& j, std::string& v, std::string& error) {
    const json::string* s = j.if_string();
    if (!s) return invalid_type(j, "a string", error);
    v.assign(s->data(), s->size());
    return true;
  }
  static std::size_t size_hint(const std::string& v) { return v.size() + 2; }
};

template <>
struct Codec<bool> {
  static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
  static bool read(const json::value& j, bool& v, std::string& error) {
    const bool* b = j.if_bool();
    if (!b) return invalid_type(j, "a boolean", error);
    v = *b;
    return true;
  }
  static std::size_t size_hint(bool) { return 5; }
};

template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else static_assert(sizeof(I) == 0, "no wire name for this integer type");
}

template <class I>
  requires std::integral<I> && (!std::same_as<I, bool>)
struct Codec<I> {
  static void write(std::string& out, I v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<std::size_t>(end - buf));
  }
  // Only JSON integers within the type's range; 1.0 and 1e2 are numbers but not integers.
  static bool read(const json::value& j, I& v, std::string& error) {
    constexpr auto kMin = std::numeric_limits<I>::min();
    constexpr auto kMax = std::numeric_limits<I>::max();
    if (const std::int64_t* i = j.if_int64()) {
      if (std::cmp_less(*i, kMin) || std::cmp_greater(*i, kMax))
        return invalid_value(j, integer_name<I>(), error);
      v = static_cast<I>(*i);
      return true;
    }
    if (const std::uint64_t* u = j.if_uint64()) {
      if (std::cmp_greater(*u, kMax)) return invalid_value(j, integer_name<I>(), error);
      v = static_cast<I>(*u);
      return true;
    }
    return invalid_type(j, integer_name<I>(), error);
  }
  static std::size_t size_hint(I) { return 20; }
};

template <class E>
  requires IsEnum<E>
struct Codec<E> {
  static void write(std::string& out, E v) {
    assert(static_cast<std::size_t>(v) < EnumTable<E>::names.size());
    out += '"';
    out += EnumTable<E>::names[static_cast<std::size_t>(v)];
    out += '"';
  }
  static bool read(const json::value& j, E& v, std::string& error) {
    const json::string* s = j.if_string();
    if (!s) return invalid_type(j, EnumTable<E>::name, error);
    std::string_view text(s->data(), s->size());
    const auto& names = EnumTable<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) {
        v = static_cast<E>(i);
        return true;
      }
    }
    return unknown_variant(text, names, error);
  }
  static std::size_t size_hint(E v) {
    return EnumTable<E>::names[static_cast<std::size_t>(v)].size() + 2;
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static void write(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      Codec<T>::write(out, v[i]);
    }
    out += ']';
  }
  static bool read(const json::value& j, std::vector<T>& v, std::string& error) {
    const json::array* a = j.if_array();
    if (!a) return invalid_type(j, "a sequence", error);
    v.clear();
    v.reserve(a->size());
    for (const json::value& element : *a) {
      if (!Codec<T>::read(element, v.emplace_back(), error)) return false;
    }
    return true;
  }
  static std::size_t size_hint(const std::vector<T>& v) {
    std::size_t n = 2 + v.size();
    for (const T& e : v) n += Codec<T>::size_hint(e);
    return n;
  }
};

// Raw bytes in memory, standard padded base64 on the wire.
struct Base64Bytes {
  static void write(std::string& out, const std::string& v) {
    out += '"';
    platform::append_base64(out, v);
    out += '"';
  }
  static bool read(const json::value& j, std::string& v, std::string& error) {
    const json::string* s = j.if_string();
    if (!s) return invalid_type(j, "a string", error);
    auto bytes = platform::decode_base64(std::string_view(s->data(), s->size()));
    if (!bytes) return invalid_value(j, "padded standard base64", error);
    v = std::move(*bytes);
    return true;
  }
  static std::size_t size_hint(const std::string& v) {
    return platform::base64_encoded_size(v.size()) + 2;
  }
};

// ---------------------------------------------------------------------------------------------
// Fields and their presence rules.

enum class Presence {
  Required,          // always written; must be present and not null
  OmitIfNone,        // written only when present; missing or null reads as absent
  NullIfNone,        // always written, null when absent; missing or null reads as absent
  EmptyIfMissing,    // always written; a missing key reads as the empty value
};

template <class M>
struct Unwrap {
  using type = M;
};
template <class M>
struct Unwrap<std::optional<M>> {
  using type = M;
};

template <Presence P, class C, class M, class ValueCodec>
struct Field {
  std::string_view key;
  M C::*member;
};

template <class ValueCodec, Presence P, class C, class M>
constexpr auto make_field(std::string_view key, M C::*member) {
  using Inner = typename Unwrap<M>::type;
  using Chosen = std::conditional_t<std::is_void_v<ValueCodec>, Codec<Inner>, ValueCodec>;
  return Field<P, C, M, Chosen>{key, member};
}

template <class ValueCodec = void, class C, class M>
constexpr auto required(std::string_view key, M C::*member) {
  return make_field<ValueCodec, Presence::Required>(key, member);
}
template <class ValueCodec = void, class C, class M>
constexpr auto omit_if_none(std::string_view key, std::optional<M> C::*member) {
  return make_field<ValueCodec, Presence::OmitIfNone>(key, member);
}
template <class ValueCodec = void, class C, class M>
constexpr auto null_if_none(std::string_view key, std::optional<M> C::*member) {
  return make_field<ValueCodec, Presence::NullIfNone>(key, member);
}
template <class ValueCodec = void, class C, class M>
constexpr auto empty_if_missing(std::string_view key, M C::*member) {
  return make_field<ValueCodec, Presence::EmptyIfMissing>(key, member);
}

inline void write_key(std::string& out, std::string_view key, bool& first) {
  if (!first) out += ',';
  first = false;
  out += '"';
  out += key;
  out += "\":";
}

template <Presence P, class C, class M, class VC>
void write_field(std::string& out, const C& record, const Field<P, C, M, VC>& f, bool& first) {
  const M& v = record.*f.member;
  if constexpr (P == Presence::Required || P == Presence::EmptyIfMissing) {
    write_key(out, f.key, first);
    VC::write(out, v);
  } else if constexpr (P == Presence::OmitIfNone) {
    if (!v) return;
    write_key(out, f.key, first);
    VC::write(out, *v);
  } else {
    write_key(out, f.key, first);
    if (v) VC::write(out, *v);
    else out += "null";
  }
}

template <Presence P, class C, class M, class VC>
bool read_field(const json::object& object, C& record, const Field<P, C, M, VC>& f,
                std::string& error) {
  M& v = record.*f.member;
  const json::value* j = object.if_contains(f.key);
  if constexpr (P == Presence::Required) {
    if (!j) return missing_field(f.key, error);
    return VC::read(*j, v, error);
  } else if constexpr (P == Presence::EmptyIfMissing) {
    if (!j) return true;
    return VC::read(*j, v, error);
  } else {
    if (!j || j->is_null()) {
      v.reset();
      return true;
    }
    return VC::read(*j, v.emplace(), error);
  }
}

template <Presence P, class C, class M, class VC>
std::size_t field_size_hint(const C& record, const Field<P, C, M, VC>& f) {
  const M& v = record.*f.member;
  std::size_t key = f.key.size() + 4;
  if constexpr (P == Presence::Required || P == Presence::EmptyIfMissing) {
    return key + VC::size_hint(v);
  } else {
    return v ? key + VC::size_hint(*v) : key + 4;
  }
}

// ---------------------------------------------------------------------------------------------
// Records: the fields of Record<T>::fields in order.

template <class T>
void write_fields(std::string& out, const T& record, bool first) {
  std::apply([&](const auto&... f) { (write_field(out, record, f, first), ...); },
             Record<T>::fields);
}

template <class T>
bool read_fields(const json::object& object, T& record, std::string& error) {
  return std::apply([&](const auto&... f) { return (read_field(object, record, f, error) && ...); },
                    Record<T>::fields);
}

template <class T>
std::size_t fields_size_hint(const T& record) {
  return std::apply([&](const auto&... f) { return (std::size_t{2} + ... + field_size_hint(record, f)); },
                    Record<T>::fields);
}

template <class T>
  requires IsRecord<T>
struct Codec<T> {
  static void write(std::string& out, const T& v) {
    out += '{';
    write_fields(out, v, true);
    out += '}';
  }
  static bool read(const json::value& j, T& v, std::string& error) {
    const json::object* o = j.if_object();
    if (!o) return invalid_type(j, Record<T>::name, error);
    return read_fields(*o, v, error);
  }
  static std::size_t size_hint(const T& v) { return fields_size_hint(v); }
};

// ---------------------------------------------------------------------------------------------
// Tagged unions: the tag key first, then the alternative's fields; on input the tag may stand
// anywhere in the object.

template <class V>
struct UnionTags;
template <class... Alts>
struct UnionTags<std::variant<Alts...>> {
  static constexpr std::array<std::string_view, sizeof...(Alts)> tags = {Record<Alts>::tag...};
};

// Who sends each alternative of a union of message bodies, in the union's order.
template <class V>
struct UnionDirections;
template <class... Alts>
struct UnionDirections<std::variant<Alts...>> {
  static constexpr std::array<Direction, sizeof...(Alts)> directions = {Alts::direction...};
};

template <class V>
using Reader = bool (*)(const json::object&, V&, std::string&);

template <class V, std::size_t I>
bool read_alternative(const json::object& object, V& v, std::string& error) {
  return read_fields(object, v.template emplace<I>(), error);
}

template <class V, std::size_t... I>
constexpr auto make_readers(std::index_sequence<I...>) {
  return std::array<Reader<V>, sizeof...(I)>{&read_alternative<V, I>...};
}

template <class V>
  requires IsUnion<V>
struct Codec<V> {
  static constexpr auto& tags = UnionTags<V>::tags;

  static void write(std::string& out, const V& v) {
    out += "{\"";
    out += Union<V>::tag_key;
    out += "\":\"";
    out += tags[v.index()];
    out += '"';
    std::visit([&](const auto& alt) { write_fields(out, alt, false); }, v);
    out += '}';
  }
  static bool read(const json::value& j, V& v, std::string& error) {
    static constexpr auto kReaders = make_readers<V>(std::make_index_sequence<std::variant_size_v<V>>());
    const json::object* o = j.if_object();
    if (!o) return invalid_type(j, Union<V>::name, error);
    const json::value* tag = o->if_contains(Union<V>::tag_key);
    if (!tag) return missing_field(Union<V>::tag_key, error);
    const json::string* s = tag->if_string();
    if (!s) return invalid_type(*tag, "variant identifier", error);
    std::string_view text(s->data(), s->size());
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (tags[i] == text) return kReaders[i](*o, v, error);
    }
    return unknown_variant(text, tags, error);
  }
  static std::size_t size_hint(const V& v) {
    return std::visit([&](const auto& alt) { return fields_size_hint(alt); }, v) +
           Union<V>::tag_key.size() + tags[v.index()].size() + 6;
  }
};

// ---------------------------------------------------------------------------------------------
// Files: the same tables, written in a layout a person can read and diff line by line, and
// read naming the key that failed, so that each file's reader words its own errors.

struct FileLayout {
  bool fields_on_lines;    // each top-level field on a line of its own, indented two
  std::string_view colon;  // between a key and its value
  std::string_view comma;  // between the fields of a record written on one line
};

template <class M>
struct IsRecordVector : std::false_type {};
template <class R>
  requires IsRecord<R>
struct IsRecordVector<std::vector<R>> : std::true_type {};

inline void write_file_key(std::string& out, std::string_view key, std::string_view separator,
                           std::string_view colon, bool& first) {
  if (!first) out += separator;
  first = false;
  out += '"';
  out += key;
  out += '"';
  out += colon;
}

// A record on one line, in the layout's spacing.
template <class T>
void write_record_line(std::string& out, const T& record, const FileLayout& layout) {
  out += '{';
  bool first = true;
  auto one = [&]<Presence P, class C, class M, class VC>(const Field<P, C, M, VC>& f) {
    const M& v = record.*f.member;
    if constexpr (P == Presence::Required || P == Presence::EmptyIfMissing) {
      write_file_key(out, f.key, layout.comma, layout.colon, first);
      VC::write(out, v);
    } else {
      if (P == Presence::OmitIfNone && !v) return;
      write_file_key(out, f.key, layout.comma, layout.colon, first);
      if (v) VC::write(out, *v);
      else out += "null";
    }
  };
  std::apply([&](const auto&... f) { (one(f), ...); }, Record<T>::fields);
  out += '}';
}

// An array of records: "[]" when empty, else one record per line, `indent` blanks deep, and
// the closing bracket two blanks less deep.
template <class R>
void write_record_lines(std::string& out, const std::vector<R>& records, std::size_t indent,
                        const FileLayout& layout) {
  if (records.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < records.size(); ++i) {
    out += i ? ",\n" : "\n";
    out.append(indent, ' ');
    write_record_line(out, records[i], layout);
  }
  out += '\n';
  out.append(indent - 2, ' ');
  out += ']';
}

// A whole file: the top-level record, where each array of records is written one element per
// line; a final newline.
template <class T>
std::string write_file(const T& file, const FileLayout& layout) {
  const std::size_t indent = layout.fields_on_lines ? 2 : 0;
  const std::string separator = layout.fields_on_lines ? ",\n  " : std::string(layout.comma);
  std::string out = layout.fields_on_lines ? "{\n  " : "{";
  bool first = true;
  auto one = [&]<Presence P, class C, class M, class VC>(const Field<P, C, M, VC>& f) {
    static_assert(P == Presence::Required || P == Presence::EmptyIfMissing,
                  "a file's top-level fields are always written");
    write_file_key(out, f.key, separator, layout.colon, first);
    if constexpr (IsRecordVector<M>::value) write_record_lines(out, file.*f.member, indent + 2, layout);
    else VC::write(out, file.*f.member);
  };
  std::apply([&](const auto&... f) { (one(f), ...); }, Record<T>::fields);
  out += layout.fields_on_lines ? "\n}\n" : "}\n";
  return out;
}

// read_fields, also naming the key of the field that failed.
template <class T>
bool read_fields_naming(const json::object& object, T& record, std::string& error,
                        std::string_view& failed_key) {
  return std::apply(
      [&](const auto&... f) {
        return ((read_field(object, record, f, error) || (failed_key = f.key, false)) && ...);
      },
      Record<T>::fields);
}

}  // namespace nolva::protocol::detail
