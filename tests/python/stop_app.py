# SPDX-License-Identifier: Apache-2.0
"""A worker process that the stop tests signal or kill, and the application
its prefork children run ("stop_app:queue").

    TOVRIN_TEST_STORE=<json options> python stop_app.py [--prefork]

runs a worker with TOVRIN_TEST_THREADS task threads (or prefork children;
default 1), a claim batch of TOVRIN_TEST_BATCH (default 8) and a drain
budget of TOVRIN_TEST_DRAIN seconds (default 2); TOVRIN_TEST_CLAIM_AHEAD_MS
sets how far ahead of its slots it claims, TOVRIN_TEST_BUFFERED_WAIT_MS how
long a job claimed ahead waits for its slot before it goes back,
TOVRIN_TEST_CANCEL_GRACE_MS how long the cancels of PostgreSQL statements
cut at the stop's deadline may take past it, TOVRIN_TEST_LAST_WRITES_MS how
long the stop's writes after its deadline may take together,
TOVRIN_TEST_READ_PAUSE_MS how much longer each large payload's read takes,
TOVRIN_TEST_STOP_AT a named point of its work where it stops itself
(SIGSTOP), TOVRIN_TEST_DEAD_AFTER_MS how long after a worker's last
heartbeat it counts that worker dead, TOVRIN_TEST_IDLE_TRANSACTION_MS how
long the PostgreSQL server lets its sessions sit idle in a transaction. Its tasks
append what they do to the log file their job names (one short O_APPEND
write per line, so lines of several processes never interleave). With TOVRIN_TEST_LOG_INFO set it logs
at info level (the stop's start among them) to stderr. With
TOVRIN_TEST_HOLD_START=<path> it says BUILT once its queue is open and
starts the worker once that file exists (two minutes at most). When
run_worker ends, however it ends, it says STOP_BEGAN and the instant its
stop began (its "stopping" line), when it did, then ENDED and the monotonic
clock's reading; a Ctrl-C that comes after that cannot cut the line off.
TOVRIN_TEST_HELLO_BOUND_MS sets how long a prefork child may take to say
hello. With TOVRIN_TEST_CHILD_PLAN=<folder> its prefork children number
their imports of this file 0, 1, 2, ... in the order they begin, take
TOVRIN_TEST_CHILD_IMPORT_SECS seconds more each, and note "start <n> <pid>
<monotonic clock> <when the process was made, on that clock>" and "ready
<n> <pid> <clock>" (its end, right before the child's hello) in
<folder>/imports.log; TOVRIN_TEST_CHILD_ACTS lists what
given imports do at their end instead ("0:hang,8:die": import 0 never ends,
import 8 is killed with SIGKILL), noted as "hang <n> <pid>" or "die <n>
<pid>".
"""

import asyncio
import hashlib
import json
import logging
import os
import re
import signal
import sys
import time
from types import SimpleNamespace

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tovrin  # noqa: E402
from tovrin import context  # noqa: E402


def note(log, text):
    fd = os.open(log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, f"{text}\n".encode())
    finally:
        os.close(fd)


def _made_at():
    """When this process was made (its parent's fork), on the monotonic
    clock, to the kernel's tick: the kernel counts it from boot."""
    with open("/proc/self/stat") as f:
        # The fields after the command's closing parenthesis begin at the
        # third; the start time is the twenty-second.
        ticks = int(f.read().rsplit(")", 1)[1].split()[19])
    since_boot = ticks / os.sysconf("SC_CLK_TCK")
    return time.monotonic() - (time.clock_gettime(time.CLOCK_BOOTTIME)
                               - since_boot)


def _child_import(plan):
    """This prefork child's import, as TOVRIN_TEST_CHILD_PLAN says."""
    acts = dict(item.split(":") for item in
                os.environ.get("TOVRIN_TEST_CHILD_ACTS", "").split(",") if item)
    n = 0
    while True:  # the first number no other import has taken
        try:
            os.close(os.open(os.path.join(plan, f"import-{n}"),
                             os.O_CREAT | os.O_EXCL | os.O_WRONLY))
            break
        except FileExistsError:
            n += 1
    log = os.path.join(plan, "imports.log")
    pid = os.getpid()
    note(log, f"start {n} {pid} {time.monotonic()} {_made_at()}")
    time.sleep(float(os.environ.get("TOVRIN_TEST_CHILD_IMPORT_SECS", "0")))
    act = acts.get(str(n))
    if act == "hang":
        note(log, f"hang {n} {pid}")
        while True:
            time.sleep(3600)
    if act == "die":
        note(log, f"die {n} {pid} {time.monotonic()}")
        os.kill(pid, signal.SIGKILL)
    note(log, f"ready {n} {pid} {time.monotonic()}")


