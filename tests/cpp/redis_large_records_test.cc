// SPDX-License-Identifier: Apache-2.0
// Large records on Redis, written and read in bounded steps: a dead letter
// made from a large job (its payload's text copied inside the server),
// listed without its payload, and retried into a new job the same way; a
// large new job written by a keyed enqueue. The payloads read back byte
// for byte at every piece edge, every document is in the writer's form,
// and no building key is left behind.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/storage/redis_backend/backend.h"
#include "core/storage/redis_backend/job_docs.h"
#include "tests/cpp/storage_fixture.h"

namespace tovrin::storage::redis_backend {
namespace {

constexpr std::size_t kPiece = kDocumentPieceBytes;

class RedisLargeRecordsTest : public testing_util::StorageFixture {
 protected:
  void SetUp() override {
    with_faults_ = true;
    open_backend(BackendKind::kRedis);
  }

  const RedisBackend& redis() const {
    return static_cast<const RedisBackend&>(db());
  }

  Reply cmd(const Argv& argv) const {
    auto conn = redis().connection();
    EXPECT_TRUE(conn.ok());
    auto r = (*conn.value()).command(argv);
    EXPECT_TRUE(r.ok()) << argv[0] << ": " << r.error().message();
    return r.ok() ? std::move(r).value() : Reply{};
  }

  // A payload whose JSON text (values and commas) is `text` bytes, its
  // values varied so that a piece out of place shows.
  static Bytes payload_of_text(std::size_t text) {
    // Single digits make 2n - 1 characters; one two-digit value one more.
    const std::size_t n = text % 2 == 1 ? (text + 1) / 2 : text / 2;
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = static_cast<std::uint8_t>(i * 7 % 10);
    }
    if (text % 2 == 0) out[n / 2] = 42;
    return out;
  }

  static Bytes random_payload(std::size_t n) {
    std::mt19937 gen(static_cast<std::uint32_t>(n));
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(gen());
    return out;
  }

  // A Running job holding `payload`, as a worker holds a job that failed
  // for good.
  Job running_job(const Bytes& payload,
                  std::optional<std::string> metadata = std::nullopt) {
    Job job = new_job(request("q", "big"));
    job.status = JobStatus::kRunning;
    job.started_at = now();
    job.payload = payload;
    job.metadata = std::move(metadata);
    auto inserted = redis().TEST_insert_job(job);
    EXPECT_TRUE(inserted.ok() && inserted.value());
    return job;
  }

  // The live job's stored text: the writer's own form of the job.
  void expect_written_form(const std::string& id, const Bytes& payload) {
    const std::string stored = cmd({"GET", redis().keys().job(id)}).str;
    auto job = json::decode<Job>(stored);
    ASSERT_TRUE(job.ok()) << job.error().message();
    EXPECT_TRUE(job.value().payload == payload) << id;
    EXPECT_EQ(json::encode(job.value()), stored) << id;
  }

  std::vector<std::string> building_keys() const {
    return cmd({"KEYS", redis().keys().building("*")}).as_texts().value();
  }

