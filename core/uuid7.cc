// SPDX-License-Identifier: Apache-2.0
// UUIDv7 layout (RFC 9562): 48-bit Unix milliseconds, version 7, 12 bits of
// a per-process monotonic counter (the "rand_a" field, method 1 of the RFC),
// variant 10, then 62 random bits.
#include "core/uuid7.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/clock.h"
#include "core/sync/fork_generation.h"
#include "core/util/thread_annotations.h"

namespace tovrin {

void secure_random(void* out, std::size_t len) {
  auto* p = static_cast<unsigned char*>(out);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("tovrin: getrandom");
      std::abort();
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
}

std::int64_t random_epoch() {
  std::uint64_t v = 0;
  secure_random(&v, sizeof v);
  return static_cast<std::int64_t>(v >> 1);
}

namespace {

// The last timestamp handed out and the counter within it, shared by every
// thread of the process. The mutex is held across fork(): a child must not
// find it locked by a thread it does not have.
class Uuid7Sequence {
 public:
  // Returns the timestamp and counter for a new id made at `ms`; `seed`
  // picks where the counter starts in a new millisecond. Cannot fail.
  std::pair<std::uint64_t, std::uint16_t> next(std::uint64_t ms,
                                               unsigned char seed)
      EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (ms > last_ms_) {
      last_ms_ = ms;
      // Start low in the counter space so many ids fit in one millisecond.
      counter_ = static_cast<std::uint16_t>(seed & 0x1F);
    } else {
      // Same millisecond or a clock step back: keep the last timestamp and
      // count up; on counter overflow borrow the next millisecond.
      ms = last_ms_;
      if (++counter_ > 0xFFF) {
        last_ms_ = ++ms;
        counter_ = 0;
      }
    }
    return {ms, counter_};
  }

 private:
  Mutex mu_;
  sync::ForkHeld fork_held_{mu_};
  std::uint64_t last_ms_ GUARDED_BY(mu_) = 0;
  std::uint16_t counter_ GUARDED_BY(mu_) = 0;
};

Uuid7Sequence& sequence() {
  static Uuid7Sequence s;
  return s;
}

// Random bytes for ids, drawn from getrandom a block at a time: one system
// call per fifty ids instead of one per id (a batch enqueue makes
// thousands). A forked child must never hand out bytes its parent holds too:
// both would make the same ids within one millisecond, as the counter state
// is copied as well. So a pool filled in another fork generation is thrown
// away.
class RandomPool {
 public:
  // Copies `n` fresh bytes (n <= kSize) to `out`. Cannot fail.
  void take(unsigned char* out, std::size_t n) {
    const std::uint64_t generation = sync::fork_generation();
    if (left_ < n || generation != generation_) {
      secure_random(bytes_, kSize);
      left_ = kSize;
      generation_ = generation;
    }
    std::memcpy(out, bytes_ + (kSize - left_), n);
    left_ -= n;
  }

 private:
  static constexpr std::size_t kSize = 512;
  unsigned char bytes_[kSize];
  std::size_t left_ = 0;
  std::uint64_t generation_ = 0;
};

}  // namespace

std::string new_uuid_v7() {
  thread_local RandomPool pool;
  unsigned char rnd[10];
  pool.take(rnd, sizeof rnd);
  const auto [ms, seq] = sequence().next(
      static_cast<std::uint64_t>(now_ms()) & 0xFFFFFFFFFFFFULL, rnd[0]);
  unsigned char b[16];
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(ms >> (40 - 8 * i));
  b[6] = static_cast<unsigned char>(0x70 | ((seq >> 8) & 0x0F));
  b[7] = static_cast<unsigned char>(seq & 0xFF);
  b[8] = static_cast<unsigned char>(0x80 | (rnd[2] & 0x3F));
  for (int i = 9; i < 16; ++i) b[i] = rnd[i - 6];
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace tovrin
