// RefusalBound: the call past the limit within a window is the one that cuts a process off,
// counted per process, and the table of processes stays bounded.
#include "facedebugd/refusal_bound.h"

#include <gtest/gtest.h>

namespace facedebugd {
namespace {

using std::chrono::seconds;

const RefusalBound::Clock::time_point kStart{seconds(1000)};

TEST(RefusalBoundTest, TheCallPastTheLimitWithinAWindowCutsThatProcessOffOnly) {
  RefusalBound bound(/*limit=*/3, seconds(10));
  struct Step {
    pid_t pid;
    seconds at;
    bool exceeded;
    int count;
  };
  const Step steps[] = {
      {7, seconds(0), false, 1}, {7, seconds(1), false, 2}, {8, seconds(1), false, 1},
      {7, seconds(2), false, 3}, {7, seconds(3), true, 4},   // past the limit
      {7, seconds(4), false, 1},                             // starts again from none
      {8, seconds(5), false, 2},                             // another process: its own count
      {8, seconds(11), false, 1},                            // its window ended
      {8, seconds(12), false, 2}, {8, seconds(13), false, 3}, {8, seconds(14), true, 4},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << "pid " << step.pid << " at " << step.at.count());
    int count = -1;
    EXPECT_EQ(bound.exceeded(step.pid, kStart + step.at, &count), step.exceeded);
    EXPECT_EQ(count, step.count);
  }
}

TEST(RefusalBoundTest, ManyProcessesForgetTheOldestWindowsFirst) {
  RefusalBound bound(/*limit=*/2, seconds(10), /*tracked=*/2);
  int count = 0;
  // 1 and 2 fill the table; 1's window is over when 3 comes, so 1 goes and 2 stays.
  EXPECT_FALSE(bound.exceeded(1, kStart, &count));
  EXPECT_FALSE(bound.exceeded(2, kStart + seconds(5), &count));
  EXPECT_FALSE(bound.exceeded(2, kStart + seconds(6), &count));
  EXPECT_FALSE(bound.exceeded(3, kStart + seconds(11), &count));
  EXPECT_TRUE(bound.exceeded(2, kStart + seconds(12), &count)) << "2 was kept";
  EXPECT_EQ(count, 3);
  // 3 and 4 in the table; none ended when 5 comes: the longest followed, 3, goes.
  EXPECT_FALSE(bound.exceeded(4, kStart + seconds(12), &count));
  EXPECT_FALSE(bound.exceeded(5, kStart + seconds(13), &count));
  EXPECT_FALSE(bound.exceeded(3, kStart + seconds(13), &count));
  EXPECT_EQ(count, 1) << "3 was forgotten";
}

}  // namespace
}  // namespace facedebugd
