// SPDX-License-Identifier: Apache-2.0
// A Redis job document around its payload: a large one is looked at by its
// ends, which give the job without its payload or say to read it whole; a
// start rewrites the ends in place: applied to the document read, the edit
// gives the started job's document (padded where it got shorter, and still
// read by the same reader), a small document is compared whole, and a large
// payload never travels in the edit.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/job.h"
#include "core/json/json.h"
#include "core/storage/job_lifecycle.h"
#include "core/storage/redis_backend/document_edit.h"

namespace tovrin::storage::redis_backend {
namespace {

// What the start script leaves when the edit's compare holds on `read`.
std::string applied(const std::string& read, const DocumentEdit& e) {
  EXPECT_EQ(read.size(), e.length);
  EXPECT_EQ(read.compare(0, e.head.size(), e.head), 0);
  EXPECT_EQ(read.substr(e.at), e.old_tail);
  if (e.at > 0) {
    EXPECT_GE(e.new_tail.size(), e.old_tail.size());
  }
  std::string out = read;
  out.replace(e.at, std::string::npos, e.new_tail);
  return out;
}

TEST(RedisDocumentEditTest, AnEditTurnsTheReadDocumentIntoTheStartedOne) {
  constexpr std::int64_t kNow = 1'700'000'000'000;
  struct Case {
    const char* name;
    std::size_t payload;
    std::optional<std::int64_t> started_before;
    std::int64_t started_after;
    bool writers_form;
  };
  for (const Case& c : std::vector<Case>{
           {"small, first start", 100, std::nullopt, kNow, true},
           {"small, shorter after", 100, kNow, 5, true},
           {"large, first start", 600'000, std::nullopt, kNow, true},
           {"large, shorter after", 600'000, kNow, 5, true},
           {"large, another form", 600'000, std::nullopt, kNow, false},
       }) {
    SCOPED_TRACE(c.name);
    Job job;
    job.id = "0190aaaa-bbbb-7ccc-8ddd-eeeeffff0000";
    job.queue = "q \"payload\":[1] ";  // the key's text, escaped
    job.task_name = "t";
    for (std::size_t i = 0; i < c.payload; ++i) {
      job.payload.push_back(static_cast<std::uint8_t>(i * 131));
    }
    job.started_at = c.started_before;
    std::string read = json::encode(job);
    if (!c.writers_form) {
      read.replace(read.find("\"payload\":"), 10, "\"payload\" :");
    }
    Job started = json::decode<Job>(read).value();
    set_status(started, JobStatus::kRunning);
    started.started_at = c.started_after;
    DocumentEdit edit = edit_document(read, started, 64 * 1024);
    EXPECT_EQ(started.payload, job.payload);  // given back

    const std::string out = applied(read, edit);
    auto back = json::decode<Job>(out);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(json::encode(back.value()), json::encode(started));
    if (edit.text) {
      EXPECT_EQ(*edit.text, out);
    }
    EXPECT_EQ(edit.text.has_value(), out.size() <= 64 * 1024);
    if (!c.writers_form || read.size() <= kWholeCompareBytes) {
      EXPECT_EQ(edit.at, 0u);  // compared and written whole
    } else {
      EXPECT_LT(edit.head.size() + edit.old_tail.size() + edit.new_tail.size(),
                4096u);
    }
  }
}

TEST(RedisDocumentEditTest, ALargeDocumentIsLookedAtByItsEnds) {
  Job job;
  job.id = "0190aaaa-bbbb-7ccc-8ddd-eeeeffff0000";
  job.queue = "q \"payload\":[1] ";
  job.task_name = "t";
  job.payload = Bytes(200'000, 123);
  job.scheduled_at = 42;
  job.result = Bytes(100, 7);  // an array after the payload
  Job shell = job;
  shell.payload.clear();
  const std::string doc = json::encode(job);
  const std::string_view all = doc;
  const std::size_t after_payload = doc.find("],\"status\"");
  struct Case {
    const char* name;
    std::string_view first;
    std::string_view last;
    bool found;
  };
  for (const Case& c : std::vector<Case>{
           {"both ends", all.substr(0, 4096), all.substr(doc.size() - 65536),
            true},
           {"last starts at the bracket", all.substr(0, 4096),
            all.substr(after_payload), true},
           {"first cut before the key", all.substr(0, 30),
            all.substr(doc.size() - 65536), false},
           {"last starts after the payload", all.substr(0, 4096),
            all.substr(after_payload + 1), false},
           {"last starts in the result", all.substr(0, 4096),
            all.substr(doc.find("[7,") + 1), false},
       }) {
    SCOPED_TRACE(c.name);
    std::optional<DocumentEnds> ends = document_ends(c.first, c.last);
    ASSERT_EQ(ends.has_value(), c.found);
    if (!ends) continue;
    auto back = json::decode<Job>(ends->text());
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(json::encode(back.value()), json::encode(shell));
  }
}

TEST(RedisDocumentEditTest, ALargeJobIsFinishedAroundItsPayload) {
  Job job;
  job.id = "0190aaaa-bbbb-7ccc-8ddd-eeeeffff0000";
  job.queue = "q \"payload\":[1] ";
  job.task_name = "t";
  job.payload = Bytes(400'000, 201);
  set_status(job, JobStatus::kRunning);
  const std::string doc = json::encode(job);

  std::optional<Job> read = decode_without_payload(doc);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->payload.empty());
  set_status(*read, JobStatus::kComplete);
  read->completed_at = 7;
  read->result = Bytes{1, 2, 3};
  Job finished = job;
  set_status(finished, JobStatus::kComplete);
  finished.completed_at = 7;
  finished.result = Bytes{1, 2, 3};
  EXPECT_EQ(with_payload_of(doc, *read), json::encode(finished));

  // Small, or not in the writer's form: decoded whole.
  job.payload.resize(100);
  EXPECT_FALSE(decode_without_payload(json::encode(job)).has_value());
  job.payload.resize(400'000);
  std::string spaced = doc;
  spaced.replace(spaced.find("\"payload\":"), 10, "\"payload\" :");
  EXPECT_FALSE(decode_without_payload(spaced).has_value());
}

}  // namespace
}  // namespace tovrin::storage::redis_backend
