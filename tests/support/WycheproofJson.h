// A small JSON reader for the Wycheproof test-vector files: objects, arrays, strings (with the
// simple escapes), numbers, true, false and null. Test code only; throws std::runtime_error
// on malformed input.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kx::test {

class JsonValue {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  static JsonValue Parse(const std::string& text);
  static JsonValue ParseFile(const std::string& path);

  Kind kind() const { return kind_; }
  bool boolean() const { return boolean_; }
  double number() const { return number_; }
  const std::string& string() const { return string_; }
  const std::vector<JsonValue>& array() const { return array_; }
  bool has(const std::string& key) const { return object_.count(key) != 0; }
  // Member of an object; throws when it is missing.
  const JsonValue& operator[](const std::string& key) const;

 private:
  friend class JsonParser;
  Kind kind_ = Kind::kNull;
  bool boolean_ = false;
  double number_ = 0;
  std::string string_;
  std::vector<JsonValue> array_;
  std::map<std::string, JsonValue> object_;
};

}  // namespace kx::test
