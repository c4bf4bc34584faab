// The tools' JSON output: escapes that keep every value on its one line and parseable, and
// base64 as RFC 4648 gives it.
#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/json_line.h"

namespace {

using facedebug_tools::base64Encode;
using facedebug_tools::JsonLine;
using facedebug_tools::jsonString;

TEST(JsonLineTest, StringsAreEscapedAndKeysKeepTheirOrder) {
  const struct {
    // A std::string because one case holds a NUL, where a C string would end. Its explicit length
    // of 9 is "nul", the NUL, "bell" and the byte 7 (3 + 1 + 4 + 1).
    std::string text;
    const char* json;
  } cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"two\nlines\r\t", R"("two\nlines\r\t")"},
      {std::string("nul\0bell\x07", 9), R"("nul\u0000bell\u0007")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // UTF-8 passes as it is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(jsonString(c.text), c.json);
  }
  EXPECT_EQ(JsonLine().str(), "{}");
  // The keys are not in alphabetical order, so a sorting writer would fail, and the raw list
  // appears without quotes.
  EXPECT_EQ(JsonLine()
                .add("name", "a\"b")
                .add("count", int64_t{-3})
                .add("live", false)
                .addNull("pid")
                .addRaw("list", "[1,2]")
                .str(),
            R"({"name":"a\"b","count":-3,"live":false,"pid":null,"list":[1,2]})");
}

TEST(JsonLineTest, Base64MatchesTheStandardsVectors) {
  // Lengths 0 to 6 cover each remainder by three twice or more: two padding signs, one, or none.
  const struct {
    const char* bytes;
    const char* base64;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
               {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string text = c.bytes;
    EXPECT_EQ(base64Encode(std::vector<uint8_t>(text.begin(), text.end())), c.base64);
  }
  // The 24 bits split into 63, 63, 59 and 61, which are "/", "/", "7" and "9". This checks bytes
  // above 127 and the standard alphabet's slash.
  EXPECT_EQ(base64Encode({0xff, 0xfe, 0xfd}), "//79");
}

}  // namespace
