// SPDX-License-Identifier: Apache-2.0
// give_back_jobs on every backend: an unstarted attempt's job goes back to
// Pending with its claim in one step, under the attempt's fence, and a
// fence that no longer holds (the job recovered and claimed by another
// owner, claimed again, finished) changes nothing; many jobs go back in one
// call. The all-or-nothing under storage faults is in
// storage_fault_test.cc.
#include <algorithm>
#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/options/fanout.h"
#include "core/storage/redis_backend/backend.h"
#include "tests/cpp/storage_fixture.h"

namespace tovrin {
namespace {

using storage::ClaimFence;

constexpr std::int64_t kStart = 1'700'000'000'000;

class StorageGiveBackTest : public testing_util::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    TOVRIN_RETURN_IF_NOT_OPEN();
    clock().set(kStart);
  }

  // A Running job of queue "q" claimed by "w1" (the claim call the
  // scheduler makes), with its epoch.
  Result<std::pair<Job, std::int64_t>> claimed(NewJob r) const {
    TOVRIN_TRY(put(std::move(r)));
    TOVRIN_ASSIGN_OR_RETURN(
        storage::ClaimedBatch batch,
        db().dequeue_and_claim_batch({"q"}, now(), std::nullopt, 1, {}, "w1"));
    if (batch.jobs.size() != 1 || batch.epochs.size() != 1 ||
        !batch.epochs[0]) {
      return CoreError::plain("no job claimed with an epoch");
    }
    return std::pair<Job, std::int64_t>(batch.jobs[0], *batch.epochs[0]);
  }

  // The job's entry in the claims-by-time index (Redis only: the SQL claim
  // row is the entry).
  Result<bool> indexed(const std::string& id) const {
    if (!is_redis()) return has_claim(id);
    const auto& redis =
        static_cast<const storage::redis_backend::RedisBackend&>(db());
    TOVRIN_ASSIGN_OR_RETURN(auto conn, redis.connection());
    TOVRIN_ASSIGN_OR_RETURN(
        auto reply,
        conn->command({"ZSCORE", redis.keys().exec_claims_by_time(), id}));
    return reply.type != storage::redis_backend::Reply::Type::kNil;
  }

  // Bytes the Redis server received and sent so far.
  Result<std::int64_t> redis_traffic() const {
    const auto& redis =
        static_cast<const storage::redis_backend::RedisBackend&>(db());
    TOVRIN_ASSIGN_OR_RETURN(auto conn, redis.connection());
    TOVRIN_ASSIGN_OR_RETURN(auto reply, conn->command({"INFO", "stats"}));
    TOVRIN_ASSIGN_OR_RETURN(std::string info, reply.as_text());
    std::int64_t total = 0;
    for (const std::string field :
         {"total_net_input_bytes:", "total_net_output_bytes:"}) {
      const std::size_t at = info.find(field);
      if (at == std::string::npos) return CoreError::plain("no " + field);
      total += std::stoll(info.substr(at + field.size()));
    }
    return total;
  }

  // Scripts the Redis server has run so far.
  Result<std::int64_t> redis_scripts() const {
    const auto& redis =
        static_cast<const storage::redis_backend::RedisBackend&>(db());
    TOVRIN_ASSIGN_OR_RETURN(auto conn, redis.connection());
    TOVRIN_ASSIGN_OR_RETURN(auto reply,
                            conn->command({"INFO", "commandstats"}));
    TOVRIN_ASSIGN_OR_RETURN(std::string info, reply.as_text());
    std::int64_t total = 0;
    for (const std::string field :
         {"cmdstat_evalsha:calls=", "cmdstat_eval:calls="}) {
      const std::size_t at = info.find(field);
      if (at != std::string::npos) {
        total += std::stoll(info.substr(at + field.size()));
      }
    }
    return total;
  }

  // The job as stored (live or archived).
  Result<Job> stored(const std::string& id) const {
    TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> job,
                            db().get_job(id, std::nullopt));
    if (!job) return CoreError::plain("job " + id + " was lost");
    return std::move(*job);
  }
};

