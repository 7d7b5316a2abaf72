// SPDX-License-Identifier: Apache-2.0
// The seam between the Redis backend and the wire, where the tests inject
// faults: every command a pooled connection is about to send is shown to
// the seam, which may let it through or fail it, either before it is sent
// or after it ran with its reply lost. A failed command breaks its
// connection, as a connection lost at that point would: the commands queued
// behind it in the same exchange are not sent, and the pool drops the
// connection when its lease ends.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tovrin::storage::redis_backend {

struct CommandFault {
  // False: the command is not sent. True: it is sent and runs, and its
  // reply is lost.
  bool answer_lost = false;
  CoreError error;
};

// Consulted with the text of each command about to be sent (see
// command_text()); nothing lets it through. Called from any thread that
// runs an operation; an empty seam is never called.
using CommandSeam =
    std::function<std::optional<CommandFault>(std::string_view command)>;

// What a seam is shown of a command: its name and, but for EVAL (whose
// second word is a whole script), its second word, which names the key or
// the script digest: "SET tovrin:job:abc", "EVALSHA 3f2a...", "EXEC".
std::string command_text(const std::vector<std::string>& argv);

}  // namespace tovrin::storage::redis_backend
