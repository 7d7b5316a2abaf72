#!/usr/bin/env bash
# A web app enqueueing one job per request, as a deployment runs it: Flask
# under gunicorn with 4 and then 8 worker processes, ApacheBench posting
# 20,000 requests from 32 clients, with the enqueue, without it, and with the
# engine's own single-row autocommit insert in its place (the engine's limit,
# see web_enqueue_app.py). Prints the request rates, their ratios and ab's
# 99th percentile, and checks that every request's row is in the file.
#
# Needs the Debian packages gunicorn, python3-flask and apache2-utils (for
# this benchmark only). Run from the source tree with the module built:
#   bash bench/web_enqueue.sh [requests]
set -euo pipefail
cd "$(dirname "$0")/.."
requests=${1:-20000}
tmp=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$tmp"' EXIT
port=18$((RANDOM % 900 + 100))

run() {  # workers enqueue(0|1|engine) -> "rate p99 failed"
  local workers=$1 enqueue=$2 db="$tmp/web-$1-$2.db"
  rm -f "$db"*
  TOVRIN_BENCH_DB="$db" TOVRIN_BENCH_ENQUEUE=$enqueue PYTHONPATH=. \
    /usr/bin/python3 -m gunicorn -w "$workers" -b "127.0.0.1:$port" \
    --chdir bench --log-level warning web_enqueue_app:app &
  local server=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null -X POST "http://127.0.0.1:$port/signup" && break
    sleep 0.1
  done
  ab -q -n "$requests" -c 32 -p /dev/null -T application/json \
    "http://127.0.0.1:$port/signup" > "$tmp/ab.txt"
  kill "$server"; wait "$server" 2>/dev/null || true
  local rate p99 failed
  rate=$(awk '/Requests per second/ {print $4}' "$tmp/ab.txt")
  p99=$(awk '$1 == "99%" {print $2}' "$tmp/ab.txt")
  failed=$(awk '/Failed requests/ {print $3}' "$tmp/ab.txt")
  if [ "$enqueue" != 0 ]; then
    local stored
    stored=$(/usr/bin/python3 -c "import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute('SELECT COUNT(*) FROM jobs').fetchone()[0])" "$db")
    # The warm-up requests enqueue too.
    [ "$stored" -ge "$requests" ] || { echo "only $stored of $requests jobs stored" >&2; exit 1; }
  fi
  echo "$rate $p99 $failed"
}

for workers in 4 8; do
  read -r base base_p99 base_failed < <(run "$workers" 0)
  read -r with with_p99 with_failed < <(run "$workers" 1)
  read -r eng eng_p99 eng_failed < <(run "$workers" engine)
  printf '%d workers: %s req/s without the enqueue (p99 %s ms), %s with it (p99 %s ms): ratio %.2f; failed requests %s/%s\n' \
    "$workers" "$base" "$base_p99" "$with" "$with_p99" \
    "$(echo "$with / $base" | bc -l)" "$base_failed" "$with_failed"
  printf '%d workers: engine insert in its place %s req/s (p99 %s ms): ratio to no enqueue %.2f; tovrin / engine %.2f; failed %s\n' \
    "$workers" "$eng" "$eng_p99" "$(echo "$eng / $base" | bc -l)" \
    "$(echo "$with / $eng" | bc -l)" "$eng_failed"
done
