// SPDX-License-Identifier: Apache-2.0
// A stand-in for `python -m tovrin.prefork <app>` in the prefork pool's
// tests: run as `fake_prefork_child -m tovrin.prefork <behaviour>`, it
// speaks the executor side of the worker protocol on its standard input
// and output, and the last argument (comma-separated words) picks what it
// does:
//
//   silent       never says hello          exit      exits (code 3) at once
//   v2           hello with version 2      caps=X+Y  claims capabilities X, Y
//                                                    (default steps+lease)
//   answer       answers each job with success (default)
//   hold         answers a job only when its cancel arrives
//   cancelled    with hold: answers the cancel with `cancelled`
//   never        reads jobs, never answers
//   die          exits (code 7) on receiving a job
//   garbage      writes an undecodable frame on receiving a job
//   wrong-job    answers a job for another id first, then for the right one
//   stale-lease  answers with a lease it was not given first, then rightly
//   bad-counts   answers with a failure whose retry counters are made up
//   step         commits a step first and returns the step_ack it got
//   stubborn     ignores the shutdown frame
//   deaf         closes its input after the hello_ack and then waits, alive,
//                until killed (a job written to it breaks the pipe); as the
//                odd one, it appends " deaf" to its file once it has
//   chatty       reports progress 10, 20, 30 and one task-log line (extra
//                "x") before answering
//   snapshot     appends " steps=<job_steps body>" to its result (the
//                snapshot shipped ahead of the job, "-" when none came)
//   starts       claims "started" and says "started" as it takes up each
//                job, but for `die` (it dies before the start) and `never`
//                (it never begins: a frozen hand-off)
//   die-running  with starts: says "started", then exits (code 7)
//   returns      with starts: says "returned" right after "started", then
//                takes 600 ms before it answers (a large result's encoding)
//
// A success's result is "pid=<pid> <job header>", or "fds=<list>" (word
// `fds`: its open descriptors) or "owner=<TOVRIN_CLAIM_OWNER or -unset->"
// (word `owner`). With FAKE_CHILD_ACK_FILE set, the hello_ack header is
// appended to that file. With FAKE_CHILD_HELLO_GATE set, the child says
// hello only once that file exists (a child importing a large
// application). With FAKE_CHILD_ODD_ONE=<file> and FAKE_CHILD_ODD=<word>,
// the one child that creates that file writes its pid there and takes the
// word too (one child of a pool that hangs or goes deaf).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/protocol/fd_stream.h"
#include "core/protocol/frames.h"
#include "core/protocol/version.h"

namespace {

using tovrin::protocol::ExecutorMessage;
using tovrin::protocol::SchedulerMessage;

std::set<std::string> g_words;
// The body of the job_steps frame that came ahead of the current job.
std::optional<std::string> g_snapshot;
bool has(const std::string& w) { return g_words.count(w) > 0; }

tovrin::protocol::FdWriter& out() {
  static tovrin::protocol::FdWriter w(1);
  return w;
}

void send(const ExecutorMessage& m, const std::string& body = "") {
  auto r = tovrin::protocol::write_executor_frame(
      out(), m,
      std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  if (!r.ok()) std::_Exit(11);
}

std::string open_fds() {
  std::string list;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return "?";
  const int own = dirfd(d);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (std::atoi(e->d_name) == own) continue;
    list += (list.empty() ? "" : ",") + std::string(e->d_name);
  }
  closedir(d);
  return list;
}

std::string result_for(const SchedulerMessage::Job& job) {
  if (has("fds")) return "fds=" + open_fds();
  if (has("owner")) {
    const char* v = std::getenv("TOVRIN_CLAIM_OWNER");
    return std::string("owner=") + (v != nullptr ? v : "-unset-");
  }
  return "pid=" + std::to_string(getpid()) + " " +
         SchedulerMessage(job).to_json();
}

void success(const SchedulerMessage::Job& job, std::optional<std::string> lease,
             const std::string& id, const std::string& result) {
  ExecutorMessage::Success s;
  s.job_id = id;
  s.result_len = result.size();
  s.task_name = job.task_name;
  s.wall_time_ns = 1;
  s.lease = std::move(lease);
  send(ExecutorMessage(s), result);
}

void answer(const SchedulerMessage::Job& job, tovrin::protocol::BufferedReader& in) {
  if (has("garbage")) {
    if (!out().writer().write(std::string_view("this is not a frame\n")).ok() ||
        !out().writer().flush().ok()) {
      std::_Exit(12);
    }
    return;
  }
  if (has("wrong-job")) success(job, job.lease, "not-" + job.id, "x");
  if (has("stale-lease")) success(job, std::string("bogus-lease"), job.id, "x");
  if (has("bad-counts")) {
    ExecutorMessage::Failure f;
    f.job_id = job.id;
    f.error = "boom";
    f.retry_count = 99;
    f.max_retries = 100;
    f.task_name = job.task_name;
    f.should_retry = true;
    f.lease = job.lease;
    send(ExecutorMessage(f));
    return;
  }
  std::string result = result_for(job);
  if (has("chatty")) {
    for (int p : {10, 20, 30}) {
      send(ExecutorMessage(ExecutorMessage::Progress{job.id, p, job.lease}));
    }
    ExecutorMessage::TaskLog log;
    log.job_id = job.id;
    log.task_name = job.task_name;
    log.level = "info";
    log.message = "working";
    log.extra_len = 1;
    log.lease = job.lease;
    send(ExecutorMessage(log), "x");
  }
  if (has("step")) {
    ExecutorMessage::StepCommit c;
    c.job_id = job.id;
    c.seq = 4;
    c.step_key = "fetch";
    c.payload_len = 2;
    c.lease = job.lease;
    send(ExecutorMessage(c), "ok");
    auto ack = tovrin::protocol::read_scheduler_frame_strict(in);
    if (!ack.ok()) std::_Exit(13);
    result = ack->message.to_json();
  }
  if (has("snapshot")) {
    result += " steps=" + g_snapshot.value_or("-");
    g_snapshot.reset();
  }
  success(job, job.lease, job.id, result);
}

}  // namespace

