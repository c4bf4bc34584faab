// Status objects: what each constructor makes and what the readers report.
#include <android/binder_status.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Runs one table of constructor calls through a common set of readers, then checks the null status
// and the exact description texts on their own. Each row holds a callable instead of a finished
// status, so the object is made inside the test body and deleted there. Status and description are
// separate allocations: a description goes back through AStatus_deleteDescription, the status
// through AStatus_delete.
struct StatusCase {
  const char* name;
  std::function<AStatus*()> make;
  bool ok;
  binder_exception_t exception;
  int32_t service_specific;
  binder_status_t status;
  const char* message;
};

// gtest finds this by argument-dependent lookup when it prints a parameter, so it has to stay in
// the namespace of StatusCase. Without it a failing row would show up as a dump of the struct's
// bytes.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class StatusTest : public testing::TestWithParam<StatusCase> {};

TEST_P(StatusTest, ReadersReportWhatTheConstructorMade) {
  const StatusCase& c = GetParam();
  AStatus* s = c.make();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(AStatus_isOk(s), c.ok);
  EXPECT_EQ(AStatus_getExceptionCode(s), c.exception);
  EXPECT_EQ(AStatus_getServiceSpecificError(s), c.service_specific);
  EXPECT_EQ(AStatus_getStatus(s), c.status);
  EXPECT_STREQ(AStatus_getMessage(s), c.message);
  const char* description = AStatus_getDescription(s);
  ASSERT_NE(description, nullptr);
  if (!c.ok) {
    // An empty message is found at position 0 of any string, so this says something only about
    // rows that carry a text, such as "null blob" or "seven".
    EXPECT_NE(std::string(description).find(c.message), std::string::npos) << description;
  }
  AStatus_deleteDescription(description);
  AStatus_delete(s);
}

// Among the failing rows, a status code travels only with EX_TRANSACTION_FAILED. The other failing
// rows read STATUS_OK from AStatus_getStatus although ok is false, so that reader alone cannot
// tell success from failure.
INSTANTIATE_TEST_SUITE_P(
    Status, StatusTest,
    testing::Values(
        StatusCase{"NewOk", [] { return AStatus_newOk(); }, true, EX_NONE, 0, STATUS_OK, ""},
        StatusCase{"FromStatusOk", [] { return AStatus_fromStatus(STATUS_OK); }, true, EX_NONE, 0, STATUS_OK, ""},
        StatusCase{"FromExceptionNone", [] { return AStatus_fromExceptionCode(EX_NONE); }, true, EX_NONE, 0, STATUS_OK, ""},
        StatusCase{"FromStatusCarriesTheCode", [] { return AStatus_fromStatus(STATUS_DEAD_OBJECT); },
                   false, EX_TRANSACTION_FAILED, 0, STATUS_DEAD_OBJECT, ""},
        StatusCase{"FromExceptionTransactionFailed", [] { return AStatus_fromExceptionCode(EX_TRANSACTION_FAILED); },
                   false, EX_TRANSACTION_FAILED, 0, STATUS_FAILED_TRANSACTION, ""},
        StatusCase{"ExceptionWithMessage",
                   [] { return AStatus_fromExceptionCodeWithMessage(EX_NULL_POINTER, "null blob"); },
                   false, EX_NULL_POINTER, 0, STATUS_OK, "null blob"},
        StatusCase{"ExceptionWithNullMessage",
                   [] { return AStatus_fromExceptionCodeWithMessage(EX_SECURITY, nullptr); },
                   false, EX_SECURITY, 0, STATUS_OK, ""},
        StatusCase{"ServiceSpecific", [] { return AStatus_fromServiceSpecificError(INT32_MIN); },
                   false, EX_SERVICE_SPECIFIC, INT32_MIN, STATUS_OK, ""},
        StatusCase{"ServiceSpecificWithMessage",
                   [] { return AStatus_fromServiceSpecificErrorWithMessage(7, "seven"); },
                   false, EX_SERVICE_SPECIFIC, 7, STATUS_OK, "seven"}),
    [](const testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

// Null gives the same values as the NewOk row. Its description is still a real string that has to
// be handed back, and AStatus_delete takes null too.
TEST(Status, NullReadsAsOk) {
  EXPECT_TRUE(AStatus_isOk(nullptr));
  EXPECT_EQ(AStatus_getExceptionCode(nullptr), EX_NONE);
  EXPECT_EQ(AStatus_getServiceSpecificError(nullptr), 0);
  EXPECT_EQ(AStatus_getStatus(nullptr), STATUS_OK);
  EXPECT_STREQ(AStatus_getMessage(nullptr), "");
  const char* description = AStatus_getDescription(nullptr);
  ASSERT_NE(description, nullptr);
  AStatus_deleteDescription(description);
  AStatus_delete(nullptr);
}

// A description names each code and gives its number.
TEST(Status, DescriptionNamesTheCodes) {
  struct Case {
    std::function<AStatus*()> make;
    const char* description;
  };
  // These texts are compared whole, so any change of wording or punctuation shows. A code without
  // a name, such as -12345, falls back to "unknown status" with its number.
  const Case cases[] = {
      {[] { return AStatus_newOk(); }, "OK"},
      {[] { return AStatus_fromStatus(STATUS_UNKNOWN_TRANSACTION); },
       "EX_TRANSACTION_FAILED (-129): STATUS_UNKNOWN_TRANSACTION (-74)"},
      {[] { return AStatus_fromStatus(STATUS_UNEXPECTED_NULL); },
       "EX_TRANSACTION_FAILED (-129): STATUS_UNEXPECTED_NULL (-2147483640)"},
      {[] { return AStatus_fromStatus(-12345); },
       "EX_TRANSACTION_FAILED (-129): unknown status (-12345)"},
      {[] { return AStatus_fromServiceSpecificErrorWithMessage(7, "seven"); },
       "EX_SERVICE_SPECIFIC (-8): service-specific error 7: 'seven'"},
      {[] { return AStatus_fromExceptionCodeWithMessage(EX_NULL_POINTER, "null blob"); },
       "EX_NULL_POINTER (-4): 'null blob'"},
      {[] { return AStatus_fromExceptionCode(EX_SECURITY); }, "EX_SECURITY (-1)"},
  };
  for (const Case& c : cases) {
    AStatus* status = c.make();
    ASSERT_NE(status, nullptr);
    const char* description = AStatus_getDescription(status);
    ASSERT_NE(description, nullptr);
    EXPECT_STREQ(description, c.description);
    AStatus_deleteDescription(description);
    AStatus_delete(status);
  }
}

}  // namespace
