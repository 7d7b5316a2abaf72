#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: installs missing Debian
# packages, builds, starts throwaway PostgreSQL and Redis servers on
# loopback, runs the C++ units (plain, ASan+UBSan and TSan builds) and the
# Python tests on all three backends (with the install test), checks every
# source under clang's thread-safety analysis as errors and fuzzes the
# worker protocol, then stops the servers whatever happened.
#
# Design: the plain build comes first, on every core, because the longest
# chain hangs on it (the Python tests). Then two lanes run side by side:
# the tests of the plain build, and the builds that only check
# (thread-safety analysis, fuzzing, the sanitizer builds and their units).
# The Python tests mostly wait on I/O, so the checking lane fills the cores
# they leave idle (and the tests must pass on a busy machine anyway). Each
# stage writes a log of its own; a
# failed stage's log is printed, and a table of every stage's wall and CPU
# time ends the run.
#
#   TOVRIN_JOBS=N              build and test with N jobs (default: nproc)
#   TOVRIN_SKIP_SANITIZERS=1   leave out the ASan and TSan builds
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
JOBS=${TOVRIN_JOBS:-$(nproc 2>/dev/null || echo 2)}
# ccache hits across clones: paths under the tree are hashed relative to it
# (CI builds a fresh clone in a new folder every run).
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=true
PY=/usr/bin/python3

# shellcheck source=scripts/packages.sh
source "$ROOT/scripts/packages.sh"
# shellcheck source=scripts/servers.sh
source "$ROOT/scripts/servers.sh"

LOGS=$(mktemp -d /tmp/tovrin-test.XXXXXX)
RUN_START=$SECONDS
cleanup() {
  stop_servers
  rm -rf "$LOGS"
}
trap cleanup EXIT

# stage NAME CMD...: runs CMD with its output in the stage's log and
# records its outcome, wall time and CPU time (of CMD and every process it
# waited for) in $LOGS/NAME.stage. Prints the log if the stage failed.
stage() {
  local name=$1 start=$SECONDS rc cpu
  shift
  echo "== $name"
  (
    "$@" >"$LOGS/$name.log" 2>&1
    rc=$?
    # The user and system time of the processes it waited for, from the
    # shell's own `times` (run here, not in a subshell, which starts at 0).
    times >"$LOGS/$name.times"
    cpu=$(tail -n 1 "$LOGS/$name.times" | awk '{
      split($1, u, "m"); split($2, s, "m");
      printf "%d", u[1] * 60 + u[2] + s[1] * 60 + s[2] }')
    echo "$rc $((SECONDS - start)) $cpu $start" >"$LOGS/$name.stage"
    exit $rc
  )
  rc=$?
  read -r _ wall cpu _ <"$LOGS/$name.stage"
  if [ $rc -eq 0 ]; then
    echo "-- $name: ok (${wall}s, cpu ${cpu}s)"
    grep -a '^-- ' "$LOGS/$name.log"  # what the stage summed up itself
  else
    echo "!! $name failed (exit $rc, ${wall}s):"
    cat "$LOGS/$name.log"
  fi
  return $rc
}

