// The id of each request this process sends over a link: unique in the process, so that a
// trace line of the send and the peer's line of its serve name the same transaction (the
// sender's pid and this id). A two-way request carries it as its reply_tag, which the reply
// repeats; a one-way transaction carries it there too, for the traces only.
#pragma once

#include <cstdint>

namespace binder_host {

// A new id (never 0), handed also to the send being traced on this thread, if any.
uint64_t newTransactionId() noexcept;

}  // namespace binder_host
