"""The README tells the truth: its quickstart runs as written, ends and
prints only what it shows, the examples after it run as its continuation,
in the README's order, and print what their comments say, the example
program counts its own jobs and keeps its log to a file, the paths it names
exist, and what it says of installing into a virtual environment, retention
and the names of tasks holds."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text(encoding="utf-8")

# Generous: the machine may be loaded; each program ends on its own.
RUN_TIMEOUT_SECS = 240


def python_blocks() -> list[str]:
    return re.findall(r"```python\n(.*?)```", README, flags=re.DOTALL)


def run_python(code_or_path: list[str], cwd: Path) -> subprocess.CompletedProcess:
    env = {**os.environ, "PYTHONPATH": str(ROOT)}
    return subprocess.run([sys.executable, *code_or_path], cwd=cwd, env=env,
                          capture_output=True, text=True,
                          timeout=RUN_TIMEOUT_SECS)


def printed(block: str) -> list[str]:
    """What the block's `# prints:` comments say its lines print, in order."""
    return re.findall(r"# prints: (.*)$", block, flags=re.MULTILINE)


# What a worker without a logging set-up writes to standard error for each
# failed attempt of a task: Python's last-resort handler, the bare message.
_FAILED_ATTEMPT = re.compile(
    r"^\[tovrin\] Task [\w.]+ \[[0-9a-f-]+\] failed: Traceback \(most recent "
    r"call last\):\n(?:  .*\n)+\w+(?:\.\w+)*: .*\n\n?", flags=re.MULTILINE)

# Blocks that are pieces of the reader's own program, not programs: the
# lease loop calls the reader's handle(), the service script imports the
# reader's module.
_FRAGMENTS = ("for msg in queue.native.lease_topic_messages(",
              "# worker.py: run with")


def examples() -> list[str]:
    """Every block after the quickstart that is a program's continuation."""
    blocks = python_blocks()[1:]
    fragments = [b for b in blocks if b.startswith(_FRAGMENTS)]
    assert len(fragments) == len(_FRAGMENTS), "a fragment block changed"
    return [b for b in blocks if b not in fragments]


def test_quickstart_runs_as_written_and_prints_only_what_it_shows(tmp_path):
    quickstart = python_blocks()[0]
    assert printed(quickstart) == ["sent"]
    (tmp_path / "quickstart.py").write_text(quickstart, encoding="utf-8")
    done = run_python(["quickstart.py"], tmp_path)
    assert done.returncode == 0, done.stderr
    # No warning either: the first example a newcomer runs runs clean.
    assert (done.stdout, done.stderr) == ("sent\n", "")
    assert (tmp_path / ".tovrin" / "tovrin.db").is_file()


def example_id(block: str) -> str:
    """The block's first line that is no import, as a test id."""
    first = next(line for line in block.splitlines()
                 if line and not line.startswith(("from ", "import ")))
    return re.sub(r"\W+", "_", first).strip("_")[:40]


# The server a block opens its queue on, by the URL it shows: the test runs
# it on the test's own server (a schema or a database of its own), with
# that URL and schema in place of the shown ones, and nothing else changed.
_SHOWN_SERVERS = {
    "postgres": ('db_url="postgresql://app:secret@localhost:5432/app"',
                 'schema="myapp"'),
    "redis": ('db_url="redis://localhost:6379/0"',),
}


def server_of(block: str) -> str:
    found = [name for name, shown in _SHOWN_SERVERS.items()
             if shown[0] in block]
    assert len(found) <= 1, block
    return found[0] if found else "sqlite"


def on_test_server(block: str, store: dict) -> str:
    shown = _SHOWN_SERVERS[store["backend"]]
    ours = [f'db_url="{store["db_url"]}"', f'schema="{store.get("schema")}"']
    for text, replacement in zip(shown, ours):
        assert block.count(text) == 1, (text, block)
        block = block.replace(text, replacement)
    return block


# Written before each example of the chain, on both streams, to cut the
# chain's output into the examples' own.
_MARK = "--- README example {} ---"


def marked(index: int) -> str:
    line = _MARK.format(index)
    return ("import sys as _readme_sys\n"
            f"print({line!r}, flush=True)\n"
            f"print({line!r}, file=_readme_sys.stderr, flush=True)\n")


