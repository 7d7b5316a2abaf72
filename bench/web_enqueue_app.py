"""The web app of bench/web_enqueue.sh: one request, one enqueue.

Run under gunicorn with TOVRIN_BENCH_DB naming the queue's file and
TOVRIN_BENCH_ENQUEUE saying what a request does:
- "1": one tovrin enqueue (the default);
- "0": nothing (the baseline the enqueue is measured against);
- "engine": the engine's own limit: one single-row autocommit INSERT of the
  columns tovrin writes, through Python's sqlite3 on a file tovrin migrated,
  with the same pragmas, a refused insert retried on the jittered schedule
  of tovrin's busy wait (busy timeout 0).
"""
import os
import random
import sqlite3
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from flask import Flask  # noqa: E402

import tovrin  # noqa: E402
from multiproc_enqueue import INSERT, PRAGMAS, time_ordered_id  # noqa: E402

app = Flask(__name__)
MODE = os.environ.get("TOVRIN_BENCH_ENQUEUE", "1")
queue = tovrin.Queue(os.environ["TOVRIN_BENCH_DB"]) if MODE in ("1", "engine") else None


if queue is not None:
    @queue.task(name="send_email")
    def send_email(user_id: int) -> None:
        pass

conn = None
if MODE == "engine":
    conn = sqlite3.connect(os.environ["TOVRIN_BENCH_DB"], isolation_level=None,
                           check_same_thread=False)
    for pragma in PRAGMAS:
        conn.execute(pragma)
    conn.execute("PRAGMA busy_timeout = 0")


def engine_insert():
    now = int(time.time() * 1000)
    args = (time_ordered_id(), b"x" * 64, now, now)
    attempt = 0
    while True:
        try:
            conn.execute(INSERT, args)
            return args[0]
        except sqlite3.OperationalError as e:
            if "locked" not in str(e):
                raise
        base = min(100 + 50 * attempt, 2000)
        time.sleep((base / 2 + random.randrange(base)) / 1e6)
        attempt += 1


@app.post("/signup")
def signup():
    if MODE == "1":
        job = send_email.delay(42)
        return {"job": job.id}
    if MODE == "engine":
        return {"job": engine_insert()}
    return {"job": None}
