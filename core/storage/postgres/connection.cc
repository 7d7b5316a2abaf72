// SPDX-License-Identifier: Apache-2.0
// Connecting with libpq, simple and parameterised execution, and the
// redaction of passwords from libpq's connection messages.
#include "core/storage/postgres/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/storage/postgres/bounded_reply.h"
#include "core/storage/postgres/error.h"
#include "core/storage/postgres/session_bounds.h"
#include "core/storage/postgres/statement_driver.h"
#include "core/util/percent_decode.h"

namespace tovrin::storage::postgres {

namespace {

// A text that may show the password or a part of it.
struct Secret {
  std::string text;
  // Replaced wherever it occurs; otherwise only where it stands alone,
  // between characters that are not ASCII letters or digits, as libpq
  // quotes the values it cut (a short piece must not turn "address" into
  // "addre***").
  bool anywhere = false;
};

bool is_alnum(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

void replace_all(std::string& text, const Secret& secret) {
  const std::string& s = secret.text;
  if (s.empty()) return;
  std::size_t at = text.find(s);
  while (at != std::string::npos) {
    const bool alone =
        (at == 0 || !is_alnum(text[at - 1])) &&
        (at + s.size() == text.size() || !is_alnum(text[at + s.size()]));
    if (secret.anywhere || alone) {
      text.replace(at, s.size(), "***");
      at = text.find(s, at + 3);
    } else {
      at = text.find(s, at + 1);
    }
  }
}

// Where libpq may cut a connection string into separate values; a password
// containing one of these can reach a message in pieces (a raw '@' in a
// URL's password makes its tail part of the host name).
constexpr std::string_view kCutAt = "@/:,?&=#[]'\"\\ \t\n\r\f\v";

bool is_url(std::string_view conninfo) {
  return conninfo.starts_with("postgresql://") ||
         conninfo.starts_with("postgres://");
}

// Short secrets are matched only where they stand alone.
constexpr std::size_t kShortSecret = 4;

// Adds `secret` and its decoded form for a URL and, with `pieces`, every
// part of it between the places where libpq may cut (each only where it
// stands alone).
void add_secret(std::vector<Secret>& out, std::string_view secret, bool url,
                bool pieces) {
  auto add = [&](std::string text, bool whole) {
    const bool anywhere = whole && text.size() >= kShortSecret;
    out.push_back(Secret{std::move(text), anywhere});
  };
  add(std::string(secret), true);
  if (url) add(percent_decoded(secret), true);
  if (!pieces) return;
  std::size_t from = 0;
  while (from < secret.size()) {
    std::size_t to = secret.find_first_of(kCutAt, from);
    if (to == std::string_view::npos) to = secret.size();
    if (to > from) {
      const std::string_view piece = secret.substr(from, to - from);
      add(std::string(piece), false);
      if (url) add(percent_decoded(piece), false);
    }
    from = to + 1;
  }
}

// Every text that could show the password of `conninfo` or a part of it,
// longest first.
std::vector<Secret> secrets(const std::string& conninfo) {
  std::vector<Secret> out;
  const bool url = is_url(conninfo);
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (err != nullptr) PQfreemem(err);
  if (opts != nullptr) {
    for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
      if (std::string_view(o->keyword) == "password" && o->val != nullptr) {
        add_secret(out, o->val, false, false);
      }
    }
    PQconninfoFree(opts);
  } else {
    // libpq's message about a string it cannot parse may quote any part of
    // it, and where a password's value ends is then unknown: everything
    // after "password=" counts as secret.
    constexpr std::string_view kKey = "password";
    for (std::size_t at = conninfo.find(kKey); at != std::string::npos;
         at = conninfo.find(kKey, at + 1)) {
      std::size_t eq = at + kKey.size();
      while (eq < conninfo.size() &&
             std::isspace(static_cast<unsigned char>(conninfo[eq])) != 0) {
        ++eq;
      }
      if (eq < conninfo.size() && conninfo[eq] == '=') {
        add_secret(out, std::string_view(conninfo).substr(eq + 1), url, true);
      }
    }
  }
  if (url) {
    // The user information of a URL runs to the last '@' before the query:
    // a raw '@' or '/' in the password is the password's own, whatever libpq
    // makes of it (it takes the first '@' and puts the rest in the host).
    const std::size_t start = conninfo.find("://") + 3;
    const std::size_t end =
        std::min(conninfo.find_first_of("?#", start), conninfo.size());
    const std::size_t at =
        end > start ? conninfo.rfind('@', end - 1) : std::string::npos;
    if (at != std::string::npos && at >= start) {
      const std::size_t colon = conninfo.find(':', start);
      if (colon < at) {
        const std::string_view password =
            std::string_view(conninfo).substr(colon + 1, at - colon - 1);
        add_secret(out, password, true,
                   password.find_first_of("@/") != std::string_view::npos);
      }
    }
  }
  // Longest first, so a whole password goes before its pieces; of equal
  // texts the one replaced anywhere comes first.
  std::sort(out.begin(), out.end(), [](const Secret& a, const Secret& b) {
    if (a.text.size() != b.text.size()) return a.text.size() > b.text.size();
    if (a.text != b.text) return a.text < b.text;
    return a.anywhere > b.anywhere;
  });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const Secret& a, const Secret& b) {
                          return a.text == b.text;
                        }),
            out.end());
  return out;
}

void ignore_notice(void*, const char*) {}

}  // namespace