build() {  # build PRESET [TARGET...]
  local preset=$1
  shift
  local targets=()
  [ $# -gt 0 ] && targets=(--target "$@")
  cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" -j "$JOBS" "${targets[@]}"
}

# Parse and analyse every source with -Wthread-safety -Werror: every
# unguarded access to a GUARDED_BY field, and every broken
# REQUIRES/EXCLUDES contract, fails it. Nothing is generated or linked.
check_thread_safety() {
  local cxx=()
  command -v clang++-14 >/dev/null || cxx=(-DCMAKE_CXX_COMPILER=clang++)
  cmake --preset tsa "${cxx[@]}" >/dev/null && cmake --build --preset tsa -j "$JOBS"
}

# A shard's bound guards against a hang only: a sanitizer shard on two
# loaded cores takes minutes where an idle machine takes seconds.
run_ctest() {  # run_ctest PRESET
  ctest --preset "$1" -j "$JOBS" --timeout 1800
}

# How many pytest processes share one backend's tests. The tests mostly
# wait on workers, not on a CPU: on eight cores or more each backend's
# tests are split between two processes; on fewer, one process a backend
# keeps the machine's load within what the tests' bounds allow.
pytest_shards() {  # pytest_shards BACKEND
  if [ "$JOBS" -lt 8 ]; then echo 1; else echo 2; fi
}

run_pytest() {
  # Pytest processes side by side, each on its share of one backend's
  # tests (TOVRIN_TEST_SHARD) on its own store (the SQLite ones also run
  # the tests that take none, the install test among them).
  local backend shard shards name redis_url rc=0 status
  local -a pids=() names=()
  for backend in sqlite postgres redis; do
    shards=$(pytest_shards "$backend")
    for ((shard = 0; shard < shards; shard++)); do
      name=$backend-$shard
      # Each Redis process has a server of its own: a server runs one
      # command at a time, and a large job's script in one process would
      # hold the other's bounded writes (a stop's last ones) past their
      # bounds.
      redis_url=$TOVRIN_TEST_REDIS_URL
      if [ "$backend" = redis ] && [ "$shard" -gt 0 ] &&
         ! redis_url=$(start_redis "redis-$shard"); then
        echo "!! redis for $name failed to start"
        rc=1
        continue
      fi
      TOVRIN_TEST_REDIS_URL=$redis_url \
        TOVRIN_TEST_BACKENDS=$backend TOVRIN_TEST_SHARD=$shard/$shards \
        TOVRIN_TEST_INSTALL=1 \
        "$PY" -m pytest -q -p no:cacheprovider tests/python \
        >"$LOGS/pytest-$name.log" 2>&1 &
      pids+=($!)
      names+=("$name")
    done
  done
  for i in "${!names[@]}"; do
    wait "${pids[$i]}"
    status=$?
    [ $status -eq 5 ] && status=0  # no tests collected
    if [ $status -ne 0 ]; then
      echo "!! Python tests on ${names[$i]} failed (exit $status):"
      cat "$LOGS/pytest-${names[$i]}.log"
      rc=1
    else
      echo "-- Python tests on ${names[$i]}: $(tail -n 1 "$LOGS/pytest-${names[$i]}.log")"
    fi
  done
  return $rc
}

# The tests of the plain build.
test_lane() {
  stage "C++ tests" run_ctest default
  stage "Python tests" run_pytest
}

# The builds that only check, one after another.
check_lane() {
  stage "thread-safety analysis (clang)" check_thread_safety
  stage "protocol fuzz" bash scripts/fuzz.sh
  if [ "${TOVRIN_SKIP_SANITIZERS:-0}" != 1 ]; then
    local preset
    for preset in asan tsan; do
      stage "build $preset" build "$preset" && stage "C++ tests ($preset)" run_ctest "$preset"
    done
  fi
}

summary() {  # every stage in the order it started; fails if one failed
  local f rc wall cpu start
  echo
  printf '%-34s %7s %7s %7s  %s\n' stage "start" "wall s" "cpu s" outcome
  for f in "$LOGS"/*.stage; do
    [ -e "$f" ] || continue
    read -r rc wall cpu start <"$f"
    printf '%s\t%-34s %7s %7s %7s  %s\n' "$start" "$(basename "$f" .stage)" \
      "$((start - RUN_START))" "$wall" "$cpu" \
      "$([ "$rc" -eq 0 ] && echo ok || echo "FAILED ($rc)")"
  done | sort -n | cut -f2-
  printf '%-34s %7s %7s\n' "whole run" "" "$((SECONDS - RUN_START))"
  [ -n "$(grep -L '^0 ' "$LOGS"/*.stage)" ] && return 1
  return 0
}

stage "install packages" install_missing || exit 1
# In this shell, not a stage's: the tests need the URLs it exports.
servers_start=$SECONDS
start_servers
echo "$? $((SECONDS - servers_start)) 0 $servers_start" >"$LOGS/start servers.stage"

if stage "build" build default; then
  check_lane &
  check_pid=$!
  test_lane
  wait $check_pid
else
  # Without the plain build the checks still run: their failures are news too.
  check_lane
fi

if summary; then
  echo "== all tests passed"
else
  echo "!! some stages failed"
  exit 1
fi
