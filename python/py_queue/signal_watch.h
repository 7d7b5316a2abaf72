// SPDX-License-Identifier: Apache-2.0
// The signals that stop a worker, seen the moment they arrive. Python runs
// a signal's handler only on the main thread and only once that thread
// holds the GIL, which a task thread may keep for long (a large payload's
// decode, a long C call): the stop would begin, and the jobs not started
// be marked and given back, only then. The interpreter also writes each
// signal's number to its wakeup descriptor from the C handler itself; a
// native thread ("tovrin-signals") reads it there and begins the stop's
// native part at once (Run::stop_on_signal). The Python handler still runs
// later and takes the stop over.
//
// THREAD SAFETY: built and destroyed on the thread that runs the worker
// with the GIL held; `on_signal` runs on the watch's own thread, without
// the GIL, with nothing of this object locked.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tovrin::py {

class SignalWatch {
 public:
  // Watches for the signals of `signals` and runs `on_signal` with each
  // one's number as it arrives; a descriptor set before (an event loop's)
  // still receives every signal's byte. Only on the main thread (the only
  // one whose handlers Python runs); elsewhere, or when a descriptor or
  // the thread cannot be made, it watches nothing and the handlers alone
  // stop the worker, as without it. REQUIRES the GIL.
  SignalWatch(std::vector<int> signals, std::function<void(int)> on_signal);
  // Puts the previous wakeup descriptor back and joins the thread. REQUIRES
  // the GIL, on the thread that built it.
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  bool watching() const { return thread_.joinable(); }

 private:
  void watch();

  const std::vector<int> signals_;
  const std::function<void(int)> on_signal_;
  int wakeup_read_ = -1;
  int wakeup_write_ = -1;
  int quit_read_ = -1;
  int quit_write_ = -1;
  // The descriptor set before this watch (-1: none).
  int previous_ = -1;
  std::thread thread_;
};

// The signals whose Python handler, as set now, begins a worker's stop:
// SIGINT with Python's default handler (KeyboardInterrupt), SIGTERM with
// the package's own; either with a handler marked `_tovrin_stops_worker`
// (one that stops the worker as those do).
// REQUIRES the GIL; never leaves an error set.
std::vector<int> signals_that_stop_the_worker();

// What Ctrl-C does to a worker run on this thread, when it is not the
// worker's stop: "" when it stops the worker (Python's own SIGINT handler,
// or one marked as stopping it) or off the main thread (whose handlers
// the worker never sees); otherwise what the handler set now does instead
// (ignored, the process ended at once, or the application's own handler).
// REQUIRES the GIL; never leaves an error set.
std::string ctrl_c_left_to_the_application();

// How long the watch waits before it acts on a signal it has read (0:
// not at all), for the tests where a handler runs first. Any thread.
void TEST_set_signal_watch_delay_ms(std::int64_t ms);

}  // namespace tovrin::py
