// SPDX-License-Identifier: Apache-2.0
// The job record: construction, status codes, row conversion, the
// newest-first page and the JSON document form.
#include "core/job.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/clock.h"

namespace tovrin {
namespace {

// The tests share this one request and vary just the dependency list, so a difference in has_deps
// between two built jobs comes from `deps` alone. Called without an argument it gives a request
// that depends on nothing.
NewJob request(std::vector<std::string> deps = {}) {
  NewJob r;
  r.queue = "default";
  r.task_name = "send_email";
  r.payload = {1, 2, 3};
  r.priority = 5;
  r.scheduled_at = 1000;
  r.max_retries = 3;
  r.timeout_ms = 300000;
  r.unique_key = "u";
  r.namespace_ = "tenant";
  r.depends_on = std::move(deps);
  return r;
}

TEST(JobConstruct, BuildsAPendingJobFromTheRequest) {
  // The clock is read before the job is built, which gives created_at a lower bound that holds
  // however long the construction takes.
  std::int64_t before = now_ms();
  Job job = new_job(request());
  EXPECT_GE(job.created_at, before);
  EXPECT_EQ(job.id.size(), 36u);
  EXPECT_EQ(job.status, JobStatus::kPending);
  EXPECT_EQ(job.queue, "default");
  EXPECT_EQ(job.payload, (Bytes{1, 2, 3}));
  EXPECT_EQ(job.priority, 5);
  EXPECT_EQ(job.scheduled_at, 1000);
  EXPECT_EQ(job.unique_key, "u");
  EXPECT_EQ(job.namespace_, "tenant");
  EXPECT_EQ(job.retry_count, 0);
  EXPECT_FALSE(job.cancel_requested);
  // These are tested for presence, not for value: a started_at of 0 would fail here just as a real
  // time would.
  EXPECT_FALSE(job.started_at || job.completed_at || job.result || job.error ||
               job.progress);
  EXPECT_FALSE(job.has_deps);
  EXPECT_TRUE(new_job(request({"a"})).has_deps);
}

TEST(JobConstruct, BatchKeepsOrderAndDependencyLists) {
  std::vector<NewJob> reqs;
  reqs.push_back(request({"x", "y"}));
  reqs.push_back(request());
  // The requests are moved in and come back as pairs in the same order: the job first, then the
  // ids it depends on. The job itself keeps just the has_deps flag, so the list in the second half
  // is where the ids are found.
  auto pairs = jobs_from_requests(std::move(reqs));
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].second, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(pairs[0].first.has_deps);
  EXPECT_TRUE(pairs[1].second.empty());
  EXPECT_NE(pairs[0].first.id, pairs[1].first.id);
  // Both jobs carry the unique key "u" and the same queue, so two entries show that the index does
  // not merge jobs on either of them.
  EXPECT_EQ(jobs_index({pairs[0].first, pairs[1].first}).size(), 2u);
}

TEST(JobStatusCodes, CodesNamesAndTexts) {
  const JobStatus all[] = {JobStatus::kPending,  JobStatus::kRunning,
                           JobStatus::kComplete, JobStatus::kFailed,
                           JobStatus::kDead,     JobStatus::kCancelled};
  const char* names[] = {"Pending", "Running", "Complete",
                         "Failed",  "Dead",    "Cancelled"};
  const char* texts[] = {"pending", "running", "complete",
                         "failed",  "dead",    "cancelled"};
  // The loop index is also the expected numeric code, so the order of the three arrays matters: i
  // = 4 ties kDead to code 4, "Dead" and "dead". A new status needs an entry in each array and a
  // higher bound here.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(status_code(all[i]), i);
    EXPECT_EQ(status_from_code(i), all[i]);
    EXPECT_EQ(status_name(all[i]), names[i]);
    EXPECT_EQ(status_text(all[i]), texts[i]);
  }
  // Codes outside 0 to 5, on either side, read as pending instead of failing. The row conversion
  // below leans on this with its status of 9.
  EXPECT_EQ(status_from_code(9), JobStatus::kPending);
  EXPECT_EQ(status_from_code(-1), JobStatus::kPending);
}

// Sets the two values the page order depends on, the creation time and the id, and leaves the rest
// at their defaults.
Job at(std::int64_t created_at, std::string id) {
  Job j;
  j.created_at = created_at;
  j.id = std::move(id);
  return j;
}

std::vector<std::string> ids(const std::vector<Job>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) out.push_back(j.id);
  return out;
}

