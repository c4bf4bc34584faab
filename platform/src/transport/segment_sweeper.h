// Drops the shared segments that links have left idle, so that a process whose large calls
// have stopped gives their memory back. One timer for the process, on the thread pool, armed
// only while some table has idle segments and only where the pool already runs (a process
// without one keeps its segments until their links close).
//
// Thread-safe; never destroyed (tables may go idle from other libraries' exit handlers).
#pragma once

#include <memory>

namespace binder_host {

class SegmentTable;

class SegmentSweeper {
 public:
  // Sweeps `table` from time to time until it says it has nothing idle left.
  static void watch(std::weak_ptr<SegmentTable> table) noexcept;
};

}  // namespace binder_host
