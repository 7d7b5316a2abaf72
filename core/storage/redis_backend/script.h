// SPDX-License-Identifier: Apache-2.0
// Lua scripts run by their SHA-1 digest. A script's text is one of the
// backend's own constants; what varies reaches it only through KEYS and
// ARGV. When the server does not know the digest (a restart, SCRIPT FLUSH)
// the text is loaded and the call made once more.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "core/storage/redis_backend/client.h"

namespace tovrin::storage::redis_backend {

// Lowercase hex SHA-1 of `data`, the digest Redis names a script by.
std::string sha1_hex(std::string_view data);

class Script {
 public:
  explicit Script(std::string text)
      : text_(std::move(text)), sha_(sha1_hex(text_)) {}
  const std::string& text() const { return text_; }
  const std::string& sha() const { return sha_; }

 private:
  std::string text_;
  std::string sha_;
};

// EVALSHA, and on NOSCRIPT: SCRIPT LOAD, then EVALSHA again. A script error
// (or any error reply) is the redis error with the server's text.
Result<Reply> run_script(RedisConnection& conn, const Script& script,
                         const Argv& keys, const Argv& args);

// The EVAL command of a script by its text, for a MULTI/EXEC (where a
// NOSCRIPT could not be answered by loading the script and calling again).
Argv eval_command(const Script& script, const Argv& keys, const Argv& args);

}  // namespace tovrin::storage::redis_backend