  // Moves `job` to the dead letters with `error`; checks that the dead
  // letter and the archived job hold its payload, and answers the dead
  // letter as listed (no payload), the listing run with `faults` armed.
  DeadJobEntry move(const Job& job, const std::string& error,
                    std::optional<testing_util::FaultSpec> faults = {}) {
    EXPECT_TRUE(db().move_to_dlq(job, error, std::nullopt, false).ok());
    if (faults) this->faults().arm(*faults);
    auto listed = db().dead_letters(10, 0, std::nullopt);
    this->faults().disarm();
    EXPECT_TRUE(listed.ok() && listed.value().size() == 1);
    if (!listed.ok() || listed.value().size() != 1) return {};
    DeadJobEntry entry = listed.value()[0];
    EXPECT_TRUE(entry.payload.empty());
    EXPECT_EQ(entry.original_job_id, job.id);
    EXPECT_EQ(entry.error, error);
    EXPECT_EQ(entry.metadata, job.metadata);
    auto stored = json::decode<DeadJobEntry>(
        cmd({"GET", redis().keys().dlq(entry.id)}).str);
    EXPECT_TRUE(stored.ok() && stored.value().payload == job.payload);
    auto archived = db().get_job(job.id, std::nullopt);
    EXPECT_TRUE(archived.ok() && archived.value() &&
                archived.value()->status == JobStatus::kDead &&
                archived.value()->payload == job.payload);
    return entry;
  }
};

TEST_F(RedisLargeRecordsTest, ADeadLetterKeepsALargePayloadAtEveryPieceEdge) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  for (std::size_t text : {kPiece - 1, kPiece, kPiece + 1, 2 * kPiece + 1}) {
    SCOPED_TRACE(text);
    const Job job = running_job(payload_of_text(text));
    const DeadJobEntry entry = move(job, "boom");
    const std::string again = MUST(db().retry_dead(entry.id, std::nullopt));
    expect_written_form(again, job.payload);
    EXPECT_TRUE(MUST(db().dead_letters(10, 0, std::nullopt)).empty());
    EXPECT_EQ(building_keys(), std::vector<std::string>());
    MUST(clear_data());
  }
}

// An entry whose fields outgrow the windows a listing looks at first (a
// metadata text of 100 KiB) is looked at again alone, still without its
// payload: no command reads it whole (the fault plan fails any GET, MGET
// or GETRANGE the client sends). One whose fields outgrow a piece (5 MiB)
// is read whole, a piece at a time. Each is retried with its payload.
TEST_F(RedisLargeRecordsTest, EntriesWithLongFieldsAreListedAndRetried) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  const Bytes payload = random_payload(1'500'000);
  for (std::size_t long_text : {std::size_t{100} << 10, std::size_t{5} << 20}) {
    SCOPED_TRACE(long_text);
    const Job job = running_job(
        payload, R"({"note":")" + std::string(long_text, 'm') + R"("})");
    std::optional<testing_util::FaultSpec> no_whole_read;
    if (long_text < kPiece) {
      no_whole_read = testing_util::FaultSpec{
          .contains = "GET", .mode = testing_util::FaultMode::kPersistent};
    }
    const DeadJobEntry entry = move(job, "boom", no_whole_read);
    const auto by_task =
        MUST(db().dead_letters_by_task("big", 10, 0, std::nullopt));
    ASSERT_EQ(by_task.size(), 1u);
    EXPECT_EQ(by_task[0].metadata, job.metadata);
    const std::string again = MUST(db().retry_dead(entry.id, std::nullopt));
    expect_written_form(again, payload);
    EXPECT_EQ(building_keys(), std::vector<std::string>());
    MUST(clear_data());
  }
}

TEST_F(RedisLargeRecordsTest, AKeyedEnqueueWritesALargeNewJobWhole) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  const Bytes first = random_payload(2'000'000);
  const Bytes second = random_payload(2'100'000);
  NewJob unique = request("q", "big");
  unique.payload = first;
  unique.unique_key = "u";
  const Job held = MUST(db().enqueue_unique(unique)).first;
  expect_written_form(held.id, first);

  const DebounceOptions keep{.window_ms = 60'000, .max_wait_ms = 60'000};
  const DebounceOptions replace{
      .window_ms = 60'000, .max_wait_ms = 60'000, .replace_payload = true};
  NewJob debounced = request("q", "big");
  debounced.payload = first;
  debounced.debounce_key = "d";
  const Job made = MUST(db().enqueue_debounced(debounced, keep));
  expect_written_form(made.id, first);
  // A later one replacing the payload slides the same job.
  debounced.payload = second;
  EXPECT_EQ(MUST(db().enqueue_debounced(debounced, replace)).id, made.id);
  expect_written_form(made.id, second);
  EXPECT_EQ(building_keys(), std::vector<std::string>());
}

}  // namespace
}  // namespace tovrin::storage::redis_backend