# A prefork child imports this file as a module; the worker and the tests
# (without the plan) do not go through it.
if __name__ != "__main__" and os.environ.get("TOVRIN_TEST_CHILD_PLAN"):
    _child_import(os.environ["TOVRIN_TEST_CHILD_PLAN"])


def logged(log):
    """The lines written to `log` so far, each split into its words."""
    if not os.path.exists(log):
        return []
    with open(log) as f:
        return [line.split() for line in f if line.strip()]


def bodies_begun(log):
    """job id -> [(monotonic instant, size, sha256)] of each body start that
    a task of `began` noted in `log`."""
    out = {}
    for words in logged(log):
        if words[0] == "began" and len(words) == 5:
            out.setdefault(words[1], []).append(
                (float(words[2]), int(words[3]), words[4]))
    return out


def attempts(log, kind):
    """The attempts of the "start" or the "end" lines of `log`, sorted."""
    return sorted(int(words[2]) for words in logged(log) if words[0] == kind)


def ends(log):
    """How many attempts of `hold` have ended."""
    return len(attempts(log, "end"))


def _hold(log, secs):
    """The first attempt notes "start <pid> 0" and works for `secs` seconds
    in short sleeps (it takes the GIL back a hundred times a second), then
    notes "end <pid> 0"; a later attempt notes both at once."""
    attempt = context.current_job().retry_count
    note(log, f"start {os.getpid()} {attempt}")
    if attempt == 0:
        end = time.monotonic() + secs
        while time.monotonic() < end:
            time.sleep(0.01)
    note(log, f"end {os.getpid()} {attempt}")


def hog_gil(log, n):
    """Notes "decoding <monotonic clock>", holds the GIL for a C loop of
    `n` steps (no Python code runs, so no other thread does and no signal
    handler either), then notes "decoded <monotonic clock>"."""
    note(log, f"decoding {time.monotonic()}")
    sum(range(n))
    note(log, f"decoded {time.monotonic()}")


class GilHog:
    """A payload part whose decode runs hog_gil: as a large payload's
    decode does, it holds the GIL before the body can begin."""

    def __init__(self, log, n):
        self.log, self.n = log, n

    def __reduce__(self):
        return (hog_gil, (self.log, self.n))


def held_decode(log, secs, go, die_once, tag):
    """The decode of a DecodeGate: notes "decoding <pid> <monotonic
    clock> <tag>"; when `die_once` names a file that does not exist yet, makes
    it and kills its own process (SIGKILL, as the kernel kills a child
    that runs out of memory in a decode); otherwise takes `secs` seconds,
    then waits until the file `go` exists (when one is named, five
    minutes at most), and notes "decoded <pid> <monotonic clock> <tag>"."""
    note(log, f"decoding {os.getpid()} {time.monotonic()} {tag}")
    if die_once and not os.path.exists(die_once):
        open(die_once, "w").close()
        os.kill(os.getpid(), signal.SIGKILL)
    time.sleep(secs)
    end = time.monotonic() + 300
    while go and not os.path.exists(go) and time.monotonic() < end:
        time.sleep(0.01)
    note(log, f"decoded {os.getpid()} {time.monotonic()} {tag}")


class DecodeGate:
    """A payload part whose decode is held_decode: a decode that is slow,
    that waits for the test, or that kills its process once."""

    def __init__(self, log, secs=0, go=None, die_once=None, tag="-"):
        self.args = (log, secs, go, die_once, tag)

    def __reduce__(self):
        return (held_decode, self.args)