// A fan-out delivery job on its second attempt: given back, it is Pending
// at the due time with its retry_count, its claim and the claim's index
// entry gone, counted Pending again (the subscription's backlog too), and
// is claimed afresh once due.
TEST_P(StorageGiveBackTest, GivesBackUnderItsOwnFence) {
  SubEntry sub;
  sub.topic = "t";
  sub.subscription_name = "s";
  sub.task_name = "task";
  sub.queue = "q";
  sub.mode = "fanout";
  sub.created_at = now();
  MUST(db().register_subscription(sub));
  PublishRequest publish;
  publish.topic = "t";
  publish.payload = Bytes{7};
  const NewJob delivery = MUST(subscription_job_request(publish, sub));
  auto [first, first_epoch] = MUST(claimed(delivery));
  MUST(db().retry_job(first.id, now(), std::nullopt,
                      ClaimFence{"w1", 0, first_epoch}));
  const std::string id = first.id;
  auto batch = MUST(
      db().dequeue_and_claim_batch({"q"}, now(), std::nullopt, 1, {}, "w1"));
  ASSERT_EQ(batch.jobs.size(), 1u);
  ASSERT_TRUE(batch.epochs.at(0));
  const std::int64_t epoch = *batch.epochs[0];
  ASSERT_EQ(batch.jobs[0].retry_count, 1);
  EXPECT_EQ(MUST(db().topic_backlog_stats()).at(0).running, 1);

  const std::int64_t due = kStart + 5000;
  EXPECT_EQ(MUST(db().give_back_jobs({{id, due, ClaimFence{"w1", 1, epoch}}},
                                     std::nullopt)),
            std::vector<bool>{true});
  const Job back = MUST(stored(id));
  EXPECT_EQ(back.status, JobStatus::kPending);
  EXPECT_EQ(back.scheduled_at, due);
  EXPECT_EQ(back.retry_count, 1);
  EXPECT_EQ(back.started_at, std::nullopt);
  EXPECT_EQ(back.error, std::nullopt);
  EXPECT_FALSE(MUST(has_claim(id)));
  EXPECT_FALSE(MUST(indexed(id)));
  EXPECT_TRUE(MUST(db().claims_written_between("w1", 0, kMaxMillis)).empty());
  EXPECT_EQ(MUST(db().stats(std::nullopt)),
            (storage::QueueStats{1, 0, 0, 0, 0, 0}));
  const auto backlog = MUST(db().topic_backlog_stats());
  ASSERT_EQ(backlog.size(), 1u);
  EXPECT_EQ(backlog[0].pending, 1);
  EXPECT_EQ(backlog[0].running, 0);

  // Not before its due time; then claimed afresh, by anyone.
  EXPECT_FALSE(MUST(db().dequeue({"q"}, due - 1, std::nullopt, {})));
  auto again = MUST(db().dequeue({"q"}, due, std::nullopt, {}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, id);
  EXPECT_EQ(again->retry_count, 1);
  const auto taken = MUST(db().claim_execution(id, "w2"));
  ASSERT_TRUE(taken);
  EXPECT_TRUE(MUST(holds_claim(*again, "w2", *taken)));
}

// The stalled worker's give-back after its job moved on: answered false,
// and the job and whoever holds it now keep everything.
TEST_P(StorageGiveBackTest, RefusedOnceTheClaimMovedOn) {
  struct Case {
    std::string name;
    // Moves the claim on; answers the owner and epoch that hold it after
    // (none: no claim is left).
    std::function<Result<std::optional<std::pair<std::string, std::int64_t>>>(
        const Job&, std::int64_t)>
        move_on;
    // The give-back's fence, from the original epoch.
    std::function<ClaimFence(std::int64_t)> fence;
    std::optional<std::string> ns;
  };
  using Holder = std::optional<std::pair<std::string, std::int64_t>>;
  auto mine = [](std::int64_t e) { return ClaimFence{"w1", 0, e}; };
  const std::vector<Case> cases = {
      {"recovered by another owner",
       [&](const Job& j, std::int64_t) -> Result<Holder> {
         TOVRIN_ASSIGN_OR_RETURN(auto e,
                                 db().reclaim_execution(j.id, "w1", "w2"));
         if (!e) return CoreError::plain("reclaim refused");
         return Holder(std::pair<std::string, std::int64_t>("w2", *e));
       },
       mine, std::nullopt},
      {"the new owner's name with the old epoch",
       [&](const Job& j, std::int64_t) -> Result<Holder> {
         TOVRIN_ASSIGN_OR_RETURN(auto e,
                                 db().reclaim_execution(j.id, "w1", "w2"));
         if (!e) return CoreError::plain("reclaim refused");
         return Holder(std::pair<std::string, std::int64_t>("w2", *e));
       },
       [](std::int64_t e) {
         return ClaimFence{"w2", 0, e};
       },
       std::nullopt},
      {"claimed again by the same owner",
       [&](const Job& j, std::int64_t) -> Result<Holder> {
         TOVRIN_TRY(db().clear_execution_claim(j.id, std::nullopt));
         TOVRIN_ASSIGN_OR_RETURN(auto e, db().claim_execution(j.id, "w1"));
         if (!e) return CoreError::plain("claim refused");
         return Holder(std::pair<std::string, std::int64_t>("w1", *e));
       },
       mine, std::nullopt},
      {"claim cleared",
       [&](const Job& j, std::int64_t) -> Result<Holder> {
         TOVRIN_TRY(db().clear_execution_claim(j.id, std::nullopt));
         return Holder();
       },
       mine, std::nullopt},
      {"another attempt",
       [](const Job&, std::int64_t e) -> Result<Holder> {
         return Holder(std::pair<std::string, std::int64_t>("w1", e));
       },
       [](std::int64_t e) {
         return ClaimFence{"w1", 1, e};
       },
       std::nullopt},
      {"another namespace",
       [](const Job&, std::int64_t e) -> Result<Holder> {
         return Holder(std::pair<std::string, std::int64_t>("w1", e));
       },
       mine, "tenant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MUST(clear_data());
    auto [job, epoch] = MUST(claimed(request("q")));
    const Holder holder = MUST(c.move_on(job, epoch));
    EXPECT_EQ(MUST(db().give_back_jobs(
                  {{job.id, kStart + 1, c.fence(epoch)}}, c.ns)),
              std::vector<bool>{false});
    const Job after = MUST(stored(job.id));
    EXPECT_EQ(after.status, JobStatus::kRunning);
    EXPECT_EQ(after.scheduled_at, job.scheduled_at);
    EXPECT_EQ(after.started_at, job.started_at);
    EXPECT_EQ(after.retry_count, 0);
    EXPECT_EQ(MUST(has_claim(job.id)), holder.has_value());
    if (holder) {
      EXPECT_TRUE(MUST(holds_claim(after, holder->first, holder->second)));
      EXPECT_TRUE(MUST(indexed(job.id)));
    }
  }
}

// Once the attempt ended (completed, cancelled, retried, given back
// already), its give-back changes nothing.
TEST_P(StorageGiveBackTest, RefusedOnceTheJobIsNoLongerRunning) {
  struct Case {
    std::string name;
    std::function<Status(const Job&, const ClaimFence&)> end;
    std::string state;  // status_of afterwards
  };
  const std::vector<Case> cases = {
      {"completed",
       [&](const Job& j, const ClaimFence& f) {
         return db().complete_job(j.id, Bytes{1}, std::nullopt, f);
       },
       "archived:2"},
      {"cancelled",
       [&](const Job& j, const ClaimFence& f) {
         return db().mark_cancelled(j.id, std::nullopt, f);
       },
       "archived:5"},
      {"retried",
       [&](const Job& j, const ClaimFence& f) {
         return db().retry_job(j.id, kStart + 9, std::nullopt, f);
       },
       "live:0"},
      {"given back",
       [&](const Job& j, const ClaimFence& f) -> Status {
         TOVRIN_ASSIGN_OR_RETURN(
             std::vector<bool> given,
             db().give_back_jobs({{j.id, kStart + 9, f}}, std::nullopt));
         if (given != std::vector<bool>{true}) {
           return CoreError::plain("not given back");
         }
         return ok_status();
       },
       "live:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MUST(clear_data());
    auto [job, epoch] = MUST(claimed(request("q")));
    const ClaimFence fence{"w1", 0, epoch};
    MUST(c.end(job, fence));
    const Job ended = MUST(stored(job.id));
    EXPECT_EQ(MUST(db().give_back_jobs({{job.id, kStart + 1, fence}},
                                       std::nullopt)),
              std::vector<bool>{false});
    EXPECT_EQ(MUST(status_of(job.id)), c.state);
    EXPECT_EQ(MUST(stored(job.id)), ended);
    EXPECT_FALSE(MUST(has_claim(job.id)));
  }
  EXPECT_EQ(MUST(db().give_back_jobs({{"missing", kStart, ClaimFence{"w1", 0, 1}}},
                                     std::nullopt)),
            std::vector<bool>{false});
}

// Many jobs given back in one call: those whose fence holds go back as one
// does alone (a delivery's backlog and a second epoch's claim included),
// each at its own due time; the others (claim moved on, job finished,
// never there, named twice) answer false and keep what they had.
TEST_P(StorageGiveBackTest, GivesBackManyInOneCall) {
  EXPECT_TRUE(MUST(db().give_back_jobs({}, std::nullopt)).empty());
  SubEntry sub;
  sub.topic = "t";
  sub.subscription_name = "s";
  sub.task_name = "task";
  sub.queue = "q";
  sub.mode = "fanout";
  sub.created_at = now();
  MUST(db().register_subscription(sub));
  PublishRequest publish;
  publish.topic = "t";
  publish.payload = Bytes{7};
  auto [delivery, delivery_epoch] =
      MUST(claimed(MUST(subscription_job_request(publish, sub))));
  auto [plain, plain_epoch] = MUST(claimed(request("q")));
  auto [moved, moved_epoch] = MUST(claimed(request("q")));
  auto [done, done_epoch] = MUST(claimed(request("q")));
  const auto taken = MUST(db().reclaim_execution(moved.id, "w1", "w2"));
  ASSERT_TRUE(taken);
  MUST(db().complete_job(done.id, Bytes{1}, std::nullopt,
                         ClaimFence{"w1", 0, done_epoch}));
  const Job moved_before = MUST(stored(moved.id));
  const Job done_before = MUST(stored(done.id));

  const std::vector<storage::GiveBackJob> batch = {
      {delivery.id, kStart + 100, ClaimFence{"w1", 0, delivery_epoch}},
      {moved.id, kStart + 200, ClaimFence{"w1", 0, moved_epoch}},
      {plain.id, kStart + 300, ClaimFence{"w1", 0, plain_epoch}},
      {done.id, kStart + 400, ClaimFence{"w1", 0, done_epoch}},
      {"missing", kStart + 500, ClaimFence{"w1", 0, 1}},
      {plain.id, kStart + 600, ClaimFence{"w1", 0, plain_epoch}},
  };
  EXPECT_EQ(MUST(db().give_back_jobs(batch, std::nullopt)),
            (std::vector<bool>{true, false, true, false, false, false}));
  for (const auto& [id, due] : {std::pair(delivery.id, kStart + 100),
                                std::pair(plain.id, kStart + 300)}) {
    const Job back = MUST(stored(id));
    EXPECT_EQ(back.status, JobStatus::kPending);
    EXPECT_EQ(back.scheduled_at, due);
    EXPECT_EQ(back.retry_count, 0);
    EXPECT_EQ(back.started_at, std::nullopt);
    EXPECT_FALSE(MUST(has_claim(id)));
    EXPECT_FALSE(MUST(indexed(id)));
  }
  EXPECT_EQ(MUST(stored(moved.id)), moved_before);
  EXPECT_TRUE(MUST(holds_claim(moved_before, "w2", *taken)));
  EXPECT_EQ(MUST(stored(done.id)), done_before);
  EXPECT_EQ(MUST(db().stats(std::nullopt)),
            (storage::QueueStats{2, 1, 1, 0, 0, 0}));
  const auto backlog = MUST(db().topic_backlog_stats());
  ASSERT_EQ(backlog.size(), 1u);
  EXPECT_EQ(backlog[0].pending, 1);
  EXPECT_EQ(backlog[0].running, 0);

  // Asked again (a reply lost after the write): nothing more changes.
  EXPECT_EQ(MUST(db().give_back_jobs(batch, std::nullopt)),
            std::vector<bool>(6, false));
  EXPECT_EQ(MUST(stored(plain.id)).scheduled_at, kStart + 300);
  // Only jobs of the namespace asked for go back.
  auto [other, other_epoch] = MUST(claimed(request("q")));
  EXPECT_EQ(
      MUST(db().give_back_jobs(
          {{other.id, kStart, ClaimFence{"w1", 0, other_epoch}}}, "tenant")),
      std::vector<bool>{false});
  EXPECT_EQ(MUST(stored(other.id)).status, JobStatus::kRunning);
}

// More jobs than one step takes (kGiveBackChunk) go back in one call, each
// answered in its place across the steps; Redis runs a script per step
// rather than one for all.
TEST_P(StorageGiveBackTest, GivesBackMoreJobsThanOneStepTakes) {
  const std::size_t n = 2 * storage::kGiveBackChunk + 200;
  std::vector<NewJob> requests(n, request("q"));
  MUST(db().enqueue_batch(std::move(requests)));
  // A claim takes a few hundred at most.
  storage::ClaimedBatch batch;
  while (batch.jobs.size() < n) {
    auto more = MUST(db().dequeue_and_claim_batch({"q"}, now(), std::nullopt,
                                                  n, {}, "w1"));
    ASSERT_FALSE(more.jobs.empty());
    for (std::size_t i = 0; i < more.jobs.size(); ++i) {
      batch.jobs.push_back(std::move(more.jobs[i]));
      batch.epochs.push_back(more.epochs[i]);
    }
  }
  // One job of the second step was recovered by another owner meanwhile.
  const std::string& moved = batch.jobs[storage::kGiveBackChunk + 7].id;
  ASSERT_TRUE(MUST(db().reclaim_execution(moved, "w1", "w2")));
  std::vector<storage::GiveBackJob> back;
  std::vector<bool> expected;
  for (std::size_t i = 0; i < n; ++i) {
    back.push_back({batch.jobs[i].id, kStart + static_cast<std::int64_t>(i),
                    ClaimFence{"w1", 0, batch.epochs[i]}});
    expected.push_back(batch.jobs[i].id != moved);
  }
  const std::int64_t scripts = is_redis() ? MUST(redis_scripts()) : 0;
  EXPECT_EQ(MUST(db().give_back_jobs(back, std::nullopt)), expected);
  if (is_redis()) {
    // Other test processes' scripts only add to the server's count.
    EXPECT_GE(MUST(redis_scripts()) - scripts, 3);
  }
  EXPECT_EQ(MUST(db().stats(std::nullopt)),
            (storage::QueueStats{static_cast<std::int64_t>(n) - 1, 1, 0, 0, 0,
                                 0}));
  const Job last = MUST(stored(batch.jobs[n - 1].id));
  EXPECT_EQ(last.status, JobStatus::kPending);
  EXPECT_EQ(last.scheduled_at, kStart + static_cast<std::int64_t>(n - 1));
  EXPECT_FALSE(MUST(has_claim(last.id)));
  EXPECT_EQ(MUST(stored(moved)).status, JobStatus::kRunning);
  EXPECT_EQ(MUST(db().claim_owners({moved}))[0],
            std::optional<std::string>("w2"));
}

// A large job given back beside small ones: all go back in the one call,
// and the large job's document is edited around its payload, neither read
// nor sent whole (a give-back that sent the whole text twice was refused
// or outlasted the reply bound, and held the small jobs beside it). Its
// payload stays, and the document is the JSON any reader decodes.
TEST_P(StorageGiveBackTest, ALargeJobGoesBackWithoutItsPayload) {
  if (!is_redis()) GTEST_SKIP() << "the traffic of a Redis document";
  NewJob large = request("q");
  large.payload = Bytes(600'000, 201);
  auto [small1, small1_epoch] = MUST(claimed(request("q")));
  auto [big, big_epoch] = MUST(claimed(std::move(large)));
  auto [small2, small2_epoch] = MUST(claimed(request("q")));
  const std::int64_t document =
      static_cast<std::int64_t>(json::encode(MUST(stored(big.id))).size());
  ASSERT_GT(document, 2'000'000);

  const std::int64_t before = MUST(redis_traffic());
  EXPECT_EQ(MUST(db().give_back_jobs(
                {{small1.id, kStart + 100, ClaimFence{"w1", 0, small1_epoch}},
                 {big.id, kStart + 200, ClaimFence{"w1", 0, big_epoch}},
                 {small2.id, kStart + 300, ClaimFence{"w1", 0, small2_epoch}}},
                std::nullopt)),
            std::vector<bool>(3, true));
  std::int64_t moved = MUST(redis_traffic()) - before;
  for (const auto& [id, due] : {std::pair(small1.id, kStart + 100),
                                std::pair(big.id, kStart + 200),
                                std::pair(small2.id, kStart + 300)}) {
    const Job back = MUST(stored(id));
    EXPECT_EQ(back.status, JobStatus::kPending);
    EXPECT_EQ(back.scheduled_at, due);
    EXPECT_EQ(back.started_at, std::nullopt);
    EXPECT_FALSE(MUST(has_claim(id)));
    EXPECT_FALSE(MUST(indexed(id)));
  }
  EXPECT_EQ(MUST(stored(big.id)).payload, Bytes(600'000, 201));
  EXPECT_EQ(MUST(db().stats(std::nullopt)),
            (storage::QueueStats{3, 0, 0, 0, 0, 0}));
  // Due again, it starts with its payload left in the store (a document
  // over 1 MiB), read under its claim.
  clock().set(kStart + 200);
  auto [again, again_epoch] = MUST(claim_next("q"));
  EXPECT_EQ(again.id, small1.id);
  auto [next, next_epoch] = MUST(claim_next("q"));
  EXPECT_EQ(next.id, big.id);
  EXPECT_TRUE(next.payload_in_store);
  EXPECT_EQ(MUST(db().read_payload(next.id, std::nullopt,
                                   storage::ClaimFence{"w1", 0, next_epoch})),
            std::optional<Bytes>(Bytes(600'000, 201)));
  // The server's counters take in the other test processes' traffic too,
  // which only adds to a give-back's own. One that sends the whole
  // document moves three times the document and more: the least of a few
  // give-backs of a large job, under half the document, tells them apart.
  for (int tries = 1; tries < 5 && moved >= document / 2; ++tries) {
    NewJob more = request("q");
    more.payload = Bytes(600'000, 201);
    auto [job, epoch] = MUST(claimed(std::move(more)));
    const std::int64_t from = MUST(redis_traffic());
    EXPECT_EQ(MUST(db().give_back_jobs(
                  {{job.id, kStart, ClaimFence{"w1", 0, epoch}}}, std::nullopt)),
              std::vector<bool>{true});
    moved = std::min(moved, MUST(redis_traffic()) - from);
  }
  EXPECT_LT(moved, document / 2);
}

TOVRIN_ALL_BACKENDS(StorageGiveBackTest);

}  // namespace
}  // namespace tovrin
