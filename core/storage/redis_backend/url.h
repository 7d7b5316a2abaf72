// SPDX-License-Identifier: Apache-2.0
// The Redis server address a queue URL names, and its parser. Accepted:
//   redis://[user[:password]@]host[:port][/db]   (host may be [IPv6])
//   unix://[user[:password]@]/path/to/socket[?db=N]
// User, password and socket path are percent-decoded. rediss:// (TLS) is
// refused: the client library of this build speaks plain TCP only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tovrin::storage::redis_backend {

struct RedisAddress {
  std::string host;       // TCP host (IPv6 without brackets); empty for unix
  int port = 6379;
  std::string unix_path;  // set for unix:// URLs
  std::int64_t db = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;

  bool is_unix() const { return !unix_path.empty(); }
  // "host:port" or "unix:/path": for error texts; never the credentials.
  std::string describe() const;
};

// The address `url` names. Failure: the plain error "Redis URL did not
// parse: <what is wrong>" (or the TLS refusal); no part of the URL's
// credentials appears in the text.
Result<RedisAddress> parse_redis_url(std::string_view url);

// `url` with the password of its user information replaced by "***", cut
// where parse_redis_url cuts it; unchanged when it holds none. For texts
// shown to people (a queue's repr). Cannot fail.
std::string redacted_redis_url(std::string_view url);

}  // namespace tovrin::storage::redis_backend
