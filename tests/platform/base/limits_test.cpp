// BINDER_TRANSACTION_LIMIT takes a plain number of bytes within its bound; anything else is
// refused with a message that names the variable and the value, and the default stays.
#include "base/limits.h"

#include <gtest/gtest.h>

#include <string>

namespace binder_host {
namespace {

// One row of the table. Where `refused` is true the limit must still come out as `expected`, and a
// message must be written as well.
struct LimitCase {
  const char* name;
  const char* text;  // null: unset
  uint64_t expected;
  bool refused;
};

// Most rows expect the default, so `refused` is what tells a quiet fallback (unset, empty) from a
// rejected value such as "0". 1073741824 equals the bound and is accepted, while one more is
// refused. 4294967296 is 2^32, which would become 0 if cut to 32 bits, and the last row does not
// fit in 64 bits at all.
const LimitCase kCases[] = {
    {"Unset", nullptr, kDefaultTransactionLimit, false},
    {"Empty", "", kDefaultTransactionLimit, false},
    {"One", "1", 1, false},
    {"DeviceSize", "1048576", 1048576, false},
    {"TheBound", "1073741824", kMaxTransactionLimit, false},
    {"LeadingZeros", "0004096", 4096, false},
    {"Zero", "0", kDefaultTransactionLimit, true},
    {"MinusOne", "-1", kDefaultTransactionLimit, true},
    {"Plus", "+4096", kDefaultTransactionLimit, true},
    {"LeadingBlank", " 4096", kDefaultTransactionLimit, true},
    {"TrailingJunk", "4096k", kDefaultTransactionLimit, true},
    {"Junk", "lots", kDefaultTransactionLimit, true},
    {"OneOverTheBound", "1073741825", kDefaultTransactionLimit, true},
    {"FourGiB", "4294967296", kDefaultTransactionLimit, true},
    {"PastUint64", "99999999999999999999999", kDefaultTransactionLimit, true},
};

class TransactionLimitTest : public testing::TestWithParam<LimitCase> {};

TEST_P(TransactionLimitTest, ReadsAPlainNumberWithinTheBoundAndRefusesTheRest) {
  const LimitCase& c = GetParam();
  std::string refusal;
  EXPECT_EQ(transactionLimitFrom(c.text, &refusal), c.expected);
  // Returning here also keeps the null text of the unset row out of the string concatenation
  // below, which needs a real C string.
  if (!c.refused) {
    EXPECT_EQ(refusal, "");
    return;
  }
  EXPECT_NE(refusal.find(std::string("BINDER_TRANSACTION_LIMIT=") + c.text), std::string::npos)
      << refusal;
  EXPECT_NE(refusal.find(std::to_string(kMaxTransactionLimit)), std::string::npos) << refusal;
}

// The row's name becomes part of the test's name, so names must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Values, TransactionLimitTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TransactionLimitTest, ARefusalShowsControlBytesEscaped) {
  std::string refusal;
  // The leading "12" must not be taken as the limit: the newline and escape byte after it make the
  // whole text invalid.
  EXPECT_EQ(transactionLimitFrom("12\n\x1b[2J", &refusal), kDefaultTransactionLimit);
  EXPECT_NE(refusal.find("BINDER_TRANSACTION_LIMIT=12\\x0a\\x1b[2J"), std::string::npos)
      << refusal;
  EXPECT_EQ(refusal.find('\n'), std::string::npos);
  EXPECT_EQ(refusal.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace binder_host