int main(int argc, char** argv) {
  std::string spec = argc > 0 ? argv[argc - 1] : "";
  std::stringstream ss(spec);
  for (std::string w; std::getline(ss, w, ',');) g_words.insert(w);
  const char* odd_one = std::getenv("FAKE_CHILD_ODD_ONE");
  const char* odd = std::getenv("FAKE_CHILD_ODD");
  if (odd_one != nullptr && odd != nullptr) {
    const int fd = open(odd_one, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      const std::string pid = std::to_string(getpid());
      if (write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
        return 12;
      }
      close(fd);
      g_words.insert(odd);
    }
  }
  if (has("exit")) return 3;
  if (has("silent")) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }

  if (const char* gate = std::getenv("FAKE_CHILD_HELLO_GATE")) {
    while (access(gate, F_OK) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  ExecutorMessage::Hello hello;
  hello.executor_id = "fake";
  hello.sdk = "fakesdk";
  hello.version = "9.9";
  hello.slots = 1;
  hello.protocol_version = has("v2") ? 2 : tovrin::protocol::kWorkerProtocolVersion;
  hello.capabilities = {"steps", "lease"};
  if (has("starts")) hello.capabilities.push_back("started");
  for (const std::string& w : g_words) {
    if (w.rfind("caps=", 0) != 0) continue;
    hello.capabilities.clear();
    std::stringstream cs(w.substr(5));
    for (std::string c; std::getline(cs, c, '+');) hello.capabilities.push_back(c);
  }
  send(ExecutorMessage(hello));

  tovrin::protocol::FdReader in(0);
  auto ack = tovrin::protocol::read_scheduler_frame_strict(in);
  if (!ack.ok()) return 10;
  if (const char* file = std::getenv("FAKE_CHILD_ACK_FILE")) {
    std::ofstream(file, std::ios::app) << ack->message.to_json() << "\n";
  }
  if (has("deaf")) {
    close(0);
    // Says so after its pid in the odd one's file, when it is that one.
    if (odd_one != nullptr) std::ofstream(odd_one, std::ios::app) << " deaf";
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }

  std::optional<SchedulerMessage::Job> held;
  for (;;) {
    auto frame = tovrin::protocol::read_scheduler_frame_strict(in);
    if (!frame.ok()) return 0;  // the pool closed our input
    const SchedulerMessage& m = frame->message;
    if (m.get_if<SchedulerMessage::Shutdown>() != nullptr) {
      if (has("stubborn")) continue;
      return 0;
    }
    if (const auto* cancel = m.get_if<SchedulerMessage::Cancel>()) {
      if (!held || held->id != cancel->job_id) continue;
      if (has("cancelled")) {
        ExecutorMessage::Cancelled c;
        c.job_id = held->id;
        c.task_name = held->task_name;
        c.lease = held->lease;
        send(ExecutorMessage(c));
      } else {
        answer(*held, in);
      }
      held.reset();
      continue;
    }
    if (m.get_if<SchedulerMessage::JobSteps>() != nullptr) {
      g_snapshot = std::string(frame->body.begin(), frame->body.end());
      continue;
    }
    const auto* job = m.get_if<SchedulerMessage::Job>();
    if (job == nullptr) continue;
    if (has("die")) return 7;
    if (has("never")) continue;
    if (has("starts")) {
      send(ExecutorMessage(ExecutorMessage::Started{job->id, job->lease}));
      if (has("die-running")) return 7;
      if (has("returns")) {
        send(ExecutorMessage(ExecutorMessage::Returned{job->id, job->lease}));
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
      }
    }
    if (has("hold")) {
      held = *job;
      continue;
    }
    answer(*job, in);
  }
}