@pytest.fixture(scope="module")
def chain(tmp_path_factory):
    """The quickstart with every example on SQLite after it, in the order
    the README gives them, as a reader pastes them: one program, run once.
    Answers the run and each example's (stdout lines, stderr), by index in
    examples(); an example the program did not reach has none."""
    blocks = examples()
    program = python_blocks()[0]
    for i, block in enumerate(blocks):
        if server_of(block) == "sqlite":
            program += "\n" + marked(i) + block
    cwd = tmp_path_factory.mktemp("readme")
    (cwd / "examples.py").write_text(program, encoding="utf-8")
    done = run_python(["examples.py"], cwd)

    def cut(text: str) -> dict[int, str]:
        parts = re.split(r"^--- README example (\d+) ---\n", text,
                         flags=re.MULTILINE)
        return {int(parts[k]): parts[k + 1] for k in range(1, len(parts), 2)}

    out, err = cut(done.stdout), cut(done.stderr)
    return done, {i: (out[i].splitlines(), err.get(i, "")) for i in out}


@pytest.mark.parametrize("backend,index",
                         [(server_of(b), i) for i, b in enumerate(examples())],
                         ids=[example_id(b) for b in examples()])
def test_each_example_runs_after_those_before_it_and_prints_what_it_says(
        tmp_path, backend, index, chain, request):
    example = examples()[index]
    if backend == "sqlite":
        done, parts = chain
        # The examples before it ran; this one's output is cut from theirs.
        assert index in parts, done.stderr[-4000:]
        stdout, stderr = parts[index]
        assert stdout == printed(example), (stdout, stderr)
        if index == max(parts):
            assert done.returncode == 0, stderr
    else:
        # A queue on a server in place of the quickstart's: the program
        # shown on a server, run on the test's own after the quickstart.
        example = on_test_server(example, request.getfixturevalue("store"))
        quickstart = python_blocks()[0]
        (tmp_path / "example.py").write_text(quickstart + "\n" + example,
                                             encoding="utf-8")
        done = run_python(["example.py"], tmp_path)
        assert done.returncode == 0, done.stderr
        assert done.stdout.splitlines() == printed(quickstart) + printed(example)
        stderr = done.stderr
    # Standard error holds the failed attempts' records and nothing else.
    assert _FAILED_ATTEMPT.sub("", stderr) == "", stderr


def test_demo_counts_the_jobs_of_its_own_run_each_time(tmp_path):
    # A second run into the same file must not count the first run's jobs.
    for _ in range(2):
        done = run_python([str(ROOT / "examples" / "demo.py"), "40"], tmp_path)
        assert done.returncode == 0, done.stderr
        # The worker's log, tracebacks and all, goes to the file the demo
        # names; the terminal shows the progress and the summary alone.
        assert done.stderr == ""
        assert "the worker logs to .tovrin/demo.log" in done.stdout
        log = (tmp_path / ".tovrin" / "demo.log").read_text(encoding="utf-8")
        assert "Task demo.parse_corrupt_file [" in log and "Traceback" in log
        # Its first attempt is retried (a warning), its second ends it.
        for level in ("WARNING", "ERROR"):
            assert f" {level} _tovrin.py_worker: [tovrin] Task " \
                "demo.parse_corrupt_file [" in log, log
        progress = re.findall(r"(\d+)/(\d+) done", done.stdout)
        assert progress, done.stdout
        assert all(int(ended) <= int(total) == 40 for ended, total in progress), \
            done.stdout
        assert progress[-1] == ("40", "40"), done.stdout
        # The rate leaves out the time spent only waiting for retries.
        summary = re.search(r"^completed (\d+), retried \d+, dead (\d+), "
                            r"\d+ jobs/s over [\d.]+ s of work$",
                            done.stdout, flags=re.MULTILINE)
        assert summary and int(summary[1]) + int(summary[2]) == 40, done.stdout


# A name in backticks that looks like a path in the tree: a directory with a
# slash, or a file with one of these suffixes.
_PATH = re.compile(r"`([A-Za-z0-9_.][A-Za-z0-9_./-]*(?:/|\.(?:py|sh|h|cc|toml|pyi)))`")
# Names the README uses that are not in the tree on purpose.
_NOT_IN_TREE = {".tovrin/tovrin.db", "myapp/tasks.py", "worker.py",
                # the team's peer benchmark, kept beside the checkout
                "../shared/bench-peers/", "run.sh"}


