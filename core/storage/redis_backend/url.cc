// SPDX-License-Identifier: Apache-2.0
// Parsing a Redis URL into the address the client connects to. Error texts
// describe the fault by position and kind only, so that a password written
// into a malformed URL never reaches a log.
#include "core/storage/redis_backend/url.h"

#include <charconv>

#include "core/util/percent_decode.h"

namespace tovrin::storage::redis_backend {

namespace {

// Callers pass fixed phrases, never a piece of the URL. Keep it so, since the text ends up in
// errors.
CoreError did_not_parse(std::string_view why) {
  return CoreError::plain("Redis URL did not parse: " + std::string(why));
}

// The whole text must be one decimal number within min and max: "12x", "+5" and an overflowing
// number all fail. out may have been changed even on failure (70000 as a port is stored, then
// refused), so callers must not use it then.
bool parse_int(std::string_view text, std::int64_t min, std::int64_t max,
               std::int64_t& out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end && out >= min && out <= max;
}

// "user:password" or "password-less user" before '@'. Redis 6 ACLs take a
// user; a URL with only ":password" means the default user.
void take_credentials(std::string_view userinfo, RedisAddress& out) {
  // Splitting at the first colon lets a password contain colons: "u:a:b" gives user "u" and
  // password "a:b". The split comes before decoding, so a colon in the user name must be written
  // %3A.
  const std::size_t colon = userinfo.find(':');
  const std::string_view user = userinfo.substr(0, colon);
  if (!user.empty()) out.username = percent_decoded(user);
  // A colon with nothing after it sets an empty password, which differs from no password at all.
  if (colon != std::string_view::npos) {
    out.password = percent_decoded(userinfo.substr(colon + 1));
  }
}

// Accepts 0 to 1048576, both included.
Status parse_db(std::string_view text, RedisAddress& out) {
  if (!parse_int(text, 0, 1 << 20, out.db)) {
    return did_not_parse("the database is not a non-negative integer");
  }
  return ok_status();
}

// Credentials are cut off first, because a password may itself contain "/", ":" or "?". From
// "u:p/1@h:7000/2" come the password "p/1", host "h", port 7000 and database 2.
Result<RedisAddress> parse_tcp(std::string_view rest) {
  RedisAddress out;
  // The last "@" ends the credentials, so a raw "@" in the password is kept.
  const std::size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    take_credentials(rest.substr(0, at), out);
    rest = rest.substr(at + 1);
  }
  const std::size_t slash = rest.find('/');
  std::string_view hostport = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    std::string_view db = rest.substr(slash + 1);
    if (db.find('?') != std::string_view::npos) {
      return did_not_parse("query parameters are not supported");
    }
    // A trailing slash with nothing after it leaves database 0.
    if (!db.empty()) TOVRIN_TRY(parse_db(db, out));
  } else if (hostport.find('?') != std::string_view::npos) {
    return did_not_parse("query parameters are not supported");
  }
  std::string_view port;
  // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:7000" gives host
  // "::1" and port 7000.
  if (hostport.starts_with('[')) {
    const std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) {
      return did_not_parse("unclosed '[' in the host");
    }
    out.host = std::string(hostport.substr(1, close - 1));
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) {
        return did_not_parse("unexpected text after the bracketed host");
      }
      port = after.substr(1);
      if (port.empty()) return did_not_parse("empty port");
    }
  } else {
    // An IPv6 address without brackets fails here: "fe80::1" splits into host "fe80" and port
    // ":1", which is not a number.
    const std::size_t colon = hostport.find(':');
    out.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = hostport.substr(colon + 1);
      if (port.empty()) return did_not_parse("empty port");
    }
  }
  if (out.host.empty()) return did_not_parse("no host");
  // Without a port the default of RedisAddress stays.
  if (!port.empty()) {
    std::int64_t p = 0;
    if (!parse_int(port, 1, 65535, p)) {
      return did_not_parse("the port is not a number from 1 to 65535");
    }
    out.port = static_cast<int>(p);
  }
  return out;
}

// The socket path starts at the first "/", so one inside the credentials must be written %2F.
Result<RedisAddress> parse_unix(std::string_view rest) {
  RedisAddress out;
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    return did_not_parse("no socket path");
  }
  // The search stops at the path, so an "@" in the socket's own name is not taken for the end of
  // credentials.
  const std::size_t at = rest.substr(0, slash).rfind('@');
  if (at != std::string_view::npos) {
    take_credentials(rest.substr(0, at), out);
  } else if (slash != 0) {
    return did_not_parse("unexpected text before the socket path");
  }
  std::string_view path = rest.substr(slash);
  // Cut before decoding, so a "?" belonging to the path must be written %3F.
  const std::size_t q = path.find('?');
  if (q != std::string_view::npos) {
    std::string_view query = path.substr(q + 1);
    path = path.substr(0, q);
    if (!query.starts_with("db=")) {
      return did_not_parse("the only query parameter is db");
    }
    // The rest must be a number to its end, so "db=1&x=2" is refused too.
    TOVRIN_TRY(parse_db(query.substr(3), out));
  }
  out.unix_path = percent_decoded(path);
  return out;
}

}  // namespace

std::string RedisAddress::describe() const {
  if (is_unix()) return "unix:" + unix_path;
  // The host is stored without brackets; they are put back so that the port can be told from the
  // address.
  if (host.find(':') != std::string::npos) {
    return "[" + host + "]:" + std::to_string(port);
  }
  return host + ":" + std::to_string(port);
}

std::string redacted_redis_url(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t start = scheme_end + 3;
  const std::string_view rest = url.substr(start);
  // Where each form's user information ends (see parse_tcp, parse_unix).
  std::size_t at = std::string_view::npos;
  // These cuts must stay the same as the parsers', or part of a password could remain in the
  // result.
  if (url.starts_with("unix://")) {
    at = rest.substr(0, rest.find('/')).rfind('@');
  } else {
    at = rest.rfind('@');
  }
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t colon = rest.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start + colon + 1)) + "***" +
         std::string(rest.substr(at));
}

// Schemes are matched exactly, in lower case. TLS has its own branch only to give a more helpful
// message.
Result<RedisAddress> parse_redis_url(std::string_view url) {
  constexpr std::string_view kTcp = "redis://";
  constexpr std::string_view kUnix = "unix://";
  constexpr std::string_view kTls = "rediss://";
  if (url.starts_with(kTls)) {
    return CoreError::plain(
        "Redis URL did not parse: rediss:// (TLS) is not supported by this "
        "build; use redis:// or a TLS tunnel");
  }
  if (url.starts_with(kTcp)) return parse_tcp(url.substr(kTcp.size()));
  if (url.starts_with(kUnix)) return parse_unix(url.substr(kUnix.size()));
  return did_not_parse("the scheme must be redis:// or unix://");
}

}  // namespace tovrin::storage::redis_backend
