// SPDX-License-Identifier: Apache-2.0
// No part of a PostgreSQL password reaches an error text: URLs whose
// password holds a raw '@' or '/' (which libpq splits into host, port or
// database), percent-encoded passwords, and keyword strings, quoted or not
// parseable at all. The connect cases need no server: libpq refuses them
// before or while reaching one.
#include <gtest/gtest.h>

#include <string>

#include "core/storage/postgres/connection.h"

namespace tovrin::storage::postgres {
namespace {

TEST(RedactPassword, EveryPartOfThePasswordIsReplaced) {
  struct Case {
    const char* conninfo;
    const char* text;
    const char* expected;
  } cases[] = {
      // A raw '@': libpq takes the first one and puts the rest in the host.
      {"postgresql://user:p@ss@127.0.0.1:1/db",
       "could not translate host name \"ss@127.0.0.1\" to address",
       "could not translate host name \"***@127.0.0.1\" to address"},
      {"postgresql://user:p@ss@h/db", "bad URI \"postgresql://user:p@ss@h/db\"",
       "bad URI \"postgresql://user:***@h/db\""},
      {"postgres://u:a@b@c@h/db", "host \"b@c@h\"", "host \"***@***@h\""},
      // A raw '/': libpq sees no user information; the pieces become the
      // port and the database name.
      {"postgresql://u:pa/ss@h/db",
       "invalid integer value \"pa\" for connection option \"port\"",
       "invalid integer value \"***\" for connection option \"port\""},
      {"postgresql://u:pa/ss@h/db", "database \"ss@h/db\" does not exist",
       "database \"***@h/db\" does not exist"},
      // Encoded and decoded forms.
      {"postgresql://u:s3cr%3Et@h/db", "x s3cr>t y s3cr%3Et z", "x *** y *** z"},
      {"postgresql://h/db?password=hunter22", "x hunter22", "x ***"},
      // Short pieces are replaced where they stand alone, not inside words.
      {"postgresql://u:ad@dress@h/db", "host \"dress@h\": bad address",
       "host \"***@h\": bad address"},
      // Keyword strings, quoted, spaced, or not parseable.
      {"host=h password='a b\\'c' user=u", "pw a b'c end", "pw *** end"},
      {"host=h password = spaced", "x spaced", "x ***"},
      {"host=h port=1 password=a b",
       "missing \"=\" after \"b\" in connection info string",
       "missing \"=\" after \"***\" in connection info string"},
      {"postgresql://h/db?password=a&b",
       "missing key/value separator \"=\" in URI query parameter: \"b\"",
       "missing key/value separator \"=\" in URI query parameter: \"***\""},
      // Nothing secret: nothing replaced.
      {"postgresql://u@h/db", "user u at h", "user u at h"},
      {"postgresql://u:@h/db", "user u at h", "user u at h"},
      {"postgresql://h/db?application_name=a@b", "app a@b", "app a@b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact_password(c.text, c.conninfo), c.expected) << c.conninfo;
  }
}

TEST(RedactPassword, ConnectErrorsShowNoPieceOfAPassword) {
  struct Case {
    const char* conninfo;
    const char* leak;  // what libpq itself would have quoted
  } cases[] = {
      {"postgresql://user:p@ss@127.0.0.1:1/db", "ss@"},
      {"postgresql://u:pa/ss@127.0.0.1:1/db", "\"pa\""},
      {"host=127.0.0.1 port=1 password=a b", "\"b\""},
      {"postgresql://127.0.0.1:1/db?password=a&b", "\"b\""},
  };
  for (const Case& c : cases) {
    auto conn = PgConnection::connect(c.conninfo);
    ASSERT_FALSE(conn.ok()) << c.conninfo;
    EXPECT_EQ(conn.error().message().find(c.leak), std::string::npos)
        << conn.error().message();
    EXPECT_NE(conn.error().message().find("***"), std::string::npos)
        << conn.error().message();
  }
}

}  // namespace
}  // namespace tovrin::storage::postgres