def test_every_path_the_readme_names_exists():
    named = {m for m in _PATH.findall(README)
             if not m.startswith(("/", "unix:")) and m not in _NOT_IN_TREE}
    assert named, "the pattern found no paths"
    missing = []
    for name in sorted(named):
        candidates = [ROOT / name]
        # Short names inside a directory the README has just named.
        candidates += [p for p in ROOT.glob(f"**/{name}") if ".git" not in p.parts
                       and "build" not in p.parts]
        if not any(p.exists() for p in candidates):
            missing.append(name)
    assert not missing, f"README names paths that do not exist: {missing}"


@pytest.mark.parametrize("script", ["scripts/test.sh", "scripts/demo.sh",
                                    "scripts/servers.sh", "scripts/fuzz.sh",
                                    "bench/web_enqueue.sh"])
def test_every_script_the_readme_runs_parses(script):
    assert script in README
    subprocess.run(["bash", "-n", str(ROOT / script)], check=True)


def test_install_needs_a_venv_with_the_system_packages(tmp_path):
    # Up to the build's metadata, which is where a plain venv fails; the
    # build itself is the install test's (test_install.py).
    assert "/usr/bin/python3 -m venv --system-site-packages .venv" in README
    assert "invalid command 'bdist_wheel'" in README
    for flags, works in ((["--system-site-packages"], True), ([], False)):
        venv = tmp_path / ("system" if flags else "plain")
        subprocess.run(["/usr/bin/python3", "-m", "venv", *flags, str(venv)],
                       check=True)
        done = subprocess.run(
            [str(venv / "bin" / "python"), "-m", "pip", "install", "--dry-run",
             "--no-index", "--disable-pip-version-check",
             "--no-build-isolation", str(ROOT)],
            capture_output=True, text=True, timeout=RUN_TIMEOUT_SECS)
        assert (done.returncode == 0) == works, done.stdout + done.stderr
        if not works:
            assert "invalid command 'bdist_wheel'" in done.stdout + done.stderr


def section(title: str) -> str:
    return README.split(f"\n## {title}\n", 1)[1].split("\n## ", 1)[0]


def test_retention_says_what_is_kept_how_long(tmp_path):
    rows = re.findall(r"^\| [^|]+ \| `(\w+)` \| (\d+) days \|$",
                      section("Retention"), flags=re.MULTILINE)
    stated = {key: int(days) * 86_400_000 for key, days in rows}
    assert len(stated) == 5, rows

    import tovrin

    def windows(**options):
        queue = tovrin.Queue(str(tmp_path / f"q{len(options)}.db"), **options)
        report = json.loads(queue.native.dry_run_retention())
        return {key.removesuffix("_ttl_ms"): ms
                for key, ms in report["windows"].items()}

    assert windows() == stated
    assert set(windows(retention={}).values()) == {None}
    assert set(windows(result_ttl=3600).values()) == {3_600_000}
    assert windows(retention={"archived_jobs": 86400, "dead_letter": 604800}) \
        == {**{key: None for key in stated}, "archived_jobs": 86_400_000,
            "dead_letter": 604_800_000}


# The README's worker section: a task defined in the script a worker runs is
# named after __main__, so the application's jobs do not find it.
_SCRIPT_APP = """
import sys, threading, time
import tovrin

queue = tovrin.Queue("q.db")

@queue.task(max_retries=0)
def send_email(to):
    return "sent"

if __name__ == "__main__":
    job_id = sys.argv[1]

    def stop_when_done():
        while queue.native.get_job(job_id).status in ("pending", "running"):
            time.sleep(0.05)
        queue.native.request_shutdown()

    threading.Thread(target=stop_when_done).start()
    queue.run_worker()
    job = queue.native.get_job(job_id)
    print(job.status, job.error.strip().splitlines()[-1])
"""


def test_a_worker_run_as_a_script_names_its_tasks_after_main(tmp_path):
    text = " ".join(section("Running a worker as a service").split())
    assert "fails each of those jobs with \"task 'app.send_email' not " \
        "registered\"" in text
    (tmp_path / "app.py").write_text(_SCRIPT_APP, encoding="utf-8")
    enqueued = run_python(
        ["-c", "import app; print(app.send_email.delay('ana').id)"], tmp_path)
    assert enqueued.returncode == 0, enqueued.stderr
    worker = run_python(["app.py", enqueued.stdout.strip()], tmp_path)
    assert worker.returncode == 0, worker.stderr
    assert worker.stdout.strip() == \
        "dead KeyError: \"task 'app.send_email' not registered\""
    assert "tasks named after the script this worker runs as __main__: " \
        "__main__.send_email" in worker.stderr
