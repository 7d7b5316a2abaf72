# Throwaway PostgreSQL and Redis servers on loopback for the tests: data in
# a fresh temporary folder, free ports, no durability. Sourced by
# scripts/test.sh: start_servers exports TOVRIN_TEST_PG_URL and
# TOVRIN_TEST_REDIS_URL; stop_servers stops both and removes their data.
# PostgreSQL refuses to run as root, so it runs as the `postgres` user.

SERVERS_DIR=""
PG_BIN=""

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

stop_servers() {
  [ -z "$SERVERS_DIR" ] && return 0
  if [ -n "$PG_BIN" ] && [ -f "$SERVERS_DIR/pg/data/postmaster.pid" ]; then
    runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$SERVERS_DIR/pg/data" -m immediate -w stop >/dev/null 2>&1
  fi
  local pidfile pid
  for pidfile in "$SERVERS_DIR"/redis*/redis.pid; do
    [ -f "$pidfile" ] || continue
    pid=$(cat "$pidfile")
    kill "$pid" 2>/dev/null
    # It writes its log while it shuts down: its folder goes once it is gone.
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  rm -rf "$SERVERS_DIR"
  SERVERS_DIR=""
}

start_servers() {
  SERVERS_DIR=$(mktemp -d /tmp/tovrin-servers.XXXXXX)
  chmod 755 "$SERVERS_DIR"
  PG_BIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n1)
  local pg_port
  pg_port=$(free_port)
  mkdir -p "$SERVERS_DIR/pg" && chown postgres "$SERVERS_DIR/pg"
  # pg_ctl waits up to 5 minutes (not its default minute) on a loaded machine.
  if runuser -u postgres -- "$PG_BIN/initdb" -D "$SERVERS_DIR/pg/data" -U postgres --auth=trust >"$SERVERS_DIR/pg/initdb.log" 2>&1 &&
     runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$SERVERS_DIR/pg/data" -l "$SERVERS_DIR/pg/log" -w -t 300 \
       -o "-p $pg_port -c listen_addresses=127.0.0.1 -k $SERVERS_DIR/pg -c max_connections=300 -c fsync=off" start >/dev/null; then
    export TOVRIN_TEST_PG_URL="postgresql://postgres@127.0.0.1:$pg_port/postgres"
    echo "-- postgres on 127.0.0.1:$pg_port"
  else
    echo "!! postgres failed to start"; cat "$SERVERS_DIR/pg/initdb.log" "$SERVERS_DIR/pg/log" 2>/dev/null
    return 1
  fi
  local redis_url
  if redis_url=$(start_redis redis); then
    export TOVRIN_TEST_REDIS_URL=$redis_url
    echo "-- redis on ${redis_url#redis://}"
  else
    echo "!! redis failed to start"; return 1
  fi
}

# Starts another Redis server, its data in $SERVERS_DIR/NAME (stopped with
# the others by stop_servers); prints its URL.
start_redis() {  # start_redis NAME
  local dir="$SERVERS_DIR/$1" port _
  port=$(free_port)
  mkdir -p "$dir"
  redis-server --bind 127.0.0.1 --port "$port" --save '' --appendonly no --daemonize yes \
    --dir "$dir" --pidfile "$dir/redis.pid" --logfile "$dir/log" >/dev/null || return 1
  # Up to a minute: a loaded machine may take seconds to start it.
  for _ in $(seq 600); do redis-cli -p "$port" ping >/dev/null 2>&1 && break; sleep 0.1; done
  echo "redis://127.0.0.1:$port/0"
}
