#pragma once

// One field table per record drives both its writer and its reader, so the two cannot drift
// apart: the wire's envelopes, the daemon's settings and credentials, the broker's state files.
//
// Writing appends compact JSON straight to a std::string, or a whole file in a layout a person
// can read and diff (write_file). Reading works on a value tree that parse_strict built (so
// repeated keys and oversized integers are already refused) and reports the first failure as
// one serde-like line; a `Reading` says which failure comes first and how it shows the value.

#include <array>
#include <cassert>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <filesystem>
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
#include "platform/escape.hpp"
#include "platform/json_reader_text.hpp"
#include "platform/strict_json.hpp"

namespace nolva::platform::field_codec {

namespace json = boost::json;

// ---------------------------------------------------------------------------------------------
// Traits the tables specialise.

// Record<T>: `name` (as failures print it), `fields` (a tuple of Field), and for the
// alternatives of a union `tag` (the value of its tag key).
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
// Reading: the caller's choices and the first failure.

/// Which failure a record reports when several fields are wrong.
enum class FieldOrder {
  /// The fields in the table's order: the first one missing or wrong.
  table,
  /// The keys in the document's order, the first wrong value; then the first missing field in
  /// the table's order (serde's order, which users of the settings files see).
  document,
};

/// What one read is told, and what it leaves behind when it fails. Each failure stores its
/// text and returns false, so a value codec can write `return reading.invalid_type(j, "u64");`.
struct Reading {
  /// Clipped by default: most values read come from a peer and their failures are logged.
  ShownText shown = ShownText::clipped;
  FieldOrder order = FieldOrder::table;
  /// The first failure's text.
  std::string error;
  /// The key of the failing field in the outermost record that failed.
  std::string_view failed_key;

  bool fail(std::string_view text) {
    error.assign(text);
    return false;
  }
  bool invalid_type(const json::value& got, std::string_view expected) {
    return fail(platform::invalid_type(got, expected, shown));
  }
  bool invalid_value(const json::value& got, std::string_view expected) {
    return fail(platform::invalid_value(got, expected, shown));
  }
  bool missing_field(std::string_view key) { return fail(platform::missing_field(key)); }
  bool unknown_variant(std::string_view got, std::span<const std::string_view> names) {
    return fail(platform::unknown_variant(got, names, shown));
  }
};

// ---------------------------------------------------------------------------------------------
// Value codecs: write(out, v), read(json, v, reading) and size_hint(v) (what write will append,
// exact for plain ASCII, so a buffer can be reserved once). A codec whose writer can refuse a
// value has write(out, v, error) -> bool instead; only write_file takes those.

template <class T>
struct Codec;

/// Writes `v` with codec VC, through its refusing writer where it has one.
template <class VC, class T>
bool write_value(std::string& out, const T& v, std::string& error) {
  if constexpr (requires { { VC::write(out, v, error) } -> std::same_as<bool>; }) {
    return VC::write(out, v, error);
  } else {
    VC::write(out, v);
    return true;
  }
}

template <>
struct Codec<std::string> {
  static void write(std::string& out, const std::string& v) { append_json_string(out, v); }
  static bool read(const json::value& j, std::string& v, Reading& reading) {
    const json::string* s = j.if_string();
    if (!s) return reading.invalid_type(j, "a string");
    v.assign(s->data(), s->size());
    return true;
  }
  static std::size_t size_hint(const std::string& v) { return v.size() + 2; }
};

/// A string that must be UTF-8 to be written, so that the file written is one the next read
/// accepts: "string contains invalid UTF-8 characters".
struct Utf8Text {
  static bool write(std::string& out, const std::string& v, std::string& error);
  static bool read(const json::value& j, std::string& v, Reading& reading) {
    return Codec<std::string>::read(j, v, reading);
  }
};

/// A path, written as text only when it is UTF-8: "path contains invalid UTF-8 characters".
template <>
struct Codec<std::filesystem::path> {
  static bool write(std::string& out, const std::filesystem::path& v, std::string& error);
  static bool read(const json::value& j, std::filesystem::path& v, Reading& reading);
};

template <>
struct Codec<bool> {
  static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
  static bool read(const json::value& j, bool& v, Reading& reading) {
    const bool* b = j.if_bool();
    if (!b) return reading.invalid_type(j, "a boolean");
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
  static bool read(const json::value& j, I& v, Reading& reading) {
    constexpr auto kMin = std::numeric_limits<I>::min();
    constexpr auto kMax = std::numeric_limits<I>::max();
    if (const std::int64_t* i = j.if_int64()) {
      if (std::cmp_less(*i, kMin) || std::cmp_greater(*i, kMax))
        return reading.invalid_value(j, integer_name<I>());
      v = static_cast<I>(*i);
      return true;
    }
    if (const std::uint64_t* u = j.if_uint64()) {
      if (std::cmp_greater(*u, kMax)) return reading.invalid_value(j, integer_name<I>());
      v = static_cast<I>(*u);
      return true;
    }
    return reading.invalid_type(j, integer_name<I>());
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
  static bool read(const json::value& j, E& v, Reading& reading) {
    const json::string* s = j.if_string();
    if (!s) return reading.invalid_type(j, EnumTable<E>::name);
    std::string_view text(s->data(), s->size());
    const auto& names = EnumTable<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) {
        v = static_cast<E>(i);
        return true;
      }
    }
    return reading.unknown_variant(text, names);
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
  static bool write(std::string& out, const std::vector<T>& v, std::string& error) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      if (!write_value<Codec<T>>(out, v[i], error)) return false;
    }
    out += ']';
    return true;
  }
  static bool read(const json::value& j, std::vector<T>& v, Reading& reading) {
    const json::array* a = j.if_array();
    if (!a) return reading.invalid_type(j, "a sequence");
    v.clear();
    v.reserve(a->size());
    for (const json::value& element : *a) {
      if (!Codec<T>::read(element, v.emplace_back(), reading)) return false;
    }
    return true;
  }
  static std::size_t size_hint(const std::vector<T>& v) {
    std::size_t n = 2 + v.size();
    for (const T& e : v) n += Codec<T>::size_hint(e);
    return n;
  }
};