TEST(JobsSort, NewestFirstWithKeysetCursor) {
  // The list is out of order on purpose of the check, and three jobs share time 3, where the
  // larger id comes first: "cc", "c", "b". Then follow "d" at 2 and "a" at 1.
  std::vector<Job> jobs = {at(1, "a"), at(3, "b"), at(3, "c"), at(2, "d"),
                           at(3, "cc")};
  EXPECT_EQ(ids(jobs_sort(jobs, std::nullopt, 10)),
            (std::vector<std::string>{"cc", "c", "b", "d", "a"}));
  // A cursor equal to an existing job starts with the next older one.
  EXPECT_EQ(ids(jobs_sort(jobs, JobCursor{3, "c"}, 2)),
            (std::vector<std::string>{"b", "d"}));
  // "c" is a proper prefix of "cc", so smaller.
  EXPECT_EQ(ids(jobs_sort(jobs, JobCursor{3, "cc"}, 1)),
            (std::vector<std::string>{"c"}));
  // A limit of zero or less gives an empty page; it does not mean "no limit".
  EXPECT_TRUE(jobs_sort(jobs, std::nullopt, 0).empty());
  EXPECT_TRUE(jobs_sort(jobs, std::nullopt, -5).empty());
}

TEST(JobsSort, SameMillisecondJobsOrderByIdLargerFirst) {
  Job a = new_job(request());
  Job b = new_job(request());
  // The two jobs may have been built in different milliseconds. Giving them one time leaves the id
  // as the sole thing that can order them.
  b.created_at = a.created_at;
  auto page = jobs_sort({a, b}, std::nullopt, 2);
  EXPECT_EQ(page[0].id, std::max(a.id, b.id));
}

TEST(JobRows, SummaryRowsBecomeJobs) {
  JobSummaryRow row;
  row.id = "j";
  row.status = 9;
  // The flag comes from an integer column, and 7 must read as true too, so the conversion cannot
  // compare with 1.
  row.cancel_requested = 7;
  row.has_deps = 1;
  row.debounce_key = "d";
  auto live = jobs_from_summary_rows({row});
  EXPECT_EQ(live[0].status, JobStatus::kPending);
  EXPECT_TRUE(live[0].cancel_requested);
  EXPECT_TRUE(live[0].payload.empty());
  EXPECT_FALSE(live[0].result);
  EXPECT_TRUE(live[0].has_deps);
  EXPECT_EQ(live[0].debounce_key, "d");
  // The same row goes through the archived conversion, which ignores has_deps and debounce_key
  // although both are set in it.
  auto archived = jobs_from_archived_summary_rows({row});
  EXPECT_FALSE(archived[0].has_deps);
  EXPECT_FALSE(archived[0].debounce_key);

  JobSummaryRow other;
  other.id = "k";
  // The list names "j" alone. The row "k" is still returned, paired with an empty string, so
  // callers get one pair for each row.
  auto paired = jobs_from_summary_rows_paired({row, other}, {{"j", "w1"}});
  EXPECT_EQ(paired[0].second, "w1");
  EXPECT_EQ(paired[1].second, "");
}

TEST(JobRows, RowViewTakesTheTopicOrigin) {
  Job a = new_job(request());
  Job b = new_job(request());
  // The rows borrow from both lists, which must outlive them.
  const std::vector<Job> jobs = {a, b};
  // Origins run parallel to the jobs, one for each position. The empty second entry stands for a
  // job with no topic, and its row must show the topic as absent.
  const std::vector<TopicOrigin> origins = {{"orders", "billing"}, {}};
  auto rows = jobs_row_fold(jobs, origins);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].job->id, a.id);
  EXPECT_EQ(rows[0].topic, "orders");
  EXPECT_EQ(rows[0].subscription_name, "billing");
  EXPECT_FALSE(rows[1].topic);
}

// Goes together with kSampleJson: a value changed here must change there as well. Fields left
// unset, such as completed_at and result, appear there as null, while the empty payload appears as
// [].
Job sample() {
  Job j;
  j.id = "0191";
  j.queue = "q";
  j.task_name = "t";
  j.payload = {};
  j.status = JobStatus::kRunning;
  j.priority = -2;
  j.created_at = 10;
  j.scheduled_at = 11;
  j.started_at = 12;
  j.retry_count = 1;
  j.max_retries = 3;
  // The quotes and the newline force the writer to escape, so the expected text holds backslash
  // sequences in their place.
  j.error = "boom \"quoted\"\n";
  j.timeout_ms = 300000;
  j.cancel_requested = true;
  j.namespace_ = "ns";
  j.has_deps = true;
  return j;
}

// The raw strings join into one document without whitespace, and the backslashes in "error" are
// literal characters of it. Later tests cut and replace exact pieces of this text, so its spelling
// matters to them too.
constexpr char kSampleJson[] =
    R"({"id":"0191","queue":"q","task_name":"t","payload":[],"status":"Running",)"
    R"("priority":-2,"created_at":10,"scheduled_at":11,"started_at":12,)"
    R"("completed_at":null,"retry_count":1,"max_retries":3,"result":null,)"
    R"("error":"boom \"quoted\"\n","timeout_ms":300000,"unique_key":null,)"
    R"("progress":null,"metadata":null,"notes":null,"cancel_requested":true,)"
    R"("expires_at":null,"result_ttl_ms":null,"namespace":"ns","has_deps":true,)"
    R"("debounce_key":null})";

