// JsonLine: one escaped JSON object per line.
#include "common/json_line.h"

#include <cstdio>

namespace facedebug_tools {

// Builds a JSON object's text by appending members to text_. Each add method writes its key
// through key(), which also places the comma, then its value, and returns the object for chaining.
// Keys and string values are quoted and escaped here.
std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Where char is signed, bytes from 0x80 up are negative; without the cast, UTF-8 text
        // would be escaped as control characters.
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

void JsonLine::key(std::string_view key) {
  if (text_.size() > 1) text_ += ',';
  text_ += jsonString(key);
  text_ += ':';
}

JsonLine& JsonLine::add(std::string_view key, std::string_view value) {
  this->key(key);
  text_ += jsonString(value);
  return *this;
}

JsonLine& JsonLine::add(std::string_view key, int64_t value) {
  this->key(key);
  text_ += std::to_string(value);
  return *this;
}

JsonLine& JsonLine::add(std::string_view key, bool value) {
  this->key(key);
  text_ += value ? "true" : "false";
  return *this;
}

JsonLine& JsonLine::addNull(std::string_view key) {
  this->key(key);
  text_ += "null";
  return *this;
}

// The value goes in verbatim, so it must already be one complete JSON value.
JsonLine& JsonLine::addRaw(std::string_view key, std::string_view json) {
  this->key(key);
  text_ += json;
  return *this;
}

}  // namespace facedebug_tools