std::string redact_password(std::string text, const std::string& conninfo) {
  for (const Secret& secret : secrets(conninfo)) replace_all(text, secret);
  return text;
}

std::uint64_t PgResult::affected() const {
  const char* n = PQcmdTuples(res_.get());
  return (n == nullptr || *n == '\0') ? 0 : std::strtoull(n, nullptr, 10);
}

Result<std::unique_ptr<PgConnection>> PgConnection::connect(
    const std::string& conninfo) {
  // connect_timeout first: a value in the connection string overrides it.
  const char* keys[] = {"connect_timeout", "dbname", nullptr};
  const char* values[] = {"10", conninfo.c_str(), nullptr};
  bool timed_out = false;
  PGconn* raw = connect_bounded(keys, values, &timed_out);
  if (raw == nullptr) {
    return CoreError::storage(
        timed_out ? "timeout expired while connecting to the server"
                  : "out of memory",
        true);
  }
  if (PQstatus(raw) != CONNECTION_OK) {
    std::string text = PQerrorMessage(raw);
    PQfinish(raw);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
      text.pop_back();
    }
    return CoreError::storage(redact_password(std::move(text), conninfo), true);
  }
  // Sends must keep to the thread's bound too (flush_bounded): a blocking
  // connection's send waits for a server that stopped reading with no end.
  if (PQsetnonblocking(raw, 1) != 0) {
    PQfinish(raw);
    return CoreError::storage("could not set the connection non-blocking",
                              true);
  }
  // "already exists, skipping" and the like would go to stderr otherwise.
  PQsetNoticeProcessor(raw, &ignore_notice, nullptr);
  return std::unique_ptr<PgConnection>(new PgConnection(raw));
}

PgConnection::~PgConnection() {
  if (conn_ != nullptr) PQfinish(conn_);
}

void PgConnection::detach_after_fork() {
  const int fd = PQsocket(conn_);
  if (fd < 0) return;
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0 && ::dup3(null_fd, fd, O_CLOEXEC) >= 0) {
    ::close(null_fd);
    return;
  }
  if (null_fd >= 0) ::close(null_fd);
  ::close(fd);
  conn_ = nullptr;
}

PGresult* PgConnection::exec_text(const std::string& sql) {
  if (PQsendQuery(conn_, sql.c_str()) == 0) return nullptr;
  return last_result(conn_);
}

Result<PgResult> PgConnection::finish(PGresult* res) {
  const ExecStatusType st =
      res == nullptr ? PGRES_FATAL_ERROR : PQresultStatus(res);
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK ||
      st == PGRES_EMPTY_QUERY) {
    return PgResult(res);
  }
  CoreError err = from_pg(res, conn_);
  PQclear(res);
  return err;
}

Status PgConnection::exec(std::string_view sql) {
  // A transaction that never sent a statement has nothing to end.
  if (!pending_begin_.empty() && (sql == "COMMIT" || sql == "ROLLBACK")) {
    pending_begin_.clear();
    return ok_status();
  }
  auto r = query(sql);
  if (!r.ok()) return std::move(r).error();
  return ok_status();
}

Status PgConnection::link_usable() const {
  if (PQpipelineStatus(conn_) == PQ_PIPELINE_OFF && alive()) {
    return ok_status();
  }
  return CoreError::storage("the connection to the server was lost",
                            StorageCause::kConnection);
}

Result<PgResult> PgConnection::query(std::string_view sql) {
  TOVRIN_TRY(link_usable());
  if (pending_begin_.empty()) {
    return finish(exec_text(std::string(sql)));
  }
  // The BEGIN not sent yet goes first, in the same simple query.
  std::string both = std::move(pending_begin_);
  pending_begin_.clear();
  both.append("; ");
  both.append(sql);
  return finish(exec_text(both));
}

Status PgConnection::keep_lock_patience(
    std::optional<std::chrono::milliseconds> patience) {
  // At least 1 ms: 0 would mean no limit.
  const std::int64_t ms =
      patience ? std::max<std::int64_t>(patience->count(), 1) : 0;
  if (ms == lock_timeout_ms_) return ok_status();
  Status set = exec(lock_timeout_sql(ms));
  if (!set.ok()) {
    mark_broken();
    return set;
  }
  lock_timeout_ms_ = ms;
  return ok_status();
}

bool PgConnection::idle_link_sound() const {
  if (broken_ || !alive()) return false;
  pollfd fd{PQsocket(conn_), POLLIN, 0};
  // Nothing to read (0) is the usual answer; a server that ends the
  // connection sends its reason and closes, which reads as data.
  return ::poll(&fd, 1, 0) == 0;
}

Result<PgResult> PgConnection::exec_params(std::string_view sql,
                                           const std::vector<PgParam>& params) {
  TOVRIN_TRY(link_usable());
  std::vector<Oid> types;
  std::vector<const char*> values;
  types.reserve(params.size());
  values.reserve(params.size());
  for (const PgParam& p : params) {
    // Text parameters travel NUL-terminated: anything after a NUL would be
    // dropped without a word.
    if (p.text) {
      TOVRIN_TRY(refuse_nul_in_text(*p.text, types.size() + 1));
    }
    types.push_back(p.type);
    values.push_back(p.text ? p.text->c_str() : nullptr);
  }
  if (PQsendQueryParams(conn_, std::string(sql).c_str(),
                        static_cast<int>(params.size()), types.data(),
                        values.data(), nullptr, nullptr, 0) == 0) {
    return finish(nullptr);
  }
  return finish(last_result(conn_));
}

}  // namespace tovrin::storage::postgres
