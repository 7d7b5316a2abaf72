// SPDX-License-Identifier: Apache-2.0
// Frames of the worker protocol: header and body on the stream, the limits
// on both sides, the strict and tolerant readers and their error kinds, and
// frame I/O over a real pipe and socketpair (partial reads and writes, a
// peer that went away).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/protocol/fd_stream.h"
#include "core/protocol/frames.h"

namespace tovrin::protocol {
namespace {

using E = ExecutorMessage;
using S = SchedulerMessage;
using Kind = ProtocolError::Kind;

// The span borrows the characters of `s` and copies nothing, so the string passed in has to
// outlive every use of the result. The callers here pass named strings that live to the end of
// their test.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A job header declaring `n` body bytes.
std::string job_header(std::uint64_t n) {
  // Returns the header's JSON without the closing newline, so callers add their own line ending
  // and whatever body they want, even one that does not match `n`. Fields are positional: the
  // third is the body length, and the fourth is the retry count that exchange_frames reads back.
  return S(S::Job{"j", "t", n, 0, 0, "q", 1, {}, {}, {}, {}}).to_json();
}

// ---- Writers ----

TEST(ProtocolFrames, WritersLayHeaderNewlineAndBodyInOneFlush) {
  StringSink sink;
  BufferedWriter out(sink);
  // Five bytes with a newline among them: the body's end is found by the declared length, not by a
  // line ending.
  const std::string body = "ab\ncd";
  ASSERT_TRUE(write_scheduler_frame(
                  out, S::Job{"j", "t", 5, 0, 0, "q", 1, {}, {}, {}, {}},
                  bytes_of(body))
                  .ok());
  // Counted before any other frame is written, since each later frame may add a call of its own.
  // One call means that header, newline and body were gathered before they reached the sink.
  EXPECT_EQ(sink.write_calls(), 1u);
  ASSERT_TRUE(write_cancel_frame(out, "j").ok());
  ASSERT_TRUE(write_executor_frame(out, E::Heartbeat{2}, {}).ok());
  // Nothing separates a body from the next header: the `d` that ends the body is followed directly
  // by the cancel frame's opening brace. Frames without a body end at their newline.
  EXPECT_EQ(sink.data(), job_header(5) + "\n" + body +
                             R"({"type":"cancel","job_id":"j"})"
                             "\n"
                             R"({"type":"heartbeat","free_slots":2})"
                             "\n");
}

// Each refusal below has a different cause, and all of them share one writer and sink, so a stray
// byte from any of them would show in the checks at the end.
TEST(ProtocolFrames, WritersRefuseBadFramesAndWriteNothing) {
  StringSink sink;
  BufferedWriter out(sink);
  const std::string nine(9, 'x');
  auto mismatch = write_scheduler_frame(
      out, S::Job{"j", "t", 10, 0, 0, "q", 1, {}, {}, {}, {}}, bytes_of(nine));
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().kind(), Kind::kLengthMismatch);
  EXPECT_EQ(mismatch.error().message(),
            "frame declared 10 payload bytes but 9 were supplied");

  // Bodies over the limit are refused at the sender, before the length is
  // even compared with a body that could not exist.
  std::vector<std::uint8_t> big(kMaxPayloadBytes + 1);
  // Declared and actual length agree here (67108865 both), which leaves the limit as the sole
  // ground for refusal.
  auto too_big = write_executor_frame(
      out, E::Success{"j", big.size(), "t", 0, {}}, big);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().message(),
            "frame payload of 67108865 bytes exceeds the 67108864 byte limit");

  // The message alone has 65536 characters, so the JSON around it is certain to push the header
  // past the limit.
  auto long_header = write_executor_frame(
      out, E::TaskLog{"j", "t", "INFO", std::string(kMaxHeaderBytes, 'm'), {},
                      {}},
      {});
  ASSERT_FALSE(long_header.ok());
  EXPECT_EQ(long_header.error().message(), "frame header exceeds 65536 bytes");

  // The byte 0xff cannot occur in UTF-8, so this job id has no valid JSON form and the frame is
  // refused as malformed instead of being sent with altered text.
  auto bad_text =
      write_executor_frame(out, E::Progress{"j\xff", 1, {}}, {});
  ASSERT_FALSE(bad_text.ok());
  EXPECT_EQ(bad_text.error().kind(), Kind::kMalformed);

