// SPDX-License-Identifier: Apache-2.0
// For process tests: a worker that freezes at a chosen point of its work.
// Armed with a piece of SQL text, the process stops itself (SIGSTOP) right
// after the first statement holding that text which one of its PostgreSQL
// sessions ran inside a transaction: the session then sits idle in that
// transaction with its locks held, as a worker stopped there by a signal,
// a paused VM or a debugger would leave it, and a test can watch what the
// other workers do meanwhile. The test continues it (SIGCONT).
//
// THREAD SAFETY: any thread may arm it; the first matching statement, on
// whatever thread, disarms it.
#pragma once

#include <string>
#include <string_view>

namespace tovrin::storage::postgres {

// Arms the stop for the first statement whose text holds `needle`; an
// empty text disarms it. Cannot fail.
void TEST_stop_in_transaction_after(std::string needle);

// Called after a statement with text `text` ran; stops the process when
// armed, `in_transaction` and the text matches. Costs one relaxed load
// when disarmed. Cannot fail.
void stop_if_armed(std::string_view text, bool in_transaction);

}  // namespace tovrin::storage::postgres
