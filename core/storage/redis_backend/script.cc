// SPDX-License-Identifier: Apache-2.0
// SHA-1 (FIPS 180-4, used only to name scripts, never for security) and the
// EVALSHA call with its reload.
#include "core/storage/redis_backend/script.h"

#include <array>
#include <cstdint>

namespace tovrin::storage::redis_backend {

namespace {

// Computes the SHA-1 names of Lua scripts and runs scripts by them. sha1_hex pads the data and
// passes it block by block to sha1_block, which carries the five-word state from one block to the
// next. run_script sends the digest first and falls back to the script's text when the server does
// not know it, while eval_command only builds a command for the caller to send. The rotation count
// must stay between 1 and 31, because shifting a 32-bit value by 32 is undefined.
std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void sha1_block(std::array<std::uint32_t, 5>& h, const unsigned char* p) {
  std::uint32_t w[80];
  for (int i = 0; i < 16; ++i) {
    // Words are read high byte first whatever the host's byte order; unsigned bytes keep values
    // from 0x80 up from being sign-extended.
    w[i] = (std::uint32_t{p[4 * i]} << 24) | (std::uint32_t{p[4 * i + 1]} << 16) |
           (std::uint32_t{p[4 * i + 2]} << 8) | std::uint32_t{p[4 * i + 3]};
  }
  for (int i = 16; i < 80; ++i) {
    w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  }
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; ++i) {
    std::uint32_t f = 0, k = 0;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    // Computed before the shift below, which runs from e back to a so that each old value is
    // copied before it is overwritten.
    const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = t;
  }
  // Adding to the old state, rather than replacing it, chains each block to those before it.
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

}  // namespace

std::string sha1_hex(std::string_view data) {
  std::array<std::uint32_t, 5> h = {0x67452301, 0xEFCDAB89, 0x98BADCFE,
                                    0x10325476, 0xC3D2E1F0};
  std::string msg(data);
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  // The 0x80 byte is added even when the length already fits. Three bytes become 4, zeros bring
  // them to 56 and the 8 length bytes make 64, one block. With 56 bytes the padding runs to 120
  // and the total is 128, two blocks.
  msg.push_back(static_cast<char>(0x80));
  while (msg.size() % 64 != 56) msg.push_back('\0');
  // The length in bits, taken before padding, goes in high byte first.
  for (int i = 7; i >= 0; --i) {
    msg.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
  }
  for (std::size_t off = 0; off < msg.size(); off += 64) {
    sha1_block(h, reinterpret_cast<const unsigned char*>(msg.data() + off));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(40);
  for (std::uint32_t word : h) {
    // Highest four bits first: eight digits for each of five words give the 40 reserved.
    for (int shift = 28; shift >= 0; shift -= 4) {
      out.push_back(kHex[(word >> shift) & 0xf]);
    }
  }
  return out;
}

Result<Reply> run_script(RedisConnection& conn, const Script& script,
                         const Argv& keys, const Argv& args) {
  Argv argv;
  argv.reserve(3 + keys.size() + args.size());
  argv.push_back("EVALSHA");
  argv.push_back(script.sha());
  // The key count tells Redis where KEYS end and ARGV begin.
  argv.push_back(std::to_string(keys.size()));
  argv.insert(argv.end(), keys.begin(), keys.end());
  argv.insert(argv.end(), args.begin(), args.end());
  TOVRIN_ASSIGN_OR_RETURN(Reply first, conn.command_raw(argv));
  if (!first.is_error()) return first;
  // NOSCRIPT means that the script did not run, so making the call again cannot apply its writes
  // twice. Other errors go back to the caller without a retry.
  if (!first.str.starts_with("NOSCRIPT")) return reply_error(first);
  // Put the script back in the cache for the calls that follow, then run
  // this call by its text: a SCRIPT FLUSH from another client between the
  // load and an EVALSHA would otherwise fail this call a second time.
  TOVRIN_ASSIGN_OR_RETURN(Reply loaded,
                          conn.command({"SCRIPT", "LOAD", script.text()}));
  (void)loaded;
  // Only the command name and the script slot change; the key count, keys and arguments stay in
  // place.
  argv[0] = "EVAL";
  argv[1] = script.text();
  return conn.command(argv);
}

// Sends nothing itself. The argument order is the same as in run_script, with the full text where
// the digest would be.
Argv eval_command(const Script& script, const Argv& keys, const Argv& args) {
  Argv argv;
  argv.reserve(3 + keys.size() + args.size());
  argv.push_back("EVAL");
  argv.push_back(script.text());
  argv.push_back(std::to_string(keys.size()));
  argv.insert(argv.end(), keys.begin(), keys.end());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace tovrin::storage::redis_backend