  EXPECT_EQ(sink.data(), "");
  // A refused frame is the caller's error and leaves the writer usable, unlike a failed write to
  // the peer, after which broken() stays true.
  EXPECT_FALSE(out.broken());
  // The stream is intact: the next frame goes out whole.
  ASSERT_TRUE(write_cancel_frame(out, "j").ok());
  EXPECT_EQ(sink.data(), "{\"type\":\"cancel\",\"job_id\":\"j\"}\n");
}

TEST(ProtocolFrames, AHeaderAtTheLimitIsWrittenAndRead) {
  // 65535 header bytes and the newline make exactly the limit.
  const std::string prefix = R"({"type":"cancel","job_id":")";
  // Worked out: 65536 less 1 for the newline, 27 for the prefix and 2 for the closing quote and
  // brace gives an id of 65506 characters. One more would put the frame over the limit.
  const std::string id(kMaxHeaderBytes - 1 - prefix.size() - 2, 'i');
  StringSink sink;
  BufferedWriter out(sink);
  ASSERT_TRUE(write_cancel_frame(out, id).ok());
  ASSERT_EQ(sink.data().size(), kMaxHeaderBytes);
  // The source hands out at most 1000 bytes at a time, so the reader has to put the header
  // together from 66 reads.
  MemorySource src(sink.data(), 1000);
  BufferedReader in(src);
  auto frame = read_scheduler_frame_strict(in);
  ASSERT_TRUE(frame.ok()) << frame.error().message();
  EXPECT_EQ(frame->message, S(S::Cancel{id}));
}

// ---- Readers ----

struct StreamCase {
  // Shown through SCOPED_TRACE, so that a failure in the loop names its case.
  std::string name;
  std::string stream;
  std::string error;  // display text of the first read's error
};

