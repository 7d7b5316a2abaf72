// SPDX-License-Identifier: Apache-2.0
// The native logger: every log line of the core and of the extension goes
// through here, tagged with a module-path target ("tovrin_core::storage").
// Records are dropped until a sink is installed (the Python bridge installs
// one); the level test runs before any message text is built.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovrin::log {

// Severity, most severe first; a record passes when level <= max_level().
enum class Level : std::uint8_t {
  kOff = 0,
  kError = 1,
  kWarn = 2,
  kInfo = 3,
  kDebug = 4,
  kTrace = 5,
};

struct Record {
  Level level = Level::kInfo;
  std::string target;
  std::string message;
  const char* file = "";  // static storage (__FILE__)
  std::uint32_t line = 0;
  // When it was logged: Unix time in ns (0: not known). A record may reach
  // its sink's readers later (Python's logging, once the GIL is free).
  std::int64_t unix_ns = 0;
};

// Receives every record that passed the level test. Runs on the logging
// thread, so it must not block for long, take the GIL or log itself.
using Sink = void (*)(Record&& record);

namespace internal {
extern std::atomic<std::uint8_t> g_max_level;
}  // namespace internal

// Cannot fail; cheap enough for every call site.
inline bool enabled(Level level) {
  return static_cast<std::uint8_t>(level) <=
         internal::g_max_level.load(std::memory_order_relaxed);
}

// Installs the process-wide sink and its maximum level. Returns false and
// changes nothing when a sink is already installed.
bool install_sink(Sink sink, Level max_level);

// Hands a record to the sink (dropped when none is installed).
void emit(Level level, std::string_view target, std::string message,
          const char* file, std::uint32_t line);

// "error", "warn", "info", "debug", "trace" ("off" for kOff).
std::string_view level_name(Level level);

}  // namespace tovrin::log

// The message expression is evaluated only when the level is enabled.
#define TOVRIN_LOG(level, target, message)                                \
  do {                                                                    \
    if (::tovrin::log::enabled(level))                                    \
      ::tovrin::log::emit(level, target, message, __FILE__, __LINE__);    \
  } while (0)
#define TOVRIN_LOG_ERROR(target, message) \
  TOVRIN_LOG(::tovrin::log::Level::kError, target, message)
#define TOVRIN_LOG_WARN(target, message) \
  TOVRIN_LOG(::tovrin::log::Level::kWarn, target, message)
#define TOVRIN_LOG_INFO(target, message) \
  TOVRIN_LOG(::tovrin::log::Level::kInfo, target, message)
#define TOVRIN_LOG_DEBUG(target, message) \
  TOVRIN_LOG(::tovrin::log::Level::kDebug, target, message)
#define TOVRIN_LOG_TRACE(target, message) \
  TOVRIN_LOG(::tovrin::log::Level::kTrace, target, message)
