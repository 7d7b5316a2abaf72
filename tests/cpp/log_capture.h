// SPDX-License-Identifier: Apache-2.0
// A process-wide log sink for tests: the first use installs it (the native
// logger takes one sink per process), and every record from then on is
// kept so a test can look for the ones it caused.
#pragma once

#include <string>
#include <vector>

#include "core/log.h"
#include "core/util/thread_annotations.h"

namespace tovrin::testing_util {

class LogCapture {
 public:
  // The capture, installed on first use. Fails the process when another
  // sink was installed first (a test binary installs none of its own).
  static LogCapture& get() {
    static LogCapture* capture = [] {
      auto* c = new LogCapture();
      if (!log::install_sink(&LogCapture::sink, log::Level::kTrace)) {
        std::abort();
      }
      return c;
    }();
    return *capture;
  }

  // The records kept so far whose target is `target`.
  std::vector<log::Record> with_target(const std::string& target) {
    MutexLock lock(mu_);
    std::vector<log::Record> out;
    for (const log::Record& r : records_) {
      if (r.target == target) out.push_back(r);
    }
    return out;
  }

 private:
  LogCapture() = default;
  static void sink(log::Record&& record) {
    LogCapture& c = get();
    MutexLock lock(c.mu_);
    c.records_.push_back(std::move(record));
  }

  Mutex mu_;
  std::vector<log::Record> records_ GUARDED_BY(mu_);
};

}  // namespace tovrin::testing_util
