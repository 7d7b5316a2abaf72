// SPDX-License-Identifier: Apache-2.0
// Text with a NUL byte on a real PostgreSQL server (skipped without
// TOVRIN_TEST_PG_URL). PostgreSQL text cannot hold NUL, and libpq's text
// parameters end at the first one, so such text is refused whole, with
// nothing written, on both execution paths; bytea keeps every byte.
#include <gtest/gtest.h>

#include <string>

#include "core/storage/postgres/statement_driver.h"
#include "core/storage/storage.h"
#include "tests/cpp/storage_test_util.h"

namespace tovrin::storage {
namespace {

using namespace std::string_literals;
using testing_util::pg_url;

bool names_the_nul(const CoreError& e) {
  return e.message().find("contains a NUL byte") != std::string::npos;
}

TEST(PostgresTextNul, SettingsRefuseNulInKeyOrValueAndKeepTheStoredOne) {
  TOVRIN_REQUIRE_PG();
  testing_util::PgSchema schema;
  auto opened = Storage::open_postgres(pg_url(), 2, schema.name(), true);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  const Backend& db = *opened.value();
  ASSERT_TRUE(db.set_setting("mode", "a").ok());

  struct Case {
    std::string key, value;
  } cases[] = {{"mode\0x"s, "b"}, {"mode", "b\0tail"s}, {"\0"s, "c"}};
  for (const Case& c : cases) {
    Status s = db.set_setting(c.key, c.value);
    ASSERT_FALSE(s.ok()) << c.key;
    EXPECT_TRUE(names_the_nul(s.error())) << s.error().message();
    EXPECT_FALSE(s.error().retryable());
    auto got = db.get_setting(c.key);
    if (c.key == "mode") {
      EXPECT_EQ(got.value(), std::optional<std::string>("a"));
    } else {
      ASSERT_FALSE(got.ok());  // a lookup by such a key is refused as well
      EXPECT_TRUE(names_the_nul(got.error())) << got.error().message();
    }
  }
  testing_util::PgDirect direct(schema.name());
  EXPECT_EQ(direct.rows("SELECT COUNT(*) FROM dashboard_settings")[0][0], "1");
}

TEST(PostgresTextNul, BinaryParametersRefuseTextAndTextArraysButKeepBytea) {
  TOVRIN_REQUIRE_PG();
  PGconn* conn = PQconnectdb(pg_url());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);

  auto select = [](sql::SqlValue v) {
    sql::Statement st(sql::Dialect::kPostgres);
    st.append("SELECT ");
    st.value(sql::SqlValue::text("first"));
    st.append(", ");
    st.value(std::move(v));
    return st;
  };
  const sql::SqlValue refused[] = {
      sql::SqlValue::text("a\0b"s),
      sql::SqlValue::text_array({"ok", "\0"s}),
  };
  for (const sql::SqlValue& v : refused) {
    auto rows = postgres::query_pg(conn, select(v));
    ASSERT_FALSE(rows.ok());
    EXPECT_TRUE(names_the_nul(rows.error())) << rows.error().message();
    EXPECT_NE(rows.error().message().find("$2"), std::string::npos)
        << rows.error().message();
  }
  auto bytes = postgres::query_pg(conn, select(sql::SqlValue::bytes({'a', 0, 'b'})));
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  EXPECT_EQ((*bytes)[0].at(1).as_bytes(), (Bytes{'a', 0, 'b'}));
  PQfinish(conn);
}

}  // namespace
}  // namespace tovrin::storage
