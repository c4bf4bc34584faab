// RefusalLog: a burst per window is logged, and the next line logged says what was left out.
#include "facedebugd/refusal_log.h"

#include <gtest/gtest.h>

namespace facedebugd {
namespace {

using std::chrono::seconds;

TEST(RefusalLogTest, ABurstPerWindowIsLoggedAndTheNextLineCountsTheRest) {
  RefusalLog log(/*burst=*/3, seconds(10));
  const RefusalLog::Clock::time_point start{seconds(1000)};
  struct Step {
    seconds at;
    bool logged;
    uint64_t left_out;  // when logged
  };
  const Step steps[] = {
      {seconds(0), true, 0}, {seconds(1), true, 0}, {seconds(2), true, 0},
      {seconds(3), false, 0}, {seconds(9), false, 0},  // past the burst: counted
      {seconds(10), true, 2},                          // a new window
      {seconds(11), true, 0}, {seconds(12), true, 0}, {seconds(13), false, 0},
      {seconds(60), true, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at.count());
    uint64_t left_out = 99;
    EXPECT_EQ(log.admit(start + step.at, &left_out), step.logged);
    if (step.logged) {
      EXPECT_EQ(left_out, step.left_out);
    }
  }
  EXPECT_EQ(RefusalLog::leftOutNote(0), "");
  EXPECT_EQ(RefusalLog::leftOutNote(1), " (1 earlier refusal not logged)");
  EXPECT_EQ(RefusalLog::leftOutNote(5), " (5 earlier refusals not logged)");
}

}  // namespace
}  // namespace facedebugd
