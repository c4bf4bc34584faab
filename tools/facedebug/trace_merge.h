// `facedebug trace merge`: joins the Trace Event files that BINDER_TRACE=NAME.json wrote (one
// per process, or one that several processes shared) into one strict JSON trace, and adds a
// flow arrow from each send to the serve it caused, across processes.
//
// A send and its serve name the same transaction id ("txn":"PID:N": the sender's pid and its
// number for the transaction, carried by the frame), which the flow takes as its own id.
// Events without one (a call that failed before it was sent) are kept, without a flow.
//
// Input is read line by line as BINDER_TRACE writes it: one event object per line. Lines that
// are not such an object are counted and skipped, never trusted.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace facedebug_cli {

struct TraceMergeResult {
  size_t events = 0;          // transaction events read
  size_t skipped_lines = 0;   // lines that were not an event
  size_t two_way_sends = 0;
  size_t paired = 0;          // flows written (two-way and one-way)
  size_t two_way_paired = 0;
};

// Merges `inputs` into the file `output` ("-" for standard output). Empty on success, else
// what failed (a file that cannot be read or written).
std::string mergeTraceFiles(const std::vector<std::string>& inputs, const std::string& output,
                            TraceMergeResult* result);

}  // namespace facedebug_cli