def register(q):
    """Registers the tasks on `q`; returns them with the queue."""

    @q.task(name="hold", max_retries=3)
    def hold(log, secs):
        _hold(log, secs)

    # Recovered by the timeout sweep when its worker was killed.
    @q.task(name="hold_timed", max_retries=3, timeout=15)
    def hold_timed(log, secs):
        _hold(log, secs)

    @q.task(name="quick")
    def quick(log, i):
        note(log, f"quick {i}")
        return i

    @q.task(name="idle")
    async def idle():
        await asyncio.sleep(0)

    # The coroutine form of `hold`.
    @q.task(name="hold_async", max_retries=3)
    async def hold_async(log, secs):
        attempt = context.current_job().retry_count
        note(log, f"start {os.getpid()} {attempt}")
        if attempt == 0:
            await asyncio.sleep(secs)
        note(log, f"end {os.getpid()} {attempt}")

    # `hold` that notes its job's id ("began <id>", "ended <id>"); a job
    # charged an attempt ends dead.
    @q.task(name="hold_job", max_retries=0)
    def hold_job(log, secs):
        job_id = context.current_job().job_id
        note(log, f"began {job_id}")
        end = time.monotonic() + secs
        while time.monotonic() < end:
            time.sleep(0.01)
        note(log, f"ended {job_id}")

    # `hold` with a payload of `data`, whose size and hash it notes
    # ("carried <size> <sha256>") before it works.
    @q.task(name="carry", max_retries=3)
    def carry(log, data, secs):
        note(log, f"carried {len(data)} {hashlib.sha256(data).hexdigest()}")
        _hold(log, secs)

    # No retry left, so an attempt charged without a run ends it dead.
    # Each notes "began <id> <monotonic clock> <payload size> <sha256>" as
    # its body starts, then works for `secs` seconds.
    def began(log, data):
        note(log, f"began {context.current_job().job_id} {time.monotonic()} "
                  f"{len(data)} {hashlib.sha256(data).hexdigest()}")

    @q.task(name="carry_once", max_retries=0)
    def carry_once(log, data, secs):
        began(log, data)
        end = time.monotonic() + secs
        while time.monotonic() < end:
            time.sleep(0.01)

    # `carry_once` whose payload also holds a GilHog: its decode holds the
    # GIL a while before the body can begin.
    @q.task(name="carry_decoded", max_retries=0)
    def carry_decoded(log, data, hog, secs):
        carry_once(log, data, secs)

    @q.task(name="carry_once_async", max_retries=0)
    async def carry_once_async(log, data, secs):
        began(log, data)
        await asyncio.sleep(secs)

    # Fails for good at once, so its payload goes to the dead letters; with
    # `stop` it first notes "signaled <monotonic clock>" and sends its own
    # worker SIGTERM, so the stop comes as the move begins.
    @q.task(name="carry_fail", max_retries=0)
    def carry_fail(log, data, stop):
        if stop:
            note(log, f"signaled {time.monotonic()}")
            os.kill(os.getpid(), signal.SIGTERM)
        raise RuntimeError(f"a payload of {len(data)} bytes fails")

    # Notes "began ..." as carry_once does, then fails for good once the
    # file `go` exists (five minutes at most), so its payload goes to the
    # dead letters when the test is ready to watch the move.
    @q.task(name="carry_dead", max_retries=0)
    def carry_dead(log, data, go):
        began(log, data)
        end = time.monotonic() + 300
        while not os.path.exists(go) and time.monotonic() < end:
            time.sleep(0.01)
        raise RuntimeError(f"a payload of {len(data)} bytes fails")

    # Notes "waited <seconds>" from its enqueue to its start.
    @q.task(name="stamp")
    def stamp(log, enqueued_at):
        note(log, f"waited {time.time() - enqueued_at}")

    # Notes "ran <id> <attempt> <pid> <monotonic clock>" as it starts, then
    # works for `secs` seconds; with `kill` its first attempt kills its own
    # process (SIGKILL) instead.
    @q.task(name="work")
    def work(log, secs, kill=False):
        job = context.current_job()
        note(log, f"ran {job.job_id} {job.retry_count} {os.getpid()} "
                  f"{time.monotonic()}")
        if kill and job.retry_count == 0:
            os.kill(os.getpid(), signal.SIGKILL)
        time.sleep(secs)

    return SimpleNamespace(queue=q, hold=hold, hold_timed=hold_timed,
                           quick=quick, idle=idle, hold_async=hold_async,
                           hold_job=hold_job, carry=carry,
                           carry_once=carry_once,
                           carry_decoded=carry_decoded,
                           carry_once_async=carry_once_async,
                           carry_fail=carry_fail, carry_dead=carry_dead,
                           stamp=stamp, work=work)


def make_queue(store, **options):
    return tovrin.Queue(**store, **{"workers": 1,
                                    "scheduler_poll_interval_ms": 5,
                                    "scheduler_batch_size": 8, **options})


STORE = json.loads(os.environ.get("TOVRIN_TEST_STORE", "null"))
if os.environ.get("TOVRIN_TEST_IDLE_TRANSACTION_MS"):
    # Before the queue opens its first session.
    tovrin._tovrin.TEST_set_pg_idle_transaction_ms(
        int(os.environ["TOVRIN_TEST_IDLE_TRANSACTION_MS"]))
queue = register(make_queue(STORE, workers=int(
    os.environ.get("TOVRIN_TEST_THREADS", "1")), scheduler_batch_size=int(
    os.environ.get("TOVRIN_TEST_BATCH", "8")))).queue if STORE else None


