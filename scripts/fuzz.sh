#!/usr/bin/env bash
# Builds the worker-protocol fuzz target (tests/fuzz, clang 14 with
# libFuzzer, ASan and UBSan) into build/fuzz and runs it from the seed
# corpus. Fails on any crash, leak, sanitizer report or broken round trip.
#
#   scripts/fuzz.sh                # 200000 executions, at most 100 s
#   scripts/fuzz.sh RUNS [SECONDS] # a longer run, e.g. 20000000 1800
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
RUNS=${1:-200000}
SECONDS_MAX=${2:-100}
BUILD=build/fuzz
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=true

CXX=clang++-14
command -v "$CXX" >/dev/null || CXX=clang++
# libFuzzer's runtime comes with Debian's libclang-rt-14-dev.
if ! echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
     "$CXX" -fsanitize=fuzzer -x c++ - -o /dev/null 2>/dev/null; then
  echo "!! $CXX cannot link libFuzzer (Debian package libclang-rt-14-dev)" >&2
  exit 1
fi
cmake -S tests/fuzz -B "$BUILD" -DCMAKE_CXX_COMPILER="$CXX" >/dev/null
cmake --build "$BUILD" -j "${TOVRIN_JOBS:-$(nproc 2>/dev/null || echo 2)}"

# New inputs the fuzzer finds go to a scratch corpus, not the source tree.
mkdir -p "$BUILD/corpus"
"$BUILD/protocol_fuzz" -runs="$RUNS" -max_total_time="$SECONDS_MAX" \
  -max_len=4096 -timeout=20 -rss_limit_mb=2048 \
  -dict=tests/fuzz/protocol.dict -artifact_prefix="$BUILD/" \
  "$BUILD/corpus" tests/fuzz/corpus/protocol