TEST(ProtocolFrames, ReaderErrorsHaveTheirKindsAndTexts) {
  const std::string beat = R"({"type":"heartbeat","free_slots":1})";
  // The texts are compared whole, positions included. In `{"type":"nap"}` the closing quote of the
  // value is column 13; the heartbeat is 35 characters long, so the `x` after it is column 36. An
  // end of stream before any header byte is a clean close, while one inside a header or body is an
  // I/O error. The body over the limit has just three bytes behind it, yet the limit is what gets
  // reported, since the length is judged before the body is read.
  const StreamCase cases[] = {
      {"ended at a frame boundary", "", "peer closed the connection"},
      {"ended inside a header", R"({"type":"heart)",
       "protocol I/O error: peer closed mid-header"},
      {"header over the limit", std::string(kMaxHeaderBytes, ' ') + "\n",
       "frame header exceeds 65536 bytes"},
      {"empty line", "\n",
       "malformed frame header: EOF while parsing a value at line 2 column 0"},
      {"unknown type", R"({"type":"nap"})"
                       "\n",
       "malformed frame header: unknown variant `nap`, expected one of "
       "`hello`, `heartbeat`, `progress`, `task_log`, `success`, `failure`, "
       "`cancelled`, `step_commit`, `slept`, `started`, `returned` at line 1 "
       "column 13"},
      {"trailing characters", beat + "x\n",
       "malformed frame header: trailing characters at line 1 column 36"},
      {"wrong field type", R"({"type":"heartbeat","free_slots":"1"})"
                           "\n",
       "malformed frame header: invalid type: string \"1\", expected u32"},
      {"duplicate key", R"({"type":"heartbeat","free_slots":1,"free_slots":1})"
                        "\n",
       "malformed frame header: duplicate field `free_slots`"},
      {"body over the limit",
       R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"k","kind":"run","payload_len":67108865})"
       "\nabc",
       "frame payload of 67108865 bytes exceeds the 67108864 byte limit"},
      {"ended inside a body",
       R"({"type":"success","job_id":"j","result_len":4,"task_name":"t","wall_time_ns":0})"
       "\nabc",
       "protocol I/O error: peer closed mid-body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh source and reader for each case, because a failed read can leave part of the stream
    // unread.
    MemorySource src(c.stream);
    BufferedReader in(src);
    auto r = read_executor_frame(in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(ProtocolFrames, HeaderErrorsStopAtTheLimitAndLeaveBodiesUnread) {
  {
    // 65536 bytes without a newline: nothing past the limit is consumed.
    const std::string stream = std::string(kMaxHeaderBytes, 'x') + "tail";
    // Source and reader both work in pieces of 4096, and 16 of these make exactly 65536. The
    // reader therefore reaches the limit at the end of a piece, and the four bytes of `tail` stay
    // in the source; with a size that does not divide the limit, some of them could be buffered
    // along with the header.
    MemorySource src(stream, 4096);
    BufferedReader in(src, 4096);
    auto r = read_frame_header(in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Kind::kHeaderTooLong);
    EXPECT_EQ(src.remaining(), 4u);
  }
  {
    // A declared length past the limit reads not one body byte.
    const std::string stream = job_header(kMaxPayloadBytes + 1) + "\n" +
                               std::string(100000, 'b');
    // Pieces of 100 bytes bound how much of the body can arrive together with the end of the
    // header.
    MemorySource src(stream, 100);
    BufferedReader in(src, 100);
    auto r = read_scheduler_frame(in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Kind::kPayloadTooLarge);
    EXPECT_EQ(r.error().declared(), kMaxPayloadBytes + 1);
    // The piece that holds the header's newline may carry some body bytes with it, fewer than 100;
    // beyond that the source must be untouched.
    EXPECT_GE(src.remaining(), 100000u - 100u);
  }
  {
    // The source and reader are gone before the result is looked at, so the error has to stand
    // without them.
    auto r = [] {
      MemorySource src("{\"type\":\"x\"");
      BufferedReader in(src);
      return read_frame_header(in);
    }();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Kind::kIo);
    // Tells an end of stream inside a frame from other I/O errors; an end between frames has the
    // kind kClosed instead.
    EXPECT_TRUE(r.error().is_unexpected_eof());
  }
}

TEST(ProtocolFrames, BodiesAtTheLimitAndWithNewlinesAreReadIntact) {
  const std::string body = "line1\nline2\n\n";
  // The first header ends in `\r\n`: the carriage return counts as JSON whitespace, and the 13
  // body bytes start after the newline. The body itself ends in two newlines, which must not be
  // taken for the start of the next frame.
  std::string stream = job_header(body.size()) + "\r\n" + body +
                       R"({"type":"shutdown"})"
                       "\n" +
                       job_header(kMaxPayloadBytes) + "\n" +
                       std::string(kMaxPayloadBytes, 'z');
  MemorySource src(stream, 4093);  // partial reads throughout
  BufferedReader in(src);
  auto first = read_scheduler_frame_strict(in);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(text_of(first->body), body);
  auto second = read_scheduler_frame_strict(in);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->message, S(S::Shutdown{}));
  EXPECT_TRUE(second->body.empty());
  auto third = read_scheduler_frame_strict(in);
  ASSERT_TRUE(third.ok()) << third.error().message();
  EXPECT_EQ(third->body.size(), kMaxPayloadBytes);
  EXPECT_EQ(third->body.back(), 'z');
  // A clean close here shows that the largest body was consumed to its last byte and no further.
  auto end = read_scheduler_frame_strict(in);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().kind(), Kind::kClosed);
}

// An unknown type is handed to the caller as Unknown, one for each read, and its body is consumed
// on the way. The cancel frame at the end parses only if every skip stopped exactly at the next
// header.
TEST(ProtocolFrames, TolerantReaderSkipsUnknownTypesWithTheirBodies) {
  // Three ways to give a length: a body with a newline inside it, a length key that comes before
  // the type, and a null length, which means no body.
  const std::string stream =
      std::string(R"({"type":"gossip","payload_len":5})") + "\nab\ncd" +
      R"({"result_len":3,"type":"note"})" + "\nxyz" +
      R"({"type":"memo","extra_len":null})" + "\n" +
      R"({"type":"cancel","job_id":"j"})" + "\n";
  MemorySource src(stream, 3);
  BufferedReader in(src);
  for (const char* type : {"gossip", "note", "memo"}) {
    auto r = read_scheduler_frame(in);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const auto* unknown = std::get_if<SchedulerFrame::Unknown>(&r->value);
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(unknown->type, type);
  }
  auto cancel = read_scheduler_frame(in);
  ASSERT_TRUE(cancel.ok());
  const auto* m = std::get_if<SchedulerFrame::Message>(&cancel->value);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->message, S(S::Cancel{"j"}));
}

