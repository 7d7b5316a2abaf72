// SPDX-License-Identifier: Apache-2.0
// The contract floor after migrations: the stored "contract:min_sdk" value is
// trimmed, parsed as an unsigned 32-bit level and compared with the level
// this build speaks (2), through a real SQLite store and the storage value.
#include <gtest/gtest.h>

#include <string>

#include "core/storage/contract_floor.h"
#include "core/storage/sql_common/migration.h"
#include "core/storage/storage.h"
#include "tests/cpp/storage_test_util.h"

namespace tovrin::storage {
namespace {

std::string not_a_level(const std::string& quoted) {
  return "config error: contract:min_sdk holds " + quoted +
         ", which is not a contract level;              set it to a whole "
         "number to repair the floor";
}

TEST(StorageContractFloor, StoredFloorDecidesAfterMigrations) {
  testing_util::TempDir dir;
  auto storage = Storage::open_sqlite(dir.file("q.db"), false);
  ASSERT_TRUE(storage.ok()) << storage.error().message();

  // No floor stored: the report comes back.
  auto first = storage.value()->run_migrations();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->applied.size(), migrations::core_migrations().size());

  struct Case {
    std::string stored;
    std::string error;  // "" when the floor passes
  } cases[] = {
      {" 2 ", ""},
      {"+2", ""},
      {"0", ""},
      {"\t\n2\xe3\x80\x80", ""},  // Unicode white space, U+3000 included
      {"-1", not_a_level("\"-1\"")},
      {"2.0", not_a_level("\"2.0\"")},
      {"4294967296", not_a_level("\"4294967296\"")},
      {"", not_a_level("\"\"")},
      {"+", not_a_level("\"+\"")},
      {"\xef\xbc\x92", not_a_level("\"\xef\xbc\x92\"")},  // a full-width 2
      {"say \"2\"\n", not_a_level("\"say \\\"2\\\"\\n\"")},
      {"3",
       "storage requires contract 3, but this build speaks contract 2:       "
       "   upgrade this process, or lower the floor from one that is already "
       "current"},
      {"4294967295",
       "storage requires contract 4294967295, but this build speaks contract "
       "2:          upgrade this process, or lower the floor from one that is "
       "already current"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(storage.value()->set_setting(kContractFloorKey, c.stored).ok());
    auto report = storage.value()->run_migrations();
    if (c.error.empty()) {
      EXPECT_TRUE(report.ok()) << "'" << c.stored << "': "
                               << report.error().message();
    } else {
      ASSERT_FALSE(report.ok()) << "'" << c.stored << "'";
      EXPECT_EQ(report.error().message(), c.error);
    }
  }
  // A floor failure does not undo the migrations.
  EXPECT_TRUE(storage.value()->is_migrated().value());
  EXPECT_EQ(*storage.value()->get_setting(kContractFloorKey).value(), "4294967295");
}

TEST(StorageContractFloor, QuotingEscapesLikeAQuotedString) {
  EXPECT_EQ(quote_debug("a\\b\"c\td\r\n"), "\"a\\\\b\\\"c\\td\\r\\n\"");
  EXPECT_EQ(quote_debug(std::string("x\0y", 3)), "\"x\\0y\"");
  EXPECT_EQ(quote_debug("\x01\x7f"), "\"\\u{1}\\u{7f}\"");
  EXPECT_EQ(quote_debug("caf\xc3\xa9 'q'"), "\"caf\xc3\xa9 'q'\"");
}

}  // namespace
}  // namespace tovrin::storage
