// SPDX-License-Identifier: Apache-2.0
// The core migration list: "0001_initial" (m0001_initial.cc) and the
// twenty migrations after it, which add the topic and step tables, columns
// of later features, indexes, PostgreSQL storage tuning, the per-namespace
// unique key index, the dequeue index that ends in the id, the token of a
// topic lease and the newest id of each topic (at or above its cursors).
// Every statement succeeds again on a database that has its effect, so a
// migration that is re-run after a crash changes nothing.
#include <array>
#include <string>
#include <vector>

#include "core/storage/sql_common/m0001_initial.h"
#include "core/storage/sql_common/migration.h"
#include "core/storage/sql_common/schema.h"

namespace tovrin::storage::migrations {

namespace {

using T = ColumnType;
using Stmts = std::vector<MigrationStatement>;

Stmts m0002(bool) {
  return {
      strict("CREATE INDEX IF NOT EXISTS \"idx_jobs_created_at\" ON \"jobs\" "
             "(\"created_at\")"),
      strict("CREATE INDEX IF NOT EXISTS \"idx_dead_letter_namespace\" ON "
             "\"dead_letter\" (\"namespace\")"),
  };
}

Stmts m0003(bool) {
  return {
      strict("CREATE INDEX IF NOT EXISTS \"idx_job_errors_failed_at\" ON "
             "\"job_errors\" (\"failed_at\")"),
      strict("CREATE INDEX IF NOT EXISTS \"idx_dead_letter_ttl\" ON "
             "\"dead_letter\" (\"failed_at\") WHERE \"result_ttl_ms\" IS NOT "
             "NULL"),
      strict("CREATE INDEX IF NOT EXISTS \"idx_archived_jobs_ttl\" ON "
             "\"archived_jobs\" (\"completed_at\") WHERE \"result_ttl_ms\" IS "
             "NOT NULL"),
      strict("CREATE INDEX IF NOT EXISTS \"idx_workers_last_heartbeat\" ON "
             "\"workers\" (\"last_heartbeat\")"),
  };
}

Stmts m0004(bool is_postgres) {
  if (!is_postgres) return {};
  constexpr std::string_view kAutovacuum =
      "autovacuum_vacuum_scale_factor = 0.02, autovacuum_vacuum_threshold = "
      "1000, autovacuum_analyze_scale_factor = 0.02";
  auto fill = [](std::string_view table, int factor) {
    return strict("ALTER TABLE " + std::string(table) +
                  " SET (fillfactor = " + std::to_string(factor) + ")");
  };
  Stmts out{fill("jobs", 85), fill("workers", 70)};
  for (std::string_view table : {"jobs", "archived_jobs", "dead_letter",
                                 "task_logs", "task_metrics", "job_errors"}) {
    out.push_back(strict("ALTER TABLE " + std::string(table) + " SET (" +
                         std::string(kAutovacuum) + ")"));
  }
  return out;
}

constexpr ColumnDef kTopicMessages[] = {
    {"id", T::kText, true, {}, true},
    {"topic", T::kText, true},
    {"payload", T::kBytes, true},
    {"metadata", T::kText},
    {"notes", T::kText},
    {"created_at", T::kBigInt, true},
    {"expires_at", T::kBigInt},
};

Stmts m0005(bool pg) {
  return {
      strict(create_table_sql({"topic_messages", kTopicMessages}, pg)),
      strict("CREATE INDEX IF NOT EXISTS \"idx_topic_messages_topic_id\" ON "
             "\"topic_messages\" (\"topic\", \"id\")"),
      strict("CREATE INDEX IF NOT EXISTS \"idx_topic_messages_expires_at\" ON "
             "\"topic_messages\" (\"expires_at\")"),
      alter_add_column_sql("topic_subscriptions",
                           {"mode", T::kText, true, "'fanout'"}, pg),
      alter_add_column_sql("topic_subscriptions", {"cursor", T::kText}, pg),
  };
}

constexpr ColumnDef kTopics[] = {
    {"name", T::kText, true, {}, true},
    {"mode", T::kText, true, "'log'"},
    {"retention_ms", T::kBigInt},
    {"created_at", T::kBigInt, true},
};

Stmts m0006(bool pg) { return {strict(create_table_sql({"topics", kTopics}, pg))}; }

constexpr ColumnDef kTopicDeliveries[] = {
    {"topic", T::kText, true},
    {"subscription_name", T::kText, true},
    {"message_id", T::kText, true},
    {"acked", T::kBool, true, "FALSE"},
    {"attempts", T::kInt, true, "0"},
    {"lease_expires_at", T::kBigInt, true, "0"},
    {"delivered_at", T::kBigInt, true, "0"},
};
constexpr std::string_view kTopicDeliveriesKey[] = {"topic", "subscription_name",
                                                    "message_id"};

Stmts m0007(bool pg) {
  return {
      strict(create_table_sql(
          {"topic_deliveries", kTopicDeliveries, kTopicDeliveriesKey}, pg)),
      strict("CREATE INDEX IF NOT EXISTS \"idx_topic_deliveries_sub_lease\" ON "
             "\"topic_deliveries\" (\"topic\", \"subscription_name\", "
             "\"lease_expires_at\")"),
  };
}

Stmts m0008(bool pg) {
  return {
      alter_add_column_sql("task_logs", {"namespace", T::kText}, pg),
      alter_add_column_sql("task_metrics", {"namespace", T::kText}, pg),
      strict("CREATE INDEX IF NOT EXISTS \"idx_task_logs_namespace_logged_at\" "
             "ON \"task_logs\" (\"namespace\", \"logged_at\")"),
      strict("CREATE INDEX IF NOT EXISTS "
             "\"idx_task_metrics_namespace_recorded_at\" ON \"task_metrics\" "
             "(\"namespace\", \"recorded_at\")"),
  };
}

Stmts m0009(bool pg) {
  return {
      alter_add_column_sql("workers", {"sdk", T::kText}, pg),
      alter_add_column_sql("workers", {"sdk_version", T::kText}, pg),
  };
}

Stmts m0010(bool pg) {
  return {
      alter_add_column_sql("jobs", {"debounce_key", T::kText}, pg),
      strict("CREATE INDEX IF NOT EXISTS \"idx_jobs_debounce_key\" ON \"jobs\" "
             "(\"namespace\", \"debounce_key\") WHERE \"debounce_key\" IS NOT "
             "NULL AND \"status\" = 0"),
  };
}

Stmts m0011(bool pg) {
  // Dead letters that shedding produced carry these error prefixes; the
  // underscore is matched literally through the escape character.
  std::string where =
      pg ? "\"shed\" = FALSE AND (\"error\" LIKE 'codel:%' ESCAPE E'\\\\' OR "
           "\"error\" LIKE E'rate\\\\_limit:%' ESCAPE E'\\\\')"
         : "\"shed\" = FALSE AND (\"error\" LIKE 'codel:%' ESCAPE '\\' OR "
           "\"error\" LIKE 'rate\\_limit:%' ESCAPE '\\')";
  return {
      alter_add_column_sql("dead_letter", {"shed", T::kBool, true, "FALSE"},
                           pg),
      strict("CREATE INDEX IF NOT EXISTS \"idx_dead_letter_retry\" ON "
             "\"dead_letter\" (\"namespace\", \"failed_at\") WHERE \"shed\" = "
             "FALSE"),
      update_sql({"dead_letter", "shed", "TRUE", std::move(where)}, pg),
  };
}

Stmts m0012(bool pg) {
  return {alter_add_column_sql("workers", {"registry_fingerprint", T::kText},
                               pg)};
}

constexpr ColumnDef kJobSteps[] = {
    {"id", T::kText, true, {}, true},
    {"job_id", T::kText, true},
    {"namespace", T::kText},
    {"step_key", T::kText, true},
    {"seq", T::kInt, true},
    {"kind", T::kText, true, "'run'"},
    {"result", T::kBlob1},
    {"result_len", T::kInt, true, "0"},
    {"wake_at", T::kBigInt},
    {"created_at", T::kBigInt, true},
};

Stmts m0013(bool pg) {
  return {
      strict(create_table_sql({"job_steps", kJobSteps}, pg)),
      strict("CREATE UNIQUE INDEX IF NOT EXISTS \"idx_job_steps_job_seq\" ON "
             "\"job_steps\" (\"job_id\", \"seq\")"),
      strict("CREATE UNIQUE INDEX IF NOT EXISTS \"idx_job_steps_job_key\" ON "
             "\"job_steps\" (\"job_id\", \"step_key\")"),
      strict("CREATE INDEX IF NOT EXISTS \"idx_job_steps_job_id\" ON "
             "\"job_steps\" (\"job_id\")"),
  };
}

Stmts m0014(bool pg) {
  return {alter_add_column_sql("dead_letter", {"origin_job_id", T::kText}, pg)};
}

Stmts m0015(bool pg) {
  return {alter_add_column_sql("dead_letter", {"job_metadata", T::kText}, pg)};
}

Stmts m0016(bool pg) {
  return {alter_add_column_sql("execution_claims", {"epoch", T::kBigInt}, pg)};
}

Stmts m0017(bool pg) {
  return {
      alter_add_column_sql("jobs", {"unique_key", T::kText}, pg),
      strict("DROP INDEX IF EXISTS \"idx_jobs_unique_key\""),
      // Jobs without a namespace form a group of their own, apart from the
      // empty namespace: hence both (namespace IS NULL) and the COALESCE.
      strict("CREATE UNIQUE INDEX IF NOT EXISTS idx_jobs_unique_key ON jobs "
             "((namespace IS NULL), COALESCE(namespace, ''), unique_key) "
             "WHERE unique_key IS NOT NULL AND status IN (0, 1)"),
  };
}

Stmts m0018(bool) {
  // The dispatch order ends in the id; without it in the index every group
  // of jobs sharing a due time (one batch enqueue) is sorted on each claim.
  return {
      strict("DROP INDEX IF EXISTS \"idx_jobs_dequeue\""),
      strict("CREATE INDEX IF NOT EXISTS \"idx_jobs_dequeue\" ON \"jobs\" "
             "(\"queue\", \"status\", \"priority\" DESC, \"scheduled_at\", "
             "\"id\")"),
  };
}

Stmts m0019(bool pg) {
  // The lease that holds a delivery, so that a late ack or nack of an
  // earlier lease can be told apart and refused.
  return {alter_add_column_sql("topic_deliveries", {"lease_token", T::kText},
                               pg)};
}

constexpr ColumnDef kTopicHeads[] = {
    {"topic", T::kText, true, {}, true},
    {"last_id", T::kText, true},
};

Stmts m0020(bool pg) {
  // The newest message id each topic ever had, kept when the purge removes
  // that message: a cursor may not stand past it. Topics with messages get
  // theirs now.
  return {
      strict(create_table_sql({"topic_heads", kTopicHeads}, pg)),
      strict("INSERT INTO \"topic_heads\" (\"topic\", \"last_id\") SELECT "
             "\"topic\", MAX(\"id\") FROM \"topic_messages\" GROUP BY "
             "\"topic\" ON CONFLICT (\"topic\") DO NOTHING"),
  };
}

// The largest id text of a UUIDv7 made up to a day from now by the
// database's clock: no id of any message sorts above it, unless a clock ran
// a day ahead.
std::string id_made_by_tomorrow_sql(bool pg) {
  if (pg) {
    const std::string ms =
        "((FLOOR(EXTRACT(EPOCH FROM CLOCK_TIMESTAMP()))::BIGINT + 86400) * "
        "1000)";
    return "(LPAD(TO_HEX(" + ms + " / 65536), 8, '0') || '-' || LPAD(TO_HEX(" +
           ms + " % 65536), 4, '0') || '-ffff-ffff-ffffffffffff')";
  }
  const std::string ms =
      "((CAST(strftime('%s', 'now') AS INTEGER) + 86400) * 1000)";
  return "printf('%08x-%04x-ffff-ffff-ffffffffffff', " + ms + " / 65536, " +
         ms + " % 65536)";
}

Stmts m0021(bool pg) {
  // Before the heads, a topic's newest message could be purged with no
  // trace but the cursors, and a cursor was taken past every id. Each
  // topic's head becomes the newest of its messages and of the cursors that
  // name an id some message may have had; a cursor still past its head
  // names none and goes back to the head (no head: to NULL, as the topic
  // holds no message). Afterwards every cursor stands at most at its head.
  const std::string own_head =
      "(SELECT \"last_id\" FROM \"topic_heads\" WHERE \"topic_heads\".\"topic\" "
      "= \"topic_subscriptions\".\"topic\")";
  return {
      strict("INSERT INTO \"topic_heads\" (\"topic\", \"last_id\") SELECT "
             "\"topic\", MAX(\"id\") FROM (SELECT \"topic\", \"id\" FROM "
             "\"topic_messages\" UNION ALL SELECT \"topic\", \"cursor\" FROM "
             "\"topic_subscriptions\" WHERE \"cursor\" <= " +
             id_made_by_tomorrow_sql(pg) +
             ") AS \"known\" GROUP BY \"topic\" ON CONFLICT (\"topic\") DO "
             "UPDATE SET \"last_id\" = excluded.\"last_id\" WHERE "
             "\"topic_heads\".\"last_id\" < excluded.\"last_id\""),
      strict("UPDATE \"topic_subscriptions\" SET \"cursor\" = " + own_head +
             " WHERE \"cursor\" > COALESCE(" + own_head + ", '')"),
  };
}

}  // namespace

const MigrationList& core_migrations() {
  static const MigrationList kList = [] {
    static const FunctionMigration kAll[] = {
        {m0001_initial::kVersion, &m0001_initial::up},
        {"0002_scaling_indexes", &m0002},
        {"0003_retention_indexes", &m0003},
        {"0004_postgres_tuning", &m0004},
        {"0005_topic_messages", &m0005},
        {"0006_topics", &m0006},
        {"0007_topic_deliveries", &m0007},
        {"0008_observability_namespace", &m0008},
        {"0009_worker_sdk", &m0009},
        {"0010_debounce", &m0010},
        {"0011_dlq_shed", &m0011},
        {"0012_worker_registry_fingerprint", &m0012},
        {"0013_job_steps", &m0013},
        {"0014_dead_letter_origin", &m0014},
        {"0015_dead_letter_job_metadata", &m0015},
        {"0016_claim_epoch", &m0016},
        {"0017_unique_key_namespace", &m0017},
        {"0018_dequeue_index_id", &m0018},
        {"0019_topic_lease_token", &m0019},
        {"0020_topic_heads", &m0020},
        {"0021_topic_heads_from_cursors", &m0021},
    };
    MigrationList list;
    // The entries are static; the owning pointers must not delete them.
    for (const FunctionMigration& m : kAll) {
      list.push_back(std::shared_ptr<const Migration>(
          std::shared_ptr<const Migration>{}, &m));
    }
    return list;
  }();
  return kList;
}

}  // namespace tovrin::storage::migrations
