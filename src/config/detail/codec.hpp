#pragma once

// Typed JSON records for the two configuration files. One field table per record drives
// both its decoder and its (indented) encoder, so the two cannot drift. Error texts follow
// the serde forms users of the companion tool already see.

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/escape.hpp"
#include "platform/json_reader_text.hpp"
#include "platform/result.hpp"

namespace nolva::config::detail {

namespace json = boost::json;

/// What a decode or encode step returns: nothing, or the error text.
using Step = Result<void, std::string>;

// Settings files are the user's own, shown to the user alone: their values are shown whole.
inline std::string invalid_type(const json::value& got, std::string_view expected) {
  return platform::invalid_type(got, expected, platform::ShownText::whole);
}
inline std::string unknown_variant(std::string_view got, std::span<const std::string_view> names) {
  return platform::unknown_variant(got, names, platform::ShownText::whole);
}
using platform::missing_field;

/// Encodes and decodes one value type. Specialised below for the value types the records
/// hold, and in config.cpp for the two enumerations.
template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static Step decode(const json::value& v, std::string& out);
  static Step encode(std::string& out, const std::string& value, int indent);
};

template <>
struct Codec<std::filesystem::path> {
  static Step decode(const json::value& v, std::filesystem::path& out);
  static Step encode(std::string& out, const std::filesystem::path& value, int indent);
};

template <class T>
struct Codec<std::optional<T>> {
  static Step decode(const json::value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T inner{};
    if (auto r = Codec<T>::decode(v, inner); !r) return r;
    out = std::move(inner);
    return {};
  }
  static Step encode(std::string& out, const std::optional<T>& value, int indent) {
    if (!value) {
      out += "null";
      return {};
    }
    return Codec<T>::encode(out, *value, indent);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Step decode(const json::value& v, std::vector<T>& out) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<T> items;
    items.reserve(v.get_array().size());
    for (const auto& element : v.get_array()) {
      T item{};
      if (auto r = Codec<T>::decode(element, item); !r) return r;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
  }
  // "[]" when empty; otherwise one element per line, two blanks deeper than `indent`.
  static Step encode(std::string& out, const std::vector<T>& value, int indent) {
    if (value.empty()) {
      out += "[]";
      return {};
    }
    out += "[\n";
    for (std::size_t i = 0; i < value.size(); ++i) {
      out.append(static_cast<std::size_t>(indent + 2), ' ');
      if (auto r = Codec<T>::encode(out, value[i], indent + 2); !r) return r;
      out += i + 1 < value.size() ? ",\n" : "\n";
    }
    out.append(static_cast<std::size_t>(indent), ' ');
    out += ']';
    return {};
  }
};

/// An enumeration's JSON names in declaration order, used in both directions.
template <class E, std::size_t N>
struct EnumTable {
  std::string_view type_name;  // "enum LogLevel", for the invalid-type text
  std::array<E, N> values;
  std::array<std::string_view, N> names;

  std::string_view name_of(E e) const {
    for (std::size_t i = 0; i < N; ++i)
      if (values[i] == e) return names[i];
    return {};
  }
  Step decode(const json::value& v, E& out) const {
    if (!v.is_string()) return invalid_type(v, type_name);
    std::string_view text = v.get_string();
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == text) {
        out = values[i];
        return {};
      }
    }
    return unknown_variant(text, names);
  }
  Step encode(std::string& out, E e) const {
    platform::append_json_string(out, name_of(e));
    return {};
  }
};

/// One key of a record: its JSON name, the member it fills, and whether it must be present.
/// Optional members read absent and null as none and are written as null.
template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  bool required;
};

template <class R, class T>
constexpr Field<R, T> required(std::string_view key, T R::*member) {
  return {key, member, true};
}
template <class R, class T>
constexpr Field<R, std::optional<T>> null_if_none(std::string_view key,
                                                  std::optional<T> R::*member) {
  return {key, member, false};
}

/// Decodes an object into a record: keys in document order (unknown keys skipped), then the
/// first missing required key in declaration order. Nothing is returned half-filled.
template <class R, class... T>
Result<R, std::string> decode_record(const json::value& v, std::string_view struct_name,
                                     const std::tuple<Field<R, T>...>& fields) {
  // A record is itself constructible from a string, so errors are built in place.
  using Out = Result<R, std::string>;
  if (!v.is_object()) return Out(boost::system::in_place_error, invalid_type(v, struct_name));
  R record{};
  std::array<bool, sizeof...(T)> seen{};
  for (const auto& member : v.get_object()) {
    Step step;
    std::size_t index = 0;
    auto decode_if_named = [&](const auto& field) {
      if (step && field.key == member.key()) {
        using M = std::remove_cvref_t<decltype(record.*(field.member))>;
        seen[index] = true;
        step = Codec<M>::decode(member.value(), record.*(field.member));
      }
      ++index;
    };
    std::apply([&](const auto&... field) { (decode_if_named(field), ...); }, fields);
    if (!step) return Out(boost::system::in_place_error, step.error());
  }
  std::string_view missing;
  std::size_t index = 0;
  auto check_present = [&](const auto& field) {
    if (missing.empty() && field.required && !seen[index]) missing = field.key;
    ++index;
  };
  std::apply([&](const auto&... field) { (check_present(field), ...); }, fields);
  if (!missing.empty()) return Out(boost::system::in_place_error, missing_field(missing));
  return record;
}

/// Encodes a record as an indented object: "{", one "  \"key\": value" line per field with
/// commas between, "}". Every key is written.
template <class R, class... T>
Step encode_record(std::string& out, const R& record, const std::tuple<Field<R, T>...>& fields) {
  out += "{\n";
  Step step;
  std::size_t index = 0;
  auto encode_one = [&](const auto& field) {
    if (!step) return;
    using M = std::remove_cvref_t<decltype(record.*(field.member))>;
    out += "  ";
    platform::append_json_string(out, field.key);
    out += ": ";
    step = Codec<M>::encode(out, record.*(field.member), 2);
    out += ++index < sizeof...(T) ? ",\n" : "\n";
  };
  std::apply([&](const auto&... field) { (encode_one(field), ...); }, fields);
  if (!step) return step;
  out += '}';
  return {};
}

}  // namespace nolva::config::detail