TEST(ProtocolFrames, TolerantReaderNeverSkipsWhatItShouldRefuse) {
  // Skipping needs a header that is sound and a length that is clear. `payload_len` and
  // `extra_len` together count as a length given twice, though the keys differ, because the body's
  // end would be in doubt. In such cases the error is the unknown-variant one, at column 16, where
  // the quote after `gossip` stands. The size limit holds for bodies that would be thrown away
  // too.
  const StreamCase cases[] = {
      {"known type missing a field",
       R"({"type":"job","id":"j","payload_len":0})"
       "\n",
       "malformed frame header: missing field `task_name`"},
      {"type not a string", R"({"type":7})"
                            "\n",
       "malformed frame header: invalid type: integer `7`, expected variant "
       "identifier at line 1 column 9"},
      {"text after the object", R"({"type":"gossip"} x)"
                                "\n",
       "malformed frame header: unknown variant `gossip`, expected one of "
       "`hello_ack`, `job`, `job_steps`, `step_ack`, `cancel`, `shutdown` at "
       "line 1 column 16"},
      {"length given twice",
       R"({"type":"gossip","payload_len":1,"extra_len":1})"
       "\nx",
       "malformed frame header: unknown variant `gossip`, expected one of "
       "`hello_ack`, `job`, `job_steps`, `step_ack`, `cancel`, `shutdown` at "
       "line 1 column 16"},
      {"unknown type with a body over the limit",
       R"({"type":"gossip","payload_len":67108865})"
       "\n",
       "frame payload of 67108865 bytes exceeds the 67108864 byte limit"},
      {"unknown type whose body is cut short",
       R"({"type":"gossip","payload_len":5})"
       "\nab",
       "protocol I/O error: peer closed mid-body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource src(c.stream);
    BufferedReader in(src);
    auto r = read_scheduler_frame(in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The strict reader does not skip unknown types.
  MemorySource src(R"({"type":"gossip"})"
                   "\n");
  BufferedReader in(src);
  // The same header without the stray text is one that the tolerant reader would return as
  // Unknown.
  auto strict = read_scheduler_frame_strict(in);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().kind(), Kind::kMalformed);
}

TEST(ProtocolFrames, PreambleReadsTypeAndAnyLengthKey) {
  // The nested value under `x` is passed over, the trailing space is accepted, and the length may
  // stand before the type. Whatever key it came under, it ends up in `payload_len`.
  auto p = parse_frame_preamble(R"({"x":[{}],"extra_len":9,"type":"t"} )");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->type, "t");
  EXPECT_EQ(p->payload_len, 9u);
  // A type is required, a repeated length key is refused even when both values agree, and a length
  // cannot be negative.
  EXPECT_FALSE(parse_frame_preamble(R"({"payload_len":1})").ok());
  EXPECT_FALSE(
      parse_frame_preamble(R"({"type":"t","result_len":1,"result_len":1})")
          .ok());
  EXPECT_FALSE(parse_frame_preamble(R"({"type":"t","payload_len":-1})").ok());
}

TEST(ProtocolFrames, ErrorDisplayTexts) {
  EXPECT_EQ(ProtocolError::version_mismatch(1, 2).message(),
            "protocol version mismatch: we speak 1, peer speaks 2");
  EXPECT_EQ(ProtocolError::unexpected("hello_ack").message(),
            "expected a hello_ack frame");
  // The system's own error text and number follow the prefix; EPIPE is 32 on Linux.
  EXPECT_EQ(ProtocolError::io(EPIPE).message(),
            "protocol I/O error: Broken pipe (os error 32)");
}

// ---- Over file descriptors ----

class Fds {
 public:
  // Closes what is still held when a test ends, including when a failed ASSERT returns early.
  ~Fds() {
    for (int fd : fds_) close(fd);
  }
  int add(int fd) {
    fds_.push_back(fd);
    return fd;
  }
  // Forgets the descriptor as well as closing it. Otherwise the destructor would close the same
  // number again, which by then might belong to another open file.
  void close_now(int fd) {
    close(fd);
    std::erase(fds_, fd);
  }

 private:
  std::vector<int> fds_;
};

// Frames written on one end arrive whole on the other while the writer
// fills the pipe or socket buffer many times over (partial writes and
// reads on both sides).
void exchange_frames(int write_fd, int read_fd) {
  const std::string big(3 << 20, 'p');  // larger than any kernel buffer
  // The writer needs its own thread: the frames do not fit in the kernel's buffer, so a write from
  // the reading thread would block with nobody left to drain it.
  std::thread writer([&] {
    FdWriter w(write_fd);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(write_scheduler_frame(
                      w, S::Job{"j" + std::to_string(i), "t", big.size(), i, 0,
                                "q", 1, {}, {}, {}, {}},
                      bytes_of(big))
                      .ok());
      ASSERT_TRUE(write_cancel_frame(w, "c").ok());
    }
    ASSERT_TRUE(write_scheduler_frame(w, S::Shutdown{}, {}).ok());
  });
  FdReader r(read_fd);
  for (int i = 0; i < 3; ++i) {
    auto job = read_scheduler_frame_strict(r);
    ASSERT_TRUE(job.ok()) << job.error().message();
    // The loop counter travels as the retry count, so a lost, repeated or reordered job shows
    // here.
    EXPECT_EQ(job->message.get_if<S::Job>()->retry_count, i);
    EXPECT_EQ(job->body.size(), big.size());
    EXPECT_EQ(text_of(job->body), big);
    // The strict and tolerant readers can take turns on one stream, since each stops right at the
    // end of its frame.
    auto cancel = read_scheduler_frame(r);
    ASSERT_TRUE(cancel.ok());
  }
  auto shutdown = read_scheduler_frame_strict(r);
  ASSERT_TRUE(shutdown.ok());
  EXPECT_EQ(shutdown->message, S(S::Shutdown{}));
  writer.join();
}