TEST(JobJson, WritesEveryFieldInOrder) {
  EXPECT_EQ(json::encode(sample()), kSampleJson);
  Job with_result = sample();
  with_result.result = Bytes{0, 255};
  EXPECT_NE(json::encode(with_result).find(R"("result":[0,255])"),
            std::string::npos);
}

TEST(JobJson, RoundTrips) {
  Job full = new_job(request({"d"}));
  full.result = Bytes{9, 8};
  full.progress = 50;
  // This text contains quotes of its own, so it survives the trip only if the writer's escaping
  // and the reader's unescaping agree.
  full.metadata = R"({"k":"v"})";
  full.expires_at = kMaxMillis;
  // A present zero must come back as zero and not as absent.
  full.result_ttl_ms = 0;
  full.debounce_key = "db";
  auto back = json::decode<Job>(json::encode(full));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, full);
}

// Cuts the first occurrence out of the document. The text must be there, as erase throws when
// given npos; callers include a comma in it so that the rest stays valid JSON.
std::string without(std::string doc, const std::string& key_and_value) {
  auto pos = doc.find(key_and_value);
  EXPECT_NE(pos, std::string::npos) << key_and_value;
  doc.erase(pos, key_and_value.size());
  return doc;
}

TEST(JobJson, ReaderRulesOfTheJobDocument) {
  const std::string doc = kSampleJson;
  // has_deps defaults to false when missing.
  auto no_deps = json::decode<Job>(without(doc, R"(,"has_deps":true)"));
  ASSERT_TRUE(no_deps.ok()) << no_deps.error().message();
  EXPECT_FALSE(no_deps->has_deps);
  // Unknown keys are skipped.
  auto extra = json::decode<Job>(R"({"zzz":[1,{"a":null}],)" + doc.substr(1));
  ASSERT_TRUE(extra.ok()) << extra.error().message();
  // Status in object form.
  std::string obj_status = doc;
  // The 9 is the length of "Running" with its two quotes.
  obj_status.replace(obj_status.find(R"("Running")"), 9, R"({"Running":null})");
  auto st = json::decode<Job>(obj_status);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->status, JobStatus::kRunning);
  // The array form with 25 values.
  auto arr = json::decode<Job>(
      R"(["i","q","t",[7],"Dead",1,2,3,null,null,0,0,null,null,5,null,null,)"
      R"(null,null,false,null,null,null,false,null])");
  // Values in the array form are matched by position in the declared field order, so [7] in fourth
  // place is the payload and "Dead" in fifth place the status.
  ASSERT_TRUE(arr.ok()) << arr.error().message();
  EXPECT_EQ(arr->status, JobStatus::kDead);
  EXPECT_EQ(arr->payload, Bytes{7});
}

TEST(JobJson, RefusalsCarryTheReaderMessages) {
  const std::string doc = kSampleJson;
  struct Case {
    std::string input;
    std::string prefix;  // message before " at line ..."
  };
  // The lowercase name is what status_text gives, yet a document must use the capitalised one.
  std::string lower = doc;
  lower.replace(lower.find(R"("Running")"), 9, R"("running")");
  std::string payload_str = doc;
  payload_str.replace(payload_str.find(R"("payload":[])"), 12,
                      R"("payload":"abc")");
  std::string dup = doc;
  // The sample already has a notes key, so this insertion after the opening brace makes the first
  // duplicate. Its value is null, which shows that a null counts as having seen the field.
  dup.insert(1, R"("notes":null,)");
  dup.insert(dup.size() - 1, R"(,"notes":"x")");
  std::string status_num = doc;
  status_num.replace(status_num.find(R"("Running")"), 9, "1");
  const Case cases[] = {
      {without(doc, R"("cancel_requested":true,)"),
       "missing field `cancel_requested`"},
      {without(without(doc, R"("id":"0191",)"), R"("queue":"q",)"),
       "missing field `id`"},
      {lower,
       "unknown variant `running`, expected one of `Pending`, `Running`, "
       "`Complete`, `Failed`, `Dead`, `Cancelled`"},
      {payload_str, "invalid type: string \"abc\", expected a sequence"},
      {dup, "duplicate field `notes`"},
      {status_num, "expected value"},
      {"[\"i\",\"q\"]", "invalid length 2, expected struct Job with 25 elements"},
      {"7", "invalid type: integer `7`, expected struct Job"},
      {doc + "x", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = json::decode<Job>(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    const std::string& m = r.error().message();
    // rfind with position 0 matches at the start of the message or not at all. The check stops
    // after " at line ", so these cases do not fix the line and column.
    EXPECT_EQ(m.rfind("json error: " + c.prefix + " at line ", 0), 0u) << m;
  }
}

}  // namespace
}  // namespace tovrin
