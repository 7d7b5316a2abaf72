// SPDX-License-Identifier: Apache-2.0
// The native logger's process-wide state: the maximum level (off until a
// sink is installed) and the one sink, set once and never replaced.
#include "core/log.h"

#include <ctime>

namespace tovrin::log {

namespace internal {
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::kOff)};
}  // namespace internal

namespace {
std::atomic<Sink> g_sink{nullptr};
}  // namespace

bool install_sink(Sink sink, Level max_level) {
  Sink expected = nullptr;
  if (sink == nullptr ||
      !g_sink.compare_exchange_strong(expected, sink,
                                      std::memory_order_acq_rel)) {
    return false;
  }
  internal::g_max_level.store(static_cast<std::uint8_t>(max_level),
                              std::memory_order_release);
  return true;
}

void emit(Level level, std::string_view target, std::string message,
          const char* file, std::uint32_t line) {
  if (!enabled(level)) return;
  Sink sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  sink(Record{level, std::string(target), std::move(message),
              file != nullptr ? file : "", line,
              static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 +
                  now.tv_nsec});
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kError: return "error";
    case Level::kWarn: return "warn";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
    case Level::kOff: break;
  }
  return "off";
}

}  // namespace tovrin::log
