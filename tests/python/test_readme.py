"""The README tells the truth: its quickstart runs as written and ends, the
example program counts its own jobs, and the paths it names exist."""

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


def test_quickstart_runs_as_written_and_prints_the_result(tmp_path):
    quickstart = python_blocks()[0]
    (tmp_path / "quickstart.py").write_text(quickstart, encoding="utf-8")
    done = run_python(["quickstart.py"], tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "sent"
    assert (tmp_path / ".tovrin" / "tovrin.db").is_file()


def test_enqueue_with_options_runs_after_the_quickstart(tmp_path):
    quickstart, options = python_blocks()[:2]
    assert "queue.native.enqueue(" in options
    script = quickstart + options + (
        "job = queue.native.get_job(later.id)\n"
        "print(job.status, job.priority, queue.native.get_dependencies(later.id))\n")
    (tmp_path / "options.py").write_text(script, encoding="utf-8")
    done = run_python(["options.py"], tmp_path)
    assert done.returncode == 0, done.stderr
    status, priority, deps = done.stdout.splitlines()[-1].split(" ", 2)
    assert (status, priority) == ("pending", "10") and deps.startswith("['")


def test_demo_counts_the_jobs_of_its_own_run_each_time(tmp_path):
    # A second run into the same file must not count the first run's jobs.
    for _ in range(2):
        done = run_python([str(ROOT / "examples" / "demo.py"), "40"], tmp_path)
        assert done.returncode == 0, done.stderr
        progress = re.findall(r"(\d+)/(\d+) done", done.stdout)
        assert progress, done.stdout
        assert all(int(ended) <= int(total) == 40 for ended, total in progress), \
            done.stdout
        assert progress[-1] == ("40", "40"), done.stdout
        summary = re.search(r"completed (\d+), retried \d+, dead (\d+)",
                            done.stdout)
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
