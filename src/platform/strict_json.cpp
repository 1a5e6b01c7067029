#include "platform/strict_json.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include "platform/json_reader_text.hpp"

namespace nolva::platform {
namespace {

namespace json = boost::json;

// Objects with few keys are checked by a linear scan; larger ones get a hash set so that a
// hostile object with many keys costs linear time, not quadratic.
constexpr std::size_t kLinearKeyLimit = 16;
constexpr std::size_t kMaxDepth = 128;

struct KeyFrame {
  std::vector<std::string> keys;
  std::unordered_set<std::string> index;

  void clear() {
    keys.clear();
    index.clear();
  }

  // Returns false when `key` was already seen in this object.
  bool insert(std::string_view key) {
    if (!index.empty()) return index.emplace(key).second;
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return false;
    keys.emplace_back(key);
    if (keys.size() > kLinearKeyLimit) index.insert(keys.begin(), keys.end());
    return true;
  }
};

class StrictHandler {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  explicit StrictHandler(json::storage_ptr sp) : stack_(std::move(sp)) {}

  json::value_stack& stack() { return stack_; }
  const std::string& failure() const { return failure_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    if (depth_ == frames_.size()) frames_.emplace_back();
    frames_[depth_++].clear();
    return true;
  }
  bool on_object_end(std::size_t n, json::error_code&) {
    --depth_;
    stack_.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    stack_.push_array(n);
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    key_.append(s.data(), s.size());
    stack_.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    key_.append(s.data(), s.size());
    if (!frames_[depth_ - 1].insert(key_)) return fail(ec, duplicate_field(key_));
    key_.clear();
    stack_.push_key(s);
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    stack_.push_string(s);
    return true;
  }

  bool on_number_part(json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    number_.clear();
    stack_.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    number_.clear();
    stack_.push_uint64(u);
    return true;
  }
  bool on_double(double d, json::string_view s, json::error_code& ec) {
    number_.append(s.data(), s.size());
    // Boost reports an integer literal too large for 64 bits as a double; it is not one.
    bool integer_literal = number_.find_first_of(".eE") == std::string::npos;
    if (integer_literal) return fail(ec, number_out_of_range(number_));
    number_.clear();
    stack_.push_double(d);
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    stack_.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    stack_.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  bool fail(json::error_code& ec, std::string message) {
    failure_ = std::move(message);
    ec = json::error::exception;
    return false;
  }

  json::value_stack stack_;
  std::vector<KeyFrame> frames_;
  std::size_t depth_ = 0;
  std::string key_;
  std::string number_;
  std::string failure_;
};

}  // namespace

Result<json::value, JsonError> parse_strict(std::string_view text, json::storage_ptr storage) {
  json::parse_options options;
  options.max_depth = kMaxDepth;
  json::basic_parser<StrictHandler> parser(options, storage);
  parser.handler().stack().reset(std::move(storage));

  json::error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    const std::string& own = parser.handler().failure();
    std::string what = own.empty() ? ec.message() : own;
    return JsonError{what + at_position(text, used)};
  }
  if (used != text.size()) {
    return JsonError{"trailing characters" + at_position(text, used)};
  }
  return parser.handler().stack().release();
}

}  // namespace nolva::platform