/// Raw bytes in memory, standard padded base64 in JSON.
struct Base64Bytes {
  static void write(std::string& out, const std::string& v) {
    out += '"';
    append_base64(out, v);
    out += '"';
  }
  static bool read(const json::value& j, std::string& v, Reading& reading) {
    const json::string* s = j.if_string();
    if (!s) return reading.invalid_type(j, "a string");
    auto bytes = decode_base64(std::string_view(s->data(), s->size()));
    if (!bytes) return reading.invalid_value(j, "padded standard base64");
    v = std::move(*bytes);
    return true;
  }
  static std::size_t size_hint(const std::string& v) { return base64_encoded_size(v.size()) + 2; }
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
struct IsVector : std::false_type {};
template <class E>
struct IsVector<std::vector<E>> : std::true_type {};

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

// One field's value, present in the document as `j` (null when the key is missing).
template <Presence P, class C, class M, class VC>
bool read_present_field(const json::value* j, C& record, const Field<P, C, M, VC>& f,
                        Reading& reading) {
  M& v = record.*f.member;
  if constexpr (P == Presence::Required) {
    if (!j) return reading.missing_field(f.key);
    return VC::read(*j, v, reading);
  } else if constexpr (P == Presence::EmptyIfMissing) {
    if (!j) return true;
    return VC::read(*j, v, reading);
  } else {
    if (!j || j->is_null()) {
      v.reset();
      return true;
    }
    return VC::read(*j, v.emplace(), reading);
  }
}

template <Presence P, class C, class M, class VC>
bool read_field(const json::object& object, C& record, const Field<P, C, M, VC>& f,
                Reading& reading) {
  if (read_present_field(object.if_contains(f.key), record, f, reading)) return true;
  reading.failed_key = f.key;
  return false;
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

// The keys of `object` in their order, each read by the field of that key (other keys are
// skipped); then the first field the document lacks.
template <class T>
bool read_fields_in_document_order(const json::object& object, T& record, Reading& reading) {
  constexpr std::size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
  std::array<bool, kCount> seen{};
  for (const auto& member : object) {
    bool ok = true;
    std::apply(
        [&](const auto&... f) {
          std::size_t index = 0;
          [[maybe_unused]] auto read_if_named = [&](const auto& field) {
            if (ok && field.key == member.key()) {
              seen[index] = true;
              ok = read_present_field(&member.value(), record, field, reading);
              if (!ok) reading.failed_key = field.key;
            }
            ++index;
          };
          (read_if_named(f), ...);
        },
        Record<T>::fields);
    if (!ok) return false;
  }
  return std::apply(
      [&](const auto&... f) {
        std::size_t index = 0;
        [[maybe_unused]] auto read_if_absent = [&](const auto& field) {
          return seen[index++] || read_field(object, record, field, reading);
        };
        return (read_if_absent(f) && ...);
      },
      Record<T>::fields);
}

template <class T>
bool read_fields(const json::object& object, T& record, Reading& reading) {
  if (reading.order == FieldOrder::document) {
    return read_fields_in_document_order(object, record, reading);
  }
  return std::apply(
      [&](const auto&... f) { return (read_field(object, record, f, reading) && ...); },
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
  static bool read(const json::value& j, T& v, Reading& reading) {
    const json::object* o = j.if_object();
    if (!o) return reading.invalid_type(j, Record<T>::name);
    return read_fields(*o, v, reading);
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

template <class V>
using Reader = bool (*)(const json::object&, V&, Reading&);

template <class V, std::size_t I>
bool read_alternative(const json::object& object, V& v, Reading& reading) {
  return read_fields(object, v.template emplace<I>(), reading);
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
  static bool read(const json::value& j, V& v, Reading& reading) {
    static constexpr auto kReaders = make_readers<V>(std::make_index_sequence<std::variant_size_v<V>>());
    const json::object* o = j.if_object();
    if (!o) return reading.invalid_type(j, Union<V>::name);
    const json::value* tag = o->if_contains(Union<V>::tag_key);
    if (!tag) return reading.missing_field(Union<V>::tag_key);
    const json::string* s = tag->if_string();
    if (!s) return reading.invalid_type(*tag, "variant identifier");
    std::string_view text(s->data(), s->size());
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (tags[i] == text) return kReaders[i](*o, v, reading);
    }
    return reading.unknown_variant(text, tags);
  }
  static std::size_t size_hint(const V& v) {
    return std::visit([&](const auto& alt) { return fields_size_hint(alt); }, v) +
           Union<V>::tag_key.size() + tags[v.index()].size() + 6;
  }
};

// ---------------------------------------------------------------------------------------------
// Files: the same tables, written in a layout a person can read and diff line by line.

struct FileLayout {
  bool fields_on_lines;      // each top-level field on a line of its own, indented two
  bool value_arrays_on_lines;  // a top-level array of plain values one element per line too
                               // (an array of records always is)
  std::string_view colon;    // between a key and its value
  std::string_view comma;    // between the fields of a record written on one line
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

// One field of a file's record; an absent optional is skipped or written as null.
template <Presence P, class C, class M, class VC, class WriteValue>
bool write_file_field(std::string& out, const C& record, const Field<P, C, M, VC>& f,
                      std::string_view separator, std::string_view colon, bool& first,
                      std::string& error, WriteValue&& write) {
  const M& v = record.*f.member;
  if constexpr (P == Presence::Required || P == Presence::EmptyIfMissing) {
    write_file_key(out, f.key, separator, colon, first);
    return write(v);
  } else {
    if (P == Presence::OmitIfNone && !v) return true;
    write_file_key(out, f.key, separator, colon, first);
    if (v) return write_value<VC>(out, *v, error);
    out += "null";
    return true;
  }
}

// A record on one line, in the layout's spacing.
template <class T>
bool write_record_line(std::string& out, const T& record, const FileLayout& layout,
                       std::string& error) {
  out += '{';
  bool first = true;
  auto one = [&]<Presence P, class C, class M, class VC>(const Field<P, C, M, VC>& f) {
    return write_file_field(out, record, f, layout.comma, layout.colon, first, error,
                            [&](const auto& v) { return write_value<VC>(out, v, error); });
  };
  bool ok = std::apply([&](const auto&... f) { return (one(f) && ...); }, Record<T>::fields);
  out += '}';
  return ok;
}

// An array: "[]" when empty, else one element per line, `indent` blanks deep, and the closing
// bracket two blanks less deep. A record stands on its line in the layout's spacing.
template <class E>
bool write_element_lines(std::string& out, const std::vector<E>& elements, std::size_t indent,
                         const FileLayout& layout, std::string& error) {
  if (elements.empty()) {
    out += "[]";
    return true;
  }
  out += '[';
  for (std::size_t i = 0; i < elements.size(); ++i) {
    out += i ? ",\n" : "\n";
    out.append(indent, ' ');
    bool ok;
    if constexpr (IsRecord<E>) ok = write_record_line(out, elements[i], layout, error);
    else ok = write_value<Codec<E>>(out, elements[i], error);
    if (!ok) return false;
  }
  out += '\n';
  out.append(indent - 2, ' ');
  out += ']';
  return true;
}

/// Appends a whole file to `out`: the top-level record, its arrays of records (and with
/// `value_arrays_on_lines` its other arrays) one element per line; a final newline. False,
/// with the text in `error`, when a codec refuses a value (only refusing codecs such as
/// Utf8Text do); `out` then holds a part of the file.
template <class T>
bool write_file(std::string& out, const T& file, const FileLayout& layout, std::string& error) {
  const std::size_t indent = layout.fields_on_lines ? 2 : 0;
  const std::string_view separator = layout.fields_on_lines ? ",\n  " : layout.comma;
  out += layout.fields_on_lines ? "{\n  " : "{";
  bool first = true;
  auto one = [&]<Presence P, class C, class M, class VC>(const Field<P, C, M, VC>& f) {
    return write_file_field(out, file, f, separator, layout.colon, first, error, [&](const auto& v) {
      using V = std::remove_cvref_t<decltype(v)>;
      if constexpr (IsRecordVector<V>::value) {
        return write_element_lines(out, v, indent + 2, layout, error);
      } else {
        if constexpr (IsVector<V>::value) {
          if (layout.value_arrays_on_lines) return write_element_lines(out, v, indent + 2, layout, error);
        }
        return write_value<VC>(out, v, error);
      }
    });
  };
  if (!std::apply([&](const auto&... f) { return (one(f) && ...); }, Record<T>::fields))
    return false;
  out += layout.fields_on_lines ? "\n}\n" : "}\n";
  return true;
}

// Whether writing a V through codec VC can be refused, down to the last element and field.
template <class V>
constexpr bool nothing_inside_refuses();

template <class VC, class V>
constexpr bool never_refuses() {
  if constexpr (requires(std::string& out, const V& v) { VC::write(out, v); }) {
    return nothing_inside_refuses<V>();
  } else {
    return false;
  }
}

template <class F>
struct FieldNeverRefuses;
template <Presence P, class C, class M, class VC>
struct FieldNeverRefuses<Field<P, C, M, VC>> {
  static constexpr bool value = never_refuses<VC, typename Unwrap<M>::type>();
};

template <class Fields>
struct NoFieldRefuses;
template <class... F>
struct NoFieldRefuses<std::tuple<F...>> {
  static constexpr bool value = (FieldNeverRefuses<F>::value && ...);
};

template <class V>
constexpr bool nothing_inside_refuses() {
  if constexpr (IsVector<V>::value) {
    return never_refuses<Codec<typename V::value_type>, typename V::value_type>();
  } else if constexpr (IsRecord<V>) {
    return NoFieldRefuses<std::remove_cvref_t<decltype(Record<V>::fields)>>::value;
  } else {
    return true;
  }
}

/// A whole file of a table whose codecs never refuse a value.
template <class T>
std::string write_file(const T& file, const FileLayout& layout) {
  static_assert(nothing_inside_refuses<T>(), "a codec of this table can refuse a value");
  std::string out;
  std::string error;
  [[maybe_unused]] bool written = write_file(out, file, layout, error);
  assert(written);
  return out;
}

/// A record from a text of its own (one a peer wrote), or nothing when anything is wrong.
template <class T>
std::optional<T> read_record_text(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) return std::nullopt;
  const json::object* root = parsed->if_object();
  if (!root) return std::nullopt;
  T record;
  Reading reading;
  if (!read_fields(*root, record, reading)) return std::nullopt;
  return record;
}

/// One record on one line, of a table whose codecs never refuse a value.
template <class T>
std::string write_record_line(const T& record, const FileLayout& layout) {
  static_assert(nothing_inside_refuses<T>(), "a codec of this table can refuse a value");
  std::string out;
  std::string error;
  [[maybe_unused]] bool written = write_record_line(out, record, layout, error);
  assert(written);
  return out;
}

}  // namespace nolva::platform::field_codec