TEST(ProtocolFdStreams, FramesCrossAPipe) {
  Fds fds;
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  fds.add(p[0]);
  fds.add(p[1]);
  // A pipe runs one way: `p[1]` is the end to write and `p[0]` the end to read.
  exchange_frames(p[1], p[0]);
  // The writer's end closed after a complete frame: a clean close.
  fds.close_now(p[1]);
  // A second reader on the same descriptor misses nothing, because the exchange read everything up
  // to the shutdown frame. Had the write end stayed open, this read would block instead of seeing
  // the end.
  FdReader r(p[0]);
  auto end = read_executor_frame(r);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().kind(), Kind::kClosed);
}

TEST(ProtocolFdStreams, FramesCrossASocketpair) {
  Fds fds;
  int s[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
  fds.add(s[0]);
  fds.add(s[1]);
  EXPECT_TRUE(FdSink(s[0]).is_socket());
  exchange_frames(s[0], s[1]);
}

TEST(ProtocolFdStreams, EofInsideAFrameOverAPipe) {
  Fds fds;
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  fds.add(p[0]);
  const std::string partial =
      R"({"type":"success","job_id":"j","result_len":10,"task_name":"t","wall_time_ns":0})"
      "\n12345";
  // A small write fits in an empty pipe, so it completes although nobody is reading yet.
  ASSERT_EQ(write(p[1], partial.data(), partial.size()),
            static_cast<ssize_t>(partial.size()));
  // This end was not given to `fds`, so it is closed once, here. Without the close, the reader
  // would wait for the other five of the ten declared bytes.
  close(p[1]);
  FdReader r(p[0]);
  auto cut = read_executor_frame(r);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "protocol I/O error: peer closed mid-body");
}

// Writing to a peer that went away is an error, never a signal: without
// SIG_IGN a SIGPIPE would end this test process.
TEST(ProtocolFdStreams, APeerThatWentAwayIsAnError) {
  for (bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    Fds fds;
    int p[2];
    if (socket) {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
    } else {
      ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    }
    fds.add(p[1]);
    // The peer's end, kept out of `fds` because it is closed here. For the pipe it is the read
    // end, whose closing is what makes a write fail with EPIPE.
    close(p[0]);
    FdWriter w(p[1]);
    auto r = write_executor_frame(w, E::Heartbeat{1}, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Kind::kIo);
    EXPECT_EQ(r.error().os_error(), EPIPE);
    // The writer stays broken.
    EXPECT_TRUE(w.writer().broken());
    // The second frame is refused too: after a failed write the peer may have part of a frame, so
    // nothing more can follow it on this stream.
    EXPECT_FALSE(write_executor_frame(w, E::Heartbeat{1}, {}).ok());
    // No SIGPIPE was left pending for the thread either.
    sigset_t pending;
    // A SIGPIPE that had been blocked during the write and not taken would still be in this set,
    // and would strike once it was unblocked.
    sigemptyset(&pending);
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  }
}

}  // namespace
}  // namespace tovrin::protocol