# The settings of this process's own that a test may set (milliseconds).
MS_HOOKS = {
    # Jobs then wait in the worker for a free slot or child.
    "TOVRIN_TEST_CLAIM_AHEAD_MS": "TEST_set_claim_ahead_horizon_ms",
    # How long a job claimed ahead waits for its slot or child.
    "TOVRIN_TEST_BUFFERED_WAIT_MS": "TEST_set_max_buffered_wait_ms",
    "TOVRIN_TEST_CANCEL_GRACE_MS": "TEST_set_pg_cancel_grace_ms",
    "TOVRIN_TEST_LAST_WRITES_MS": "TEST_set_stop_last_writes_ms",
    # Each read of a large payload takes this much longer.
    "TOVRIN_TEST_READ_PAUSE_MS": "TEST_set_payload_read_pause_ms",
    "TOVRIN_TEST_HELLO_BOUND_MS": "TEST_set_prefork_hello_bound_ms",
    # How long a prefork child may take from a hand-off to the body's start.
    "TOVRIN_TEST_HANDOFF_BOUND_MS": "TEST_set_prefork_handoff_bound_ms",
    # The signal watch acts this long after a signal: its handler runs first.
    "TOVRIN_TEST_SIGNAL_WATCH_DELAY_MS": "TEST_set_signal_watch_delay_ms",
}

BUILT = "stop_app: the queue is open"
ENDED = "stop_app: run_worker ended at"
STOP_BEGAN = "stop_app: the stop began at"


def ended_at(text):
    """When run_worker ended (monotonic clock) as the worker said it in
    `text` (its stderr, or one line of it); None when it has not said."""
    found = re.search(re.escape(ENDED) + r" ([\d.]+)", text)
    return float(found[1]) if found else None


class _StopBegan(logging.Handler):
    """Keeps the instant (monotonic clock) of the worker's "stopping" line:
    when its stop began, as the worker logged it (a record reaches Python
    later when a task holds the GIL, but keeps that instant)."""

    def __init__(self):
        super().__init__(logging.INFO)
        self.at = None

    def emit(self, record):
        if self.at is None and record.getMessage().startswith(
                "[tovrin] stopping"):
            self.at = record.created - (time.time() - time.monotonic())


_stop_began = _StopBegan()


def say(text):
    print(text, file=sys.stderr, flush=True)


_running = []


def _run():
    _running.append(True)
    if "--prefork" in sys.argv:
        queue.run_worker(drain_timeout_secs=_drain(), pool="prefork",
                         app_path="stop_app:queue")
    else:
        queue.run_worker(drain_timeout_secs=_drain())


def _drain():
    return int(os.environ.get("TOVRIN_TEST_DRAIN", "2"))


def _on_sigint(signum, frame):
    """Ctrl-C's KeyboardInterrupt, until run_worker has ended; a later one
    is dropped so that ENDED is said (the run's own KeyboardInterrupt still
    ends the process by SIGINT)."""
    while frame is not None:
        if frame.f_code is _run.__code__:
            raise KeyboardInterrupt
        frame = frame.f_back
    if not _running:
        raise KeyboardInterrupt


# It raises KeyboardInterrupt while the worker runs, as Python's own does:
# the worker may begin its stop the moment the signal arrives.
_on_sigint._tovrin_stops_worker = True


def main():
    signal.signal(signal.SIGINT, _on_sigint)
    worker_log = logging.getLogger("_tovrin.py_queue.worker")
    worker_log.addHandler(_stop_began)
    if worker_log.getEffectiveLevel() > logging.INFO:
        worker_log.setLevel(logging.INFO)
    if os.environ.get("TOVRIN_TEST_LOG_INFO"):
        logging.basicConfig(level=logging.INFO,
                            format="%(relativeCreated)d %(levelname)s %(name)s "
                                   "%(message)s")
    for name, hook in MS_HOOKS.items():
        if os.environ.get(name):
            getattr(tovrin._tovrin, hook)(int(os.environ[name]))
    if os.environ.get("TOVRIN_TEST_DEAD_AFTER_MS"):
        # The others count a worker dead this long after its last
        # heartbeat; its own beat keeps well within that.
        dead_after = int(os.environ["TOVRIN_TEST_DEAD_AFTER_MS"])
        tovrin._tovrin.TEST_set_worker_dead_after_ms(dead_after)
        tovrin._tovrin.TEST_set_worker_heartbeat_ms(max(dead_after // 10, 1))
    if os.environ.get("TOVRIN_TEST_STOP_AT"):
        tovrin._tovrin.TEST_stop_at_point(os.environ["TOVRIN_TEST_STOP_AT"])
    hold = os.environ.get("TOVRIN_TEST_HOLD_START")
    if hold:
        say(BUILT)
        end = time.monotonic() + 120
        while not os.path.exists(hold) and time.monotonic() < end:
            time.sleep(0.01)
    try:
        _run()
    finally:
        if _stop_began.at is not None:
            say(f"{STOP_BEGAN} {_stop_began.at}")
        say(f"{ENDED} {time.monotonic()}")


if __name__ == "__main__":
    main()
