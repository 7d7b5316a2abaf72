// SPDX-License-Identifier: Apache-2.0
#include "python/py_queue/signal_watch.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <system_error>
#include <utility>

#include "core/util/test_duration.h"

#include "core/sync/thread_name.h"
#include "python/binding/ref.h"

namespace tovrin::py {

namespace {

// A pipe whose two ends are close-on-exec and non-blocking (the C signal
// handler must never block on it); false when none could be made.
bool open_pipe(int* read_end, int* write_end) {
  int fds[2];
  // pipe2 applies both flags as the pipe is created, leaving no gap in which another thread's fork
  // and exec could inherit the ends. On failure the outputs are untouched.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  *read_end = fds[0];
  *write_end = fds[1];
  return true;
}

// Resets the caller's variable to -1, so a second call does nothing and cannot close a descriptor
// that has since reused the number.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// signal.set_wakeup_fd(fd): the descriptor set before, or -1 (also when
// it could not be set; the error is dropped). Main thread, GIL held.
int set_wakeup_fd(int fd) {
  Ref signal = Ref::steal(PyImport_ImportModule("signal"));
  Ref previous = signal ? Ref::steal(PyObject_CallMethod(
                              signal.get(), "set_wakeup_fd", "i", fd))
                        : Ref();
  const long old = previous ? PyLong_AsLong(previous.get()) : -1;
  // -1 is both a valid answer (no descriptor) and PyLong_AsLong's error value, so the pending
  // error is what tells them apart.
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return -1;
  }
  return static_cast<int>(old);
}

// Compares the two thread objects by identity. Any failure is cleared and counts as "not the main
// thread", which keeps the watch off.
bool on_main_thread() {
  Ref threading = Ref::steal(PyImport_ImportModule("threading"));
  Ref current = threading ? Ref::steal(PyObject_CallMethod(
                                threading.get(), "current_thread", nullptr))
                          : Ref();
  Ref main = threading ? Ref::steal(PyObject_CallMethod(threading.get(),
                                                        "main_thread", nullptr))
                       : Ref();
  if (!current || !main) {
    PyErr_Clear();
    return false;
  }
  return current.get() == main.get();
}

}  // namespace

// With Python's initial handlers the result holds SIGINT alone: it has default_int_handler, while
// SIGTERM counts only when its handler carries the marker attribute.
std::vector<int> signals_that_stop_the_worker() {
  std::vector<int> out;
  Ref signal = Ref::steal(PyImport_ImportModule("signal"));
  if (!signal) {
    PyErr_Clear();
    return out;
  }
  Ref sigint = Ref::steal(PyObject_CallMethod(signal.get(), "getsignal", "i", SIGINT));
  Ref default_int = Ref::steal(PyObject_GetAttrString(signal.get(), "default_int_handler"));
  if (sigint && ((default_int && sigint.get() == default_int.get()) ||
                 PyObject_HasAttrString(sigint.get(), "_tovrin_stops_worker"))) {
    out.push_back(SIGINT);
  }
  Ref sigterm = Ref::steal(PyObject_CallMethod(signal.get(), "getsignal", "i", SIGTERM));
  if (sigterm && PyObject_HasAttrString(sigterm.get(), "_tovrin_stops_worker")) {
    out.push_back(SIGTERM);
  }
  PyErr_Clear();
  return out;
}

std::string ctrl_c_left_to_the_application() {
  const std::vector<int> stopping = signals_that_stop_the_worker();
  if (std::find(stopping.begin(), stopping.end(), SIGINT) != stopping.end() ||
      !on_main_thread()) {
    return "";
  }
  Ref signal = Ref::steal(PyImport_ImportModule("signal"));
  Ref sigint = signal ? Ref::steal(PyObject_CallMethod(signal.get(),
                                                       "getsignal", "i", SIGINT))
                      : Ref();
  Ref ignored = signal ? Ref::steal(PyObject_GetAttrString(signal.get(),
                                                           "SIG_IGN"))
                       : Ref();
  Ref fallback = signal ? Ref::steal(PyObject_GetAttrString(signal.get(),
                                                            "SIG_DFL"))
                        : Ref();
  PyErr_Clear();
  if (!sigint) return "";
  // The comparison returns -1 on error, so testing for 1 treats an error as no match; it is then
  // cleared before the next comparison.
  if (ignored && PyObject_RichCompareBool(sigint.get(), ignored.get(), Py_EQ) == 1) {
    PyErr_Clear();
    return "Ctrl-C is ignored (SIGINT is set to SIG_IGN in this process)";
  }
  PyErr_Clear();
  if (fallback &&
      PyObject_RichCompareBool(sigint.get(), fallback.get(), Py_EQ) == 1) {
    PyErr_Clear();
    return "Ctrl-C ends the process at once, without a stop (SIGINT is set "
           "to SIG_DFL)";
  }
  PyErr_Clear();
  return "Ctrl-C is left to the application's own SIGINT handler, which "
         "does not stop the worker (raise KeyboardInterrupt in it, or call "
         "request_shutdown(), to stop it)";
}

