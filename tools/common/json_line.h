// JsonLine: one JSON object written as one line, for the tools' --json output (one value per
// line, so that a script reads them with any line-oriented JSON reader).
//
// Example:
//   JsonLine line;
//   line.add("instance", name).add("running", true).add("pid", int64_t{812});
//   puts(line.str().c_str());   // {"instance":"...","running":true,"pid":812}
//
// Keys are written in the order they are added. Strings are escaped as JSON requires; bytes
// that are not valid UTF-8 are not checked here (callers give names and text they produced,
// and blobs go through base64).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace facedebug_tools {

class JsonLine {
 public:
  JsonLine& add(std::string_view key, std::string_view value);
  JsonLine& add(std::string_view key, const char* value) { return add(key, std::string_view(value)); }
  JsonLine& add(std::string_view key, int64_t value);
  JsonLine& add(std::string_view key, bool value);
  JsonLine& addNull(std::string_view key);
  // `json` must already be a JSON value.
  JsonLine& addRaw(std::string_view key, std::string_view json);

  std::string str() const { return text_ + "}"; }

 private:
  void key(std::string_view key);

  std::string text_ = "{";
};

// `text` as a JSON string literal, quotes included.
std::string jsonString(std::string_view text);

}  // namespace facedebug_tools
