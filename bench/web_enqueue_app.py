"""The web app of bench/web_enqueue.sh: one request, one enqueue.

Run under gunicorn with TOVRIN_BENCH_DB naming the queue's file; with
TOVRIN_BENCH_ENQUEUE=0 the same app answers without enqueueing (the
baseline the enqueue is measured against).
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from flask import Flask  # noqa: E402

import tovrin  # noqa: E402

app = Flask(__name__)
ENQUEUE = os.environ.get("TOVRIN_BENCH_ENQUEUE", "1") == "1"
queue = tovrin.Queue(os.environ["TOVRIN_BENCH_DB"]) if ENQUEUE else None


if queue is not None:
    @queue.task(name="send_email")
    def send_email(user_id: int) -> None:
        pass


@app.post("/signup")
def signup():
    if queue is not None:
        job = send_email.delay(42)
        return {"job": job.id}
    return {"job": None}
