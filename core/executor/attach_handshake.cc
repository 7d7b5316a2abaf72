// SPDX-License-Identifier: Apache-2.0
// The attach handshake and the blocking attach.
#include "core/executor/attach_handshake.h"

#include <algorithm>

#include "core/executor/attach_address.h"
#include "core/log.h"
#include "core/protocol/frames.h"
#include "core/protocol/version.h"
#include "core/uuid7.h"

namespace tovrin::executor {

// Opens an executor's session with the scheduler and turns the outcome into either a ready session
// or an error value. attach_blocking parses the address, connects and passes the transport to
// attach_handshake, which splits it, sets the timeouts, sends the message built by hello_for and
// judges the one answer that comes back. AttachError records which stage failed, and
// attach_blocking turns that into text. The config and the connection are moved along this path
// and end up in the ExecutorSession.
ExecutorConfig ExecutorConfig::make(std::string sdk, std::string version) {
  ExecutorConfig c;
  // Built before sdk is moved from on the next line; swapping the two would lose the prefix.
  c.executor_id = sdk + "-executor-" + new_uuid_v7();
  c.sdk = std::move(sdk);
  c.version = std::move(version);
  return c;
}

std::string AttachError::message() const {
  if (const auto* t = std::get_if<Transport>(&value_)) {
    return "attach transport failed: " + t->error.message();
  }
  if (const auto* p = std::get_if<Protocol>(&value_)) return p->error.message();
  return "the scheduler refused the attach (check the attach token)";
}

protocol::ExecutorMessage hello_for(const ExecutorConfig& config) {
  protocol::ExecutorMessage::Hello hello;
  hello.executor_id = config.executor_id;
  hello.sdk = config.sdk;
  hello.version = config.version;
  hello.tasks = config.tasks;
  hello.slots = config.slots;
  hello.protocol_version = protocol::kWorkerProtocolVersion;
  hello.capabilities = config.capabilities;
  // Appended only when missing, so a config that already lists the lease capability does not
  // announce it twice. The config's own list stays unchanged.
  if (std::find(hello.capabilities.begin(), hello.capabilities.end(),
                protocol::kCapLease) == hello.capabilities.end()) {
    hello.capabilities.emplace_back(protocol::kCapLease);
  }
  hello.token = config.token;
  return protocol::ExecutorMessage(std::move(hello));
}

bool has_side_channel(const std::vector<std::string>& capabilities) {
  return std::find(capabilities.begin(), capabilities.end(),
                   protocol::kCapSideChannel) != capabilities.end();
}

std::variant<ExecutorSession, AttachError> attach_handshake(
    Transport transport, ExecutorConfig config) {
  // Taken first, because split() consumes the transport and the name is still needed for the log
  // line and the session.
  std::string peer = transport.peer();
  Result<TransportParts> split = std::move(transport).split();
  if (!split.ok()) return AttachError(AttachError::Transport{split.error()});
  TransportParts parts = std::move(split).value();
  // Both timeouts are in place before the first byte is exchanged, so a peer that neither reads
  // nor answers cannot hold the caller without limit.
  if (Status s = parts.controls->set_write_timeout(config.write_timeout);
      !s.ok()) {
    return AttachError(AttachError::Transport{s.error()});
  }
  if (Status s = parts.controls->set_read_timeout(config.handshake_read_timeout);
      !s.ok()) {
    return AttachError(AttachError::Transport{s.error()});
  }
  protocol::ProtocolStatus sent = protocol::write_executor_frame(
      parts.writer->writer(), hello_for(config), {});
  if (!sent.ok()) return AttachError(AttachError::Protocol{sent.error()});

  auto answer = protocol::read_scheduler_frame_strict(parts.reader->reader());
  if (!answer.ok()) {
    // A close in place of an answer is how the scheduler refuses, so it becomes Refused; other
    // read errors stay protocol errors.
    if (answer.error().is(protocol::ProtocolError::Kind::kClosed)) {
      return AttachError(AttachError::Refused{});
    }
    return AttachError(AttachError::Protocol{answer.error()});
  }
  const auto* ack =
      answer->message.get_if<protocol::SchedulerMessage::HelloAck>();
  if (ack == nullptr) {
    return AttachError(
        AttachError::Protocol{protocol::ProtocolError::unexpected("hello_ack")});
  }
  if (ack->protocol_version != protocol::kWorkerProtocolVersion) {
    return AttachError(AttachError::Protocol{protocol::ProtocolError::version_mismatch(
        protocol::kWorkerProtocolVersion, ack->protocol_version)});
  }
  // From here the scheduler may stay silent between frames. With the handshake limit still set, by
  // default 10 seconds, a quiet session would fail on its first long read.
  if (Status s = parts.controls->set_read_timeout(std::nullopt); !s.ok()) {
    return AttachError(AttachError::Transport{s.error()});
  }
  TOVRIN_LOG_INFO(kExecutorTarget,
                  "[tovrin] executor " + config.executor_id +
                      " attached to scheduler " + ack->scheduler_id + " at " +
                      peer + " with " + std::to_string(config.slots) +
                      " slot(s)");
  // Only a notice: the attach still succeeds, and ExecutorShared later drops progress and log
  // lines itself.
  if (!has_side_channel(ack->capabilities)) {
    TOVRIN_LOG_INFO(kExecutorTarget,
                    "[tovrin] scheduler " + ack->scheduler_id +
                        " advertises no side-channel; progress and task logs "
                        "from tasks on executor " +
                        config.executor_id + " will be dropped");
  }
  ExecutorSession session;
  session.scheduler_id = ack->scheduler_id;
  session.scheduler_capabilities = ack->capabilities;
  session.config = std::move(config);
  session.peer = std::move(peer);
  session.reader = std::move(parts.reader);
  session.controls = std::move(parts.controls);
  session.writer = std::move(parts.writer);
  return session;
}

std::variant<ExecutorSession, std::string> attach_blocking(
    std::string_view address, ExecutorConfig config) {
  Result<AttachAddress> parsed = AttachAddress::parse(address);
  if (!parsed.ok()) return parsed.error().message();
  Result<Transport> transport =
      parsed->connect(std::chrono::milliseconds(10000));
  if (!transport.ok()) {
    return "could not reach the scheduler at " + parsed->display() + ": " +
           transport.error().message();
  }
  auto shaken = attach_handshake(std::move(transport).value(), std::move(config));
  if (auto* error = std::get_if<AttachError>(&shaken)) {
    // A refusal is returned without the address prefix, since the connection itself worked and the
    // text already says what to check.
    if (error->refused()) return error->message();
    return "could not attach to " + parsed->display() + ": " + error->message();
  }
  return std::move(std::get<ExecutorSession>(shaken));
}

}  // namespace tovrin::executor
