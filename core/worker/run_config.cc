// SPDX-License-Identifier: Apache-2.0
// Task options to scheduler settings (strict: the first bad option is an
// error naming the option, its value and the task) and the queue options
// JSON to per-queue settings (lenient: whatever is unusable is left out).
#include "core/worker/run_config.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/json/free_form.h"
#include "core/json/json.h"
#include "core/scheduler/scheduler.h"
#include "core/storage/contract_floor.h"

namespace tovrin::worker {

namespace {

constexpr std::int64_t kDefaultMaxRetryDelayMs = 300'000;

std::int64_t saturating_ms(std::int64_t seconds) {
  std::int64_t ms = 0;
  if (!__builtin_mul_overflow(seconds, std::int64_t{1000}, &ms)) return ms;
  return seconds < 0 ? std::numeric_limits<std::int64_t>::min()
                     : std::numeric_limits<std::int64_t>::max();
}

// A float as the error texts show it (1.5, NaN, inf, -inf).
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return json::format_float(v);
}

// A rate the token bucket can run: a parsed text whose count is finite and
// above 0 (a bucket of 0, a negative or a NaN capacity would hold every job
// of the task back for good, or write nonsense into the bucket's row).
std::optional<RateSpec> usable_rate(std::string_view text) {
  std::optional<RateSpec> rate = RateSpec::parse(text);
  if (!rate || !std::isfinite(rate->count) || !(rate->count > 0)) {
    return std::nullopt;
  }
  return rate;
}

Result<std::optional<RateSpec>> task_rate(std::string_view option,
                                          const std::optional<std::string>& text,
                                          const std::string& task) {
  if (!text) return std::optional<RateSpec>();
  std::optional<RateSpec> rate = usable_rate(*text);
  if (rate) return rate;
  return CoreError::plain("invalid " + std::string(option) + " " +
                          storage::quote_debug(*text) + " for task " + task +
                          ": expected a rate like \"100/m\"");
}

// The value of `key` in `object` when it is a JSON integer that fits a
// signed 64-bit integer.
std::optional<std::int64_t> int64_member(const nlohmann::json& object,
                                         const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

QueueRunSettings queue_settings(const nlohmann::json& value) {
  QueueRunSettings settings;
  if (!value.is_object()) return settings;
  if (auto rate = value.find("rate_limit");
      rate != value.end() && rate->is_string()) {
    settings.config.rate_limit = usable_rate(rate->get_ref<const std::string&>());
  }
  if (auto limit = int64_member(value, "max_concurrent")) {
    // The low 32 bits, as the options have always been read.
    settings.config.max_concurrent =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(*limit));
  }
  auto target = int64_member(value, "codel_target_ms");
  auto interval = int64_member(value, "codel_interval_ms");
  if (target && interval && *target > 0 && *interval > 0) {
    settings.codel = scheduler::CodelSettings{*target, *interval};
  }
  if (auto order = value.find("dispatch_order");
      order != value.end() && order->is_string() &&
      order->get_ref<const std::string&>() == "lifo") {
    settings.lifo = true;
  }
  return settings;
}

}  // namespace

