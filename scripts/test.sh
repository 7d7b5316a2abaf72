#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: installs missing Debian
# packages, builds, starts throwaway PostgreSQL and Redis servers on
# loopback, runs the C++ units (plain, ASan+UBSan and TSan builds) and the
# Python tests, compiles everything with clang's thread-safety analysis as
# errors, then stops the servers whatever happened.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
JOBS=$(nproc 2>/dev/null || echo 2)
# ccache hits across clones: paths under the tree are hashed relative to it
# (CI builds a fresh clone in a new folder every run).
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=true
PY=/usr/bin/python3

# shellcheck source=scripts/packages.sh
source "$ROOT/scripts/packages.sh"

free_port() {
  "$PY" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

SERVERS_DIR=""
PG_BIN=""
stop_servers() {
  [ -z "$SERVERS_DIR" ] && return 0
  if [ -n "$PG_BIN" ] && [ -f "$SERVERS_DIR/pg/data/postmaster.pid" ]; then
    runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$SERVERS_DIR/pg/data" -m immediate -w stop >/dev/null 2>&1
  fi
  if [ -f "$SERVERS_DIR/redis/redis.pid" ]; then
    kill "$(cat "$SERVERS_DIR/redis/redis.pid")" 2>/dev/null
  fi
  rm -rf "$SERVERS_DIR"
}
trap stop_servers EXIT

start_servers() {
  SERVERS_DIR=$(mktemp -d /tmp/tovrin-servers.XXXXXX)
  chmod 755 "$SERVERS_DIR"
  PG_BIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n1)
  local pg_port redis_port
  pg_port=$(free_port)
  mkdir -p "$SERVERS_DIR/pg" && chown postgres "$SERVERS_DIR/pg"
  if runuser -u postgres -- "$PG_BIN/initdb" -D "$SERVERS_DIR/pg/data" -U postgres --auth=trust >"$SERVERS_DIR/pg/initdb.log" 2>&1 &&
     runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$SERVERS_DIR/pg/data" -l "$SERVERS_DIR/pg/log" -w \
       -o "-p $pg_port -c listen_addresses=127.0.0.1 -k $SERVERS_DIR/pg -c max_connections=300 -c fsync=off" start >/dev/null; then
    export TOVRIN_TEST_PG_URL="postgresql://postgres@127.0.0.1:$pg_port/postgres"
    echo "== postgres on 127.0.0.1:$pg_port"
  else
    echo "!! postgres failed to start"; cat "$SERVERS_DIR/pg/initdb.log" "$SERVERS_DIR/pg/log" 2>/dev/null
    return 1
  fi
  redis_port=$(free_port)
  mkdir -p "$SERVERS_DIR/redis"
  if redis-server --bind 127.0.0.1 --port "$redis_port" --save '' --appendonly no --daemonize yes \
       --dir "$SERVERS_DIR/redis" --pidfile "$SERVERS_DIR/redis/redis.pid" \
       --logfile "$SERVERS_DIR/redis/log" >/dev/null; then
    for _ in $(seq 50); do redis-cli -p "$redis_port" ping >/dev/null 2>&1 && break; sleep 0.1; done
    export TOVRIN_TEST_REDIS_URL="redis://127.0.0.1:$redis_port/0"
    echo "== redis on 127.0.0.1:$redis_port"
  else
    echo "!! redis failed to start"; return 1
  fi
}

FAILED=()
step() {  # step NAME CMD...
  local name=$1
  shift
  echo "== $name"
  "$@" || FAILED+=("$name")
}

build() {  # build PRESET
  cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j "$JOBS"
}

# Compile only: -Wthread-safety -Werror makes every unguarded access to a
# GUARDED_BY field, and every broken REQUIRES/EXCLUDES contract, a build
# error. Nothing of it is run.
build_tsa() {
  local cxx=()
  command -v clang++-14 >/dev/null || cxx=(-DCMAKE_CXX_COMPILER=clang++)
  cmake --preset tsa "${cxx[@]}" >/dev/null && cmake --build --preset tsa -j "$JOBS"
}

run_ctest() {  # run_ctest PRESET
  ctest --preset "$1" -j "$JOBS" --timeout 300
}

run_pytest() {
  # One pytest process per backend, side by side: each runs the tests that
  # take the backend on its own store (the SQLite run also runs the tests
  # that take none). The install test builds the package with pip
  # (minutes, cached after).
  local logs backend rc=0 status
  local -a pids=() backends=(sqlite postgres redis)
  logs=$(mktemp -d /tmp/tovrin-pytest.XXXXXX)
  for backend in "${backends[@]}"; do
    TOVRIN_TEST_BACKENDS=$backend TOVRIN_TEST_INSTALL=1 \
      "$PY" -m pytest -q -p no:cacheprovider tests/python \
      >"$logs/$backend.log" 2>&1 &
    pids+=($!)
  done
  for i in "${!backends[@]}"; do
    wait "${pids[$i]}"
    status=$?
    [ $status -eq 5 ] && status=0  # no tests collected
    if [ $status -ne 0 ]; then
      echo "!! Python tests on ${backends[$i]} failed (exit $status):"
      cat "$logs/${backends[$i]}.log"
      rc=1
    else
      echo "-- Python tests on ${backends[$i]}: $(tail -n 1 "$logs/${backends[$i]}.log")"
    fi
  done
  rm -rf "$logs"
  return $rc
}

install_missing || { echo "!! package installation failed"; exit 1; }
start_servers || FAILED+=("servers")

if build default; then
  step "C++ tests" run_ctest default
  step "Python tests" run_pytest
else
  FAILED+=("build")
fi

step "thread-safety build (clang)" build_tsa
step "protocol fuzz (200000 runs)" bash scripts/fuzz.sh

if [ "${TOVRIN_SKIP_SANITIZERS:-0}" != 1 ]; then
  for preset in asan tsan; do
    if build "$preset"; then
      step "C++ tests ($preset)" run_ctest "$preset"
    else
      FAILED+=("build $preset")
    fi
  done
fi

if [ ${#FAILED[@]} -ne 0 ]; then
  echo "!! failed: ${FAILED[*]}"
  exit 1
fi
echo "== all tests passed"