SignalWatch::SignalWatch(std::vector<int> signals,
                         std::function<void(int)> on_signal)
    : signals_(std::move(signals)), on_signal_(std::move(on_signal)) {
  // Returning early leaves thread_ unjoinable, which makes watching() false and the destructor a
  // no-op.
  if (signals_.empty() || !on_main_thread()) return;
  if (!open_pipe(&wakeup_read_, &wakeup_write_)) return;
  if (!open_pipe(&quit_read_, &quit_write_)) {
    close_fd(wakeup_read_);
    close_fd(wakeup_write_);
    return;
  }
  // The descriptor set before is put back as it was (-1: none); one that
  // cannot be replaced leaves the watch off.
  Ref signal = Ref::steal(PyImport_ImportModule("signal"));
  // Called directly, not through the set_wakeup_fd helper, because the helper returns -1 both for
  // "none set before" and for failure, and here a failure must undo the setup.
  Ref previous = signal ? Ref::steal(PyObject_CallMethod(
                              signal.get(), "set_wakeup_fd", "i", wakeup_write_))
                        : Ref();
  if (!previous || !PyLong_Check(previous.get())) {
    PyErr_Clear();
    for (int* fd : {&wakeup_read_, &wakeup_write_, &quit_read_, &quit_write_}) {
      close_fd(*fd);
    }
    return;
  }
  // Stored before the thread starts, since watch() reads it without a lock.
  previous_ = static_cast<int>(PyLong_AsLong(previous.get()));
  try {
    thread_ = std::thread([this] { watch(); });
  } catch (const std::system_error&) {
    // Python must stop writing to the pipe before its descriptors are closed below.
    set_wakeup_fd(previous_);
    for (int* fd : {&wakeup_read_, &wakeup_write_, &quit_read_, &quit_write_}) {
      close_fd(*fd);
    }
  }
}

namespace {
util::TestDuration g_watch_delay;
}  // namespace

// Zero or a negative value means no wait, as watch() sleeps only for a positive delay.
void TEST_set_signal_watch_delay_ms(std::int64_t ms) { g_watch_delay.set(ms); }

// The order matters: restore the old descriptor, wake the thread through the quit pipe, join it,
// then close. Closing before the join could leave the thread polling a number already reused
// elsewhere.
SignalWatch::~SignalWatch() {
  if (!thread_.joinable()) return;
  // From here the C handler writes where it wrote before this watch.
  set_wakeup_fd(previous_);
  const char quit = 0;
  while (::write(quit_write_, &quit, 1) < 0 && errno == EINTR) {
  }
  // The watch's thread never waits for the GIL, so joining it with the
  // GIL held cannot deadlock.
  thread_.join();
  for (int* fd : {&wakeup_read_, &wakeup_write_, &quit_read_, &quit_write_}) {
    close_fd(*fd);
  }
}

void SignalWatch::watch() {
  sync::set_current_thread_name("tovrin-signals");
  pollfd fds[2] = {{wakeup_read_, POLLIN, 0}, {quit_read_, POLLIN, 0}};
  for (;;) {
    // Waits without a timeout; a byte on the quit pipe is what ends an idle watch.
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Quit is tested first, so when both pipes are ready the thread ends and the waiting signal
    // bytes stay unread.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    // A larger burst is taken in turns: of 70 waiting bytes, 64 are read now and the other 6 make
    // the next poll return at once.
    unsigned char bytes[64];
    const ssize_t n = ::read(wakeup_read_, bytes, sizeof bytes);
    if (n <= 0) continue;
    // Every byte is forwarded, including signals this watch ignores, and before the delay and the
    // callback so that neither holds up the other reader.
    if (previous_ >= 0) {
      // Best effort, never blocking: what the other reader would have had.
      [[maybe_unused]] const ssize_t sent = ::write(previous_, bytes, static_cast<std::size_t>(n));
    }
    if (const std::int64_t delay = g_watch_delay.ms_or(0); delay > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    for (ssize_t i = 0; i < n; ++i) {
      // Each byte is one signal number. With signals_ holding only SIGINT (2), the bytes 2, 17, 2
      // call on_signal_ twice, so the callback must cope with repeats.
      const int signum = bytes[i];
      if (std::find(signals_.begin(), signals_.end(), signum) != signals_.end()) {
        on_signal_(signum);
      }
    }
  }
}

}  // namespace tovrin::py