std::int64_t seconds_to_ms(double seconds) {
  // Negative zero passes as zero; NaN fails the comparison.
  if (!(seconds >= 0.0) || std::isinf(seconds)) return 0;
  const double ms = std::min(seconds, 9223372036854776.0) * 1000.0;
  // 2^63 is the first double past INT64_MAX.
  if (ms >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(ms);
}

Result<scheduler::TaskConfig> task_config_from_options(
    const TaskOptions& options) {
  const std::string& task = options.name;
  scheduler::TaskConfig config;
  if (options.retry_delays) {
    std::vector<std::int64_t> delays;
    delays.reserve(options.retry_delays->size());
    for (double d : *options.retry_delays) delays.push_back(seconds_to_ms(d));
    config.retry_delays = std::move(delays);
  }
  config.retry_base_delay_ms = seconds_to_ms(options.retry_backoff);
  config.max_retry_delay_ms = options.max_retry_delay
                                  ? saturating_ms(*options.max_retry_delay)
                                  : kDefaultMaxRetryDelayMs;
  config.max_retries = options.max_retries;

  TOVRIN_ASSIGN_OR_RETURN(config.rate_limit,
                          task_rate("rate_limit", options.rate_limit, task));
  TOVRIN_ASSIGN_OR_RETURN(config.retry_budget,
                          task_rate("retry_budget", options.retry_budget, task));

  if (options.circuit_breaker_threshold) {
    scheduler::BreakerSettings breaker;
    breaker.threshold = *options.circuit_breaker_threshold;
    if (options.circuit_breaker_window) {
      breaker.window_ms = saturating_ms(*options.circuit_breaker_window);
    }
    if (options.circuit_breaker_cooldown) {
      breaker.cooldown_ms = saturating_ms(*options.circuit_breaker_cooldown);
    }
    if (options.circuit_breaker_half_open_probes) {
      breaker.half_open_max_probes = *options.circuit_breaker_half_open_probes;
    }
    if (options.circuit_breaker_half_open_success_rate) {
      const double rate = *options.circuit_breaker_half_open_success_rate;
      if (!(rate >= 0.0 && rate <= 1.0)) {  // NaN fails both
        return CoreError::plain(
            "invalid circuit_breaker_half_open_success_rate " +
            float_text(rate) + " for task " + task +
            ": expected a number between 0 and 1");
      }
      breaker.half_open_success_rate = rate;
    }
    config.circuit_breaker = breaker;
  }

  if (options.on_excess && *options.on_excess != "defer") {
    if (*options.on_excess != "drop") {
      return CoreError::plain("invalid on_excess " +
                              storage::quote_debug(*options.on_excess) +
                              " for task " + task +
                              ": expected \"defer\" or \"drop\"");
    }
    config.on_excess_drop = true;
  }

  if (options.max_in_flight_per_task) {
    config.max_in_flight_per_task = static_cast<std::uint64_t>(
        std::max<std::int32_t>(*options.max_in_flight_per_task, 1));
  }
  if (options.max_concurrent) {
    // The limit counts the job being dispatched, so below 1 no job of the
    // task would ever run: each would be claimed and put back for good.
    if (*options.max_concurrent < 1) {
      return CoreError::plain("invalid max_concurrent " +
                              std::to_string(*options.max_concurrent) +
                              " for task " + task + ": expected at least 1");
    }
    config.max_concurrent = options.max_concurrent;
  }
  return config;
}

std::map<std::string, QueueRunSettings> read_queue_options(
    const std::optional<std::string>& json_text) {
  std::map<std::string, QueueRunSettings> queues;
  if (!json_text) return queues;
  const nlohmann::json parsed = json::parse_free_form(*json_text);
  if (!parsed.is_object()) return queues;
  for (const auto& [name, value] : parsed.items()) {
    queues.insert_or_assign(name, queue_settings(value));
  }
  return queues;
}

Result<RunConfig> build_run_config(const std::vector<TaskOptions>& tasks,
                                   const std::optional<std::string>& queue_json) {
  RunConfig config;
  config.tasks.reserve(tasks.size());
  for (const TaskOptions& options : tasks) {
    TOVRIN_ASSIGN_OR_RETURN(scheduler::TaskConfig task,
                            task_config_from_options(options));
    config.tasks.emplace_back(options.name, std::move(task));
  }
  config.queues = read_queue_options(queue_json);
  return config;
}

Status apply_run_config(const RunConfig& config,
                        scheduler::Scheduler& scheduler) {
  for (const auto& [name, task] : config.tasks) {
    TOVRIN_TRY(scheduler.register_task(name, task));
  }
  for (const auto& [queue, settings] : config.queues) {
    if (settings.codel) {
      TOVRIN_TRY(scheduler.set_codel_settings(queue, *settings.codel));
    }
    if (settings.lifo) scheduler.set_lifo(queue);
    scheduler.set_queue_config(queue, settings.config);
  }
  return ok_status();
}

}  // namespace tovrin::worker
