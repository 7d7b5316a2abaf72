// SPDX-License-Identifier: Apache-2.0
// The size bound of Redis job documents: the length a payload takes in a
// document is what the JSON writer writes, and a new job is refused only
// when it would not leave room to finish under the server's limit.
#include <gtest/gtest.h>

#include <string>

#include "core/job.h"
#include "core/json/json.h"
#include "core/storage/redis_backend/document_limit.h"

namespace tovrin::storage::redis_backend {
namespace {

TEST(RedisDocumentLimitTest, PayloadLengthIsWhatTheWriterWrites) {
  Bytes every;
  for (int b = 0; b < 256; ++b) every.push_back(static_cast<std::uint8_t>(b));
  for (const Bytes& bytes : {Bytes{}, Bytes{0}, Bytes{9, 10, 99, 100, 255},
                             every}) {
    EXPECT_EQ(bytes_json_length(bytes), json::encode(bytes).size());
  }
}

TEST(RedisDocumentLimitTest, ANewJobMustLeaveRoomToFinish) {
  NewJob request;
  request.queue = "default";
  request.task_name = "t";
  request.payload = Bytes(1000, 200);  // 3999 bytes as JSON
  const std::uint64_t roomy = 64 * 1024 + 8 * 1024;
  EXPECT_TRUE(check_new_job_fits(request, roomy).ok());
  Status refused = check_new_job_fits(request, 64 * 1024 + 1024);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(ErrorKind::kPermanent));
  EXPECT_NE(refused.error().message().find("proto-max-bulk-len"),
            std::string::npos);
  EXPECT_NE(refused.error().message().find(std::to_string(64 * 1024 + 1024)),
            std::string::npos);
}

}  // namespace
}  // namespace tovrin::storage::redis_backend
