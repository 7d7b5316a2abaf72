# SPDX-License-Identifier: Apache-2.0
"""Type stubs for the native module ``tovrin._tovrin``.

Describes exactly what the built module exposes, so editors and type
checkers know it; tests/python/test_stubs.py compares this file with the
module itself (names, members, parameters and defaults). Names that start
with an underscore and are not in ``__all__`` exist only here (aliases that
carry a value's unit or form, and the shapes of the dicts the methods
return), except ``_check_task_config``, the package's private hook.

Conventions: times are Unix milliseconds (``_UnixMs``); durations say their
unit in the parameter's name or alias; metadata, notes and other free-form
documents are JSON text (``_JsonText``) that the module stores unparsed;
payloads and results are bytes the Python side serialised.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any, ClassVar, Final, Literal, TypeAlias, TypedDict, final

__all__ = [
    "_init_rust_logging",
    "reserved_setting_prefixes",
    "WORKER_PROTOCOL_VERSION",
    "CAP_STEPS",
    "CAP_LEASE",
    "PyQueue",
    "PyJob",
    "PyTaskConfig",
    "StepSession",
    "StepDecision",
    "StepSleepOutcome",
    "WorkerSteps",
    "AttachedSteps",
    "derive_step_key",
    "Executor",
    "PyResultSender",
    "PyJobPermit",
    "PyWorkflowBuilder",
    "PyWorkflowHandle",
    "PyWorkflowRunStatus",
    "PyWorkflowRun",
    "PyWorkflowRunNode",
]

# ---- units and forms ------------------------------------------------------

_Seconds: TypeAlias = float  # a duration that may be fractional
_WholeSeconds: TypeAlias = int  # a duration the module takes in whole seconds
_Millis: TypeAlias = int  # a duration in milliseconds
_UnixMs: TypeAlias = int  # an instant, Unix milliseconds
_JsonText: TypeAlias = str  # a JSON document as text, stored as given
_JobId: TypeAlias = str  # a job id: a hyphenated UUIDv7 text
_PayloadIn: TypeAlias = bytes | bytearray | Sequence[int]  # bytes 0..255; not str
_Cursor: TypeAlias = str  # an opaque keyset cursor, "<timestamp>:<id>"

_JobStatus: TypeAlias = Literal[
    "pending", "running", "complete", "failed", "dead", "cancelled"]
# Accepted by the listings' `status` filter; "completed" means "complete".
_StatusFilter: TypeAlias = Literal[
    "pending", "running", "complete", "completed", "failed", "dead",
    "cancelled"]
_TopicMode: TypeAlias = Literal["fanout", "log"]
_WorkerStatus: TypeAlias = Literal["active", "draining"]
_WorkflowRunState: TypeAlias = Literal[
    "pending", "running", "paused", "completed", "completed_with_failures",
    "failed", "cancelled", "compensating", "compensated",
    "compensation_failed"]
_WorkflowNodeStatus: TypeAlias = Literal[
    "pending", "running", "completed", "failed", "skipped",
    "waiting_approval", "cache_hit", "compensating", "compensated",
    "compensation_failed"]

# ---- returned records -----------------------------------------------------

class _QueueStats(TypedDict):
    pending: int
    running: int
    completed: int
    failed: int
    dead: int
    cancelled: int

class _MigrationReport(TypedDict):
    applied: list[str]
    workflow_applied: list[str]
    archived_jobs: int
    schemaless: bool

class _PeriodicEntry(TypedDict):
    name: str
    task_name: str
    cron_expr: str
    queue: str
    enabled: bool
    last_run: _UnixMs | None
    next_run: _UnixMs
    timezone: str | None

class _DeadLetterEntry(TypedDict):
    id: str
    original_job_id: _JobId
    queue: str
    task_name: str
    error: str | None
    retry_count: int
    failed_at: _UnixMs
    metadata: _JsonText | None
    dlq_retry_count: int

class _JobErrorEntry(TypedDict):
    id: str
    job_id: _JobId
    attempt: int
    error: str
    failed_at: _UnixMs

class _ReplayEntry(TypedDict):
    id: str
    original_job_id: _JobId
    replay_job_id: _JobId
    replayed_at: _UnixMs
    original_error: str | None
    replay_error: str | None

class _MetricEntry(TypedDict):
    id: str
    task_name: str
    job_id: _JobId
    wall_time_ns: int
    memory_bytes: int
    succeeded: bool
    recorded_at: _UnixMs

class _TaskLogEntry(TypedDict):
    id: str
    job_id: _JobId
    task_name: str
    level: str
    message: str
    extra: _JsonText | None
    logged_at: _UnixMs

class _LockInfo(TypedDict):
    lock_name: str
    owner_id: str
    acquired_at: _UnixMs
    expires_at: _UnixMs

class _WorkerEntry(TypedDict):
    worker_id: str
    last_heartbeat: _UnixMs
    queues: str  # the claimed queue names joined with ","
    status: str
    tags: str | None
    resources: str | None
    resource_health: str | None
    threads: int
    started_at: _UnixMs | None
    hostname: str | None
    pid: int | None
    pool_type: str | None
    sdk: str | None
    sdk_version: str | None
    registry_fingerprint: str | None

class _WorkflowNodeStatusEntry(TypedDict):
    status: _WorkflowNodeStatus
    job_id: _JobId | None
    error: str | None

class _CircuitBreakerEntry(TypedDict):
    task_name: str
    state: str  # "closed", "open" or "half_open" (an unknown code as digits)
    failure_count: int
    last_failure_at: _UnixMs | None
    opened_at: _UnixMs | None
    threshold: int
    window_ms: _Millis
    cooldown_ms: _Millis

# (id, payload, metadata, notes, created_at)
_TopicMessage: TypeAlias = tuple[str, bytes, _JsonText | None, _JsonText | None, _UnixMs]

@final
class LeasedMessage(_TopicMessage):
    """A leased topic message: the tuple ``(id, payload, metadata, notes,
    created_at)`` with the lease's ``lease_token`` as an attribute only (it
    is not an item: indexing, unpacking and comparison see five)."""

    n_fields: ClassVar[int]
    n_sequence_fields: ClassVar[int]
    n_unnamed_fields: ClassVar[int]
    @property
    def id(self) -> str: ...
    @property
    def payload(self) -> bytes: ...
    @property
    def metadata(self) -> _JsonText | None: ...
    @property
    def notes(self) -> _JsonText | None: ...
    @property
    def created_at(self) -> _UnixMs: ...
    @property
    def lease_token(self) -> str: ...  # name it in ack_message / nack_message
# (topic, subscription_name, task_name, queue, active, durable)
_Subscription: TypeAlias = tuple[str, str, str, str, bool, bool]
# (name, mode, retention_ms, created_at)
_DeclaredTopic: TypeAlias = tuple[str, _TopicMode, _Millis | None, _UnixMs]
# (topic, subscription, cursor, lag, oldest_unacked_age_ms)
_TopicLogStat: TypeAlias = tuple[str, str, str | None, int, _Millis | None]
# (topic, subscription, task_name, queue, active, durable, pending, running,
#  dead, oldest_pending_age_ms)
_TopicBacklogRow: TypeAlias = tuple[
    str, str, str, str, bool, bool, int, int, int, _Millis | None]

# ---- module functions and constants ---------------------------------------

def _init_rust_logging() -> None: ...
def reserved_setting_prefixes() -> list[str]: ...

# Not in __all__: tovrin.Queue.task judges a task's options with it, as a
# worker judges them when it starts (ValueError with the worker's text).
def _check_task_config(
    name: str,
    max_retries: int = 3,
    retry_backoff: _Seconds = 1.0,
    timeout: _WholeSeconds = 300,
    priority: int = 0,
    rate_limit: str | None = None,
    queue: str = ...,  # "default"
    circuit_breaker_threshold: int | None = None,
    circuit_breaker_window: _WholeSeconds | None = None,
    circuit_breaker_cooldown: _WholeSeconds | None = None,
    retry_delays: Sequence[_Seconds] | None = None,
    max_retry_delay: _WholeSeconds | None = None,
    max_concurrent: int | None = None,
    circuit_breaker_half_open_probes: int | None = None,
    circuit_breaker_half_open_success_rate: float | None = None,
    max_in_flight_per_task: int | None = None,
    retry_budget: str | None = None,
    on_excess: str | None = None,
) -> None: ...

WORKER_PROTOCOL_VERSION: Final = 1
CAP_STEPS: Final = "steps"
CAP_LEASE: Final = "lease"

# ---- classes --------------------------------------------------------------

@final
class PyQueue:
    def __init__(
        self,
        db_path: str = ".tovrin/tovrin.db",
        workers: int = 0,
        default_retry: int = 3,
        default_timeout: _WholeSeconds = 300,
        default_priority: int = 0,
        result_ttl: _WholeSeconds | None = None,
        backend: Literal["sqlite", "postgres", "postgresql", "redis"] = "sqlite",
        db_url: str | None = None,
        schema: str = "tovrin",
        pool_size: int | None = None,
        scheduler_poll_interval_ms: _Millis = 50,
        scheduler_reap_interval: int = 100,  # in scheduler ticks
        scheduler_cleanup_interval: int = 1200,  # in scheduler ticks
        scheduler_batch_size: int = 1,
        namespace: str | None = None,
        push_dispatch: bool = False,
        dlq_auto_retry_delay: _WholeSeconds | None = None,
        dlq_auto_retry_max: int = 1,
        retention: dict[str, _WholeSeconds] | None = None,
        auto_migrate: bool = True,
    ) -> None: ...

    # -- jobs ----------------------------------------------------------------
    def enqueue(
        self,
        task_name: str,
        payload: _PayloadIn,
        queue: str = "default",
        priority: int | None = None,
        delay_seconds: _Seconds | None = None,
        max_retries: int | None = None,
        timeout: _WholeSeconds | None = None,
        unique_key: str | None = None,
        metadata: _JsonText | None = None,
        notes: _JsonText | None = None,
        depends_on: Sequence[_JobId] | None = None,
        expires: _Seconds | None = None,  # from now
        result_ttl: _WholeSeconds | None = None,
        debounce_key: str | None = None,
        debounce_window_ms: _Millis | None = None,
        debounce_max_wait_ms: _Millis | None = None,
        debounce_replace_payload: bool = False,
        debounce_max_pending: int | None = None,
    ) -> PyJob: ...
    def enqueue_batch(
        self,
        task_names: Sequence[str],
        payloads: Sequence[_PayloadIn],
        queues: Sequence[str] | None = None,
        priorities: Sequence[int | None] | None = None,
        max_retries_list: Sequence[int | None] | None = None,
        timeouts: Sequence[_WholeSeconds | None] | None = None,
        delay_seconds_list: Sequence[_Seconds | None] | None = None,
        unique_keys: Sequence[str | None] | None = None,
        metadata_list: Sequence[_JsonText | None] | None = None,
        notes_list: Sequence[_JsonText | None] | None = None,
        expires_list: Sequence[_Seconds | None] | None = None,
        result_ttl_list: Sequence[_WholeSeconds | None] | None = None,
    ) -> list[PyJob]: ...
    def get_job(self, job_id: _JobId) -> PyJob | None: ...
    def cancel_job(self, job_id: _JobId) -> bool: ...
    def request_cancel(self, job_id: _JobId) -> bool: ...
    def is_cancel_requested(self, job_id: _JobId) -> bool: ...
    def get_dependencies(self, job_id: _JobId) -> list[_JobId]: ...
    def get_dependents(self, job_id: _JobId) -> list[_JobId]: ...
    def update_progress(self, job_id: _JobId, progress: int) -> None: ...  # 0..100
    def requeue_job(self, job_id: _JobId) -> bool: ...
    def replay_job(self, job_id: _JobId) -> _JobId: ...
    def get_replay_history(self, job_id: _JobId) -> list[_ReplayEntry]: ...
    def get_job_errors(self, job_id: _JobId) -> list[_JobErrorEntry]: ...

    # -- listings ------------------------------------------------------------
    def list_jobs(
        self,
        status: _StatusFilter | None = None,
        queue: str | None = None,
        task_name: str | None = None,
        limit: int = 50,
        offset: int = 0,
        namespace: str | None = None,
    ) -> list[PyJob]: ...
    def list_jobs_after(
        self,
        status: _StatusFilter | None = None,
        queue: str | None = None,
        task_name: str | None = None,
        limit: int = 50,
        after: _Cursor | None = None,
        namespace: str | None = None,
    ) -> tuple[list[PyJob], _Cursor | None]: ...
    def list_jobs_filtered(
        self,
        status: _StatusFilter | None = None,
        queue: str | None = None,
        task_name: str | None = None,
        metadata_like: str | None = None,
        error_like: str | None = None,
        created_after: _UnixMs | None = None,
        created_before: _UnixMs | None = None,
        limit: int = 50,
        offset: int = 0,
        namespace: str | None = None,
    ) -> list[PyJob]: ...
    def list_jobs_filtered_after(
        self,
        status: _StatusFilter | None = None,
        queue: str | None = None,
        task_name: str | None = None,
        metadata_like: str | None = None,
        error_like: str | None = None,
        created_after: _UnixMs | None = None,
        created_before: _UnixMs | None = None,
        limit: int = 50,
        after: _Cursor | None = None,
        namespace: str | None = None,
    ) -> tuple[list[PyJob], _Cursor | None]: ...
    def archive_old_jobs(self, older_than_seconds: _WholeSeconds) -> int: ...
    def list_archived(self, limit: int = 50, offset: int = 0) -> list[PyJob]: ...
    def list_archived_after(
        self, limit: int = 50, after: _Cursor | None = None
    ) -> tuple[list[PyJob], _Cursor | None]: ...
    def purge_completed(self, older_than_seconds: _WholeSeconds) -> int: ...

    # -- queues and statistics -----------------------------------------------
    def stats(self) -> _QueueStats: ...
    def stats_by_queue(self, queue_name: str) -> _QueueStats: ...
    def stats_all_queues(self) -> dict[str, _QueueStats]: ...
    def count_pending_by_queue(self, queue_name: str) -> int: ...
    def pause_queue(self, queue_name: str) -> None: ...
    def resume_queue(self, queue_name: str) -> None: ...
    def list_paused_queues(self) -> list[str]: ...
    def purge_queue(self, queue_name: str) -> int: ...
    def revoke_task(self, task_name: str) -> int: ...

    # -- schema and contract -------------------------------------------------
    def migrate(self) -> _MigrationReport: ...
    def is_migrated(self) -> bool: ...
    def min_contract(self) -> int: ...
    def set_min_contract(self, level: int) -> None: ...

    # -- settings and retention ----------------------------------------------
    def get_setting(self, key: str) -> str | None: ...
    def set_setting(self, key: str, value: str) -> None: ...
    def set_setting_if(self, key: str, expected: str | None, value: str) -> bool: ...
    def delete_setting(self, key: str) -> bool: ...
    def list_settings(self) -> dict[str, str]: ...
    def effective_retention(self) -> _JsonText | None: ...
    def dry_run_retention(
        self, retention: dict[str, _WholeSeconds] | None = None
    ) -> _JsonText: ...

    # -- periodic tasks ------------------------------------------------------
    def register_periodic(
        self,
        name: str,
        task_name: str,
        cron_expr: str,
        args: bytes | None = None,  # serialised by the Python side
        kwargs: bytes | None = None,  # likewise
        queue: str = "default",
        # An IANA zone name; None is UTC, but on PostgreSQL a schedule
        # registered again without one keeps its stored zone.
        timezone: str | None = None,
    ) -> None: ...
    def list_periodic(self) -> list[_PeriodicEntry]: ...
    def delete_periodic(self, name: str) -> bool: ...
    def pause_periodic(self, name: str) -> bool: ...
    def resume_periodic(self, name: str) -> bool: ...

    # -- topics and subscriptions --------------------------------------------
    def publish(
        self,
        topic: str,
        payload: _PayloadIn,
        idempotency_key: str | None = None,
        metadata: _JsonText | None = None,
        notes: _JsonText | None = None,  # a JSON object
        priority: int | None = None,
        delay_seconds: _Seconds | None = None,
        max_retries: int | None = None,
        timeout: _WholeSeconds | None = None,
        expires: _Seconds | None = None,  # from now
        result_ttl: _WholeSeconds | None = None,
    ) -> list[PyJob]: ...
    def declare_topic(
        self, name: str, mode: _TopicMode, retention_ms: _Millis | None = None
    ) -> None: ...
    def list_declared_topics(self) -> list[_DeclaredTopic]: ...
    def register_subscription(
        self,
        topic: str,
        subscription_name: str,
        task_name: str,
        queue: str = "default",
        durable: bool = True,
        owner_worker_id: str | None = None,
        priority: int | None = None,
        max_retries: int | None = None,
        timeout_ms: _Millis | None = None,
        mode: _TopicMode = "fanout",
    ) -> None: ...
    def set_subscription_active(
        self, topic: str, subscription_name: str, active: bool
    ) -> bool: ...
    def unsubscribe(self, topic: str, subscription_name: str) -> bool: ...
    def list_subscriptions(self, topic: str | None = None) -> list[_Subscription]: ...
    def read_topic_messages(
        self, topic: str, subscription_name: str, limit: int
    ) -> list[_TopicMessage]: ...
    def ack_topic_cursor(
        self, topic: str, subscription_name: str, cursor: str
    ) -> bool: ...
    def lease_topic_messages(
        self, topic: str, subscription_name: str, limit: int,
        visibility_ms: _Millis
    ) -> list[LeasedMessage]: ...
    def ack_message(
        self, topic: str, subscription_name: str, message_id: str,
        lease_token: str | None = None
    ) -> bool: ...
    def nack_message(
        self, topic: str, subscription_name: str, message_id: str,
        lease_token: str | None = None
    ) -> bool: ...
    def topic_log_stats(self) -> list[_TopicLogStat]: ...
    def topic_backlog_stats(self) -> list[_TopicBacklogRow]: ...
    def reap_ephemeral_subscriptions(self, worker_id: str | None = None) -> int: ...

    # -- dead letters --------------------------------------------------------
    def dead_letters(self, limit: int = 10, offset: int = 0) -> list[_DeadLetterEntry]: ...
    def dead_letters_after(
        self, limit: int = 10, after: _Cursor | None = None
    ) -> tuple[list[_DeadLetterEntry], _Cursor | None]: ...
    def dead_letters_by_task(
        self, task_name: str, limit: int = 10, offset: int = 0
    ) -> list[_DeadLetterEntry]: ...
    def purge_dead(self, older_than_seconds: _WholeSeconds) -> int: ...
    def purge_dead_by_task(self, task_name: str) -> int: ...
    def retry_dead(self, dead_id: str) -> _JobId: ...
    def delete_dead(self, dead_id: str) -> bool: ...

    # -- locks ---------------------------------------------------------------
    def acquire_lock(self, lock_name: str, owner_id: str, ttl_ms: _Millis = 30000) -> bool: ...
    def extend_lock(self, lock_name: str, owner_id: str, ttl_ms: _Millis = 30000) -> bool: ...
    def release_lock(self, lock_name: str, owner_id: str) -> bool: ...
    def get_lock_info(self, lock_name: str) -> _LockInfo | None: ...

    # -- metrics and task logs -----------------------------------------------
    def get_metrics(
        self, task_name: str | None = None, since_seconds: _WholeSeconds = 3600
    ) -> list[_MetricEntry]: ...
    def write_task_log(
        self,
        job_id: _JobId,
        task_name: str,
        level: str,
        message: str,
        extra: _JsonText | None = None,
    ) -> None: ...
    def get_task_logs(self, job_id: _JobId) -> list[_TaskLogEntry]: ...
    def query_task_logs(
        self,
        task_name: str | None = None,
        level: str | None = None,
        since_seconds: _WholeSeconds = 3600,
        limit: int = 100,
    ) -> list[_TaskLogEntry]: ...

    # -- workers, breakers and steps -----------------------------------------
    def worker_heartbeat(
        self, worker_id: str, resource_health: str | None = None
    ) -> list[str]: ...  # the ids of the dead workers this call reaped
    def set_worker_status(self, worker_id: str, status: _WorkerStatus) -> None: ...
    def list_workers(self) -> list[_WorkerEntry]: ...
    def list_circuit_breakers(self) -> list[_CircuitBreakerEntry]: ...
    def supports_steps(self) -> bool: ...
    def inherited_worker_steps(self) -> WorkerSteps | None: ...

    # -- the worker run --------------------------------------------------------
    def run_worker(
        self,
        task_registry: dict[str, Any],  # task name to the task the pool calls
        task_configs: Sequence[PyTaskConfig] | None,
        queues: Sequence[str] | None = None,
        drain_timeout_secs: _WholeSeconds | None = None,
        tags: str | None = None,
        worker_id: str | None = None,
        resources: str | None = None,
        threads: int = 1,
        async_concurrency: int = 100,
        # A JSON object of per-queue settings; "dispatch_order": "lifo" takes
        # a queue's due jobs newest first on SQLite and PostgreSQL (Redis
        # serves every queue oldest first).
        queue_configs: _JsonText | None = None,
        pool: str | None = None,  # "prefork", or None for the in-process pool
        app_path: str | None = None,
        mesh_config: str | None = None,
    ) -> None: ...
    def begin_run(self) -> None: ...
    def end_run(self) -> None: ...
    def request_shutdown(self) -> None: ...

    # -- workflows ---------------------------------------------------------------
    # Runs, nodes and definitions in the queue's own backend. Errors of the
    # workflow store raise RuntimeError with their text; argument checks and
    # lookups that find nothing raise ValueError.
    def submit_workflow(
        self,
        name: str,
        version: int,
        dag_bytes: bytes | bytearray | Sequence[int],
        step_metadata_json: str,
        node_payloads: dict[str, bytes | bytearray | Sequence[int]],
        queue_default: str = "default",
        params_json: str | None = None,
        deferred_node_names: Sequence[str] | None = None,
        parent_run_id: str | None = None,
        parent_node_name: str | None = None,
        cache_hit_nodes: dict[str, str] | None = None,
    ) -> PyWorkflowHandle: ...
    def cancel_workflow_run(self, run_id: str) -> None: ...
    def set_workflow_run_completed_with_failures(self, run_id: str) -> None: ...
    def finalize_run_if_terminal(self, run_id: str) -> str | None: ...
    def mark_workflow_node_result(
        self,
        job_id: str,
        succeeded: bool,
        error: str | None = None,
        skip_cascade: bool = False,
        result_hash: str | None = None,
    ) -> tuple[str, str, str | None] | None: ...
    def set_workflow_node_waiting_approval(self, run_id: str, node_name: str) -> None: ...
    def set_workflow_node_running(self, run_id: str, node_name: str) -> None: ...
    def set_workflow_node_fan_out_count(
        self, run_id: str, node_name: str, count: int
    ) -> None: ...
    def fail_workflow_node(self, run_id: str, node_name: str, error: str) -> None: ...
    def skip_workflow_node(self, run_id: str, node_name: str) -> None: ...
    def get_workflow_run_status(self, run_id: str) -> PyWorkflowRunStatus: ...
    def get_base_run_node_data(
        self, base_run_id: str
    ) -> list[tuple[str, str, str | None]]: ...
    def list_workflow_runs(
        self,
        definition_name: str | None = None,
        state: str | None = None,
        limit: int = 50,
        offset: int = 0,
    ) -> list[PyWorkflowRun]: ...
    def list_workflow_runs_after(
        self,
        definition_name: str | None = None,
        state: str | None = None,
        limit: int = 50,
        after: str | None = None,
    ) -> tuple[list[PyWorkflowRun], str | None]: ...
    def get_workflow_run_detail(
        self, run_id: str
    ) -> tuple[PyWorkflowRun, list[PyWorkflowRunNode]]: ...
    def get_child_workflow_runs(self, parent_run_id: str) -> list[PyWorkflowRun]: ...
    def get_workflow_definition_dag(self, run_id: str) -> bytes: ...
    def set_workflow_run_compensating(self, run_id: str) -> None: ...
    def set_workflow_run_compensated(self, run_id: str, completed_at: _UnixMs) -> None: ...
    def set_workflow_run_compensation_failed(
        self, run_id: str, completed_at: _UnixMs, error: str | None = None
    ) -> None: ...
    def set_workflow_node_compensation_job(
        self, run_id: str, node_name: str, compensation_job_id: str, started_at: _UnixMs
    ) -> None: ...
    def set_workflow_node_compensated(
        self, run_id: str, node_name: str, completed_at: _UnixMs
    ) -> None: ...
    def set_workflow_node_compensation_failed(
        self, run_id: str, node_name: str, error: str, completed_at: _UnixMs
    ) -> None: ...
    def resolve_workflow_gate(
        self, run_id: str, node_name: str, approved: bool, error: str | None = None
    ) -> None: ...
    def expand_fan_out(
        self,
        run_id: str,
        parent_node_name: str,
        child_names: Sequence[str],
        child_payloads: Sequence[bytes | bytearray | Sequence[int]],
        task_name: str,
        queue: str,
        max_retries: int,
        timeout_ms: _Millis,
        priority: int,
    ) -> list[str]: ...
    def create_deferred_job(
        self,
        run_id: str,
        node_name: str,
        payload: bytes | bytearray | Sequence[int],
        task_name: str,
        queue: str,
        max_retries: int,
        timeout_ms: _Millis,
        priority: int,
    ) -> str: ...
    def check_fan_out_completion(
        self, run_id: str, parent_node_name: str
    ) -> tuple[bool, list[str]] | None: ...

@final
class PyJob:
    """A snapshot of one job, as storage held it when it was read."""

    @property
    def id(self) -> _JobId: ...
    @property
    def queue(self) -> str: ...
    @property
    def task_name(self) -> str: ...
    @property
    def priority(self) -> int: ...
    @property
    def retry_count(self) -> int: ...
    @property
    def max_retries(self) -> int: ...
    @property
    def created_at(self) -> _UnixMs: ...
    @property
    def scheduled_at(self) -> _UnixMs: ...
    @property
    def started_at(self) -> _UnixMs | None: ...
    @property
    def completed_at(self) -> _UnixMs | None: ...
    @property
    def error(self) -> str | None: ...
    @property
    def timeout_ms(self) -> _Millis: ...
    @property
    def unique_key(self) -> str | None: ...
    @property
    def progress(self) -> int | None: ...
    @property
    def metadata(self) -> _JsonText | None: ...
    @property
    def notes(self) -> _JsonText | None: ...
    @property
    def namespace(self) -> str | None: ...
    @property
    def status(self) -> _JobStatus: ...
    @property
    def payload_bytes(self) -> bytes: ...
    @property
    def result_bytes(self) -> bytes | None: ...

@final
class PyTaskConfig:
    """One task's worker options; every option can be read and assigned."""

    name: str
    max_retries: int
    retry_backoff: _Seconds
    timeout: _WholeSeconds
    priority: int
    rate_limit: str | None
    queue: str
    circuit_breaker_threshold: int | None
    circuit_breaker_window: _WholeSeconds | None
    circuit_breaker_cooldown: _WholeSeconds | None
    retry_delays: list[_Seconds] | None
    max_retry_delay: _WholeSeconds | None
    max_concurrent: int | None
    circuit_breaker_half_open_probes: int | None
    circuit_breaker_half_open_success_rate: float | None
    max_in_flight_per_task: int | None
    retry_budget: str | None
    on_excess: str | None

    def __init__(
        self,
        name: str,
        max_retries: int = 3,
        retry_backoff: _Seconds = 1.0,
        timeout: _WholeSeconds = 300,
        priority: int = 0,
        rate_limit: str | None = None,
        queue: str = ...,  # "default"
        circuit_breaker_threshold: int | None = None,
        circuit_breaker_window: _WholeSeconds | None = None,
        circuit_breaker_cooldown: _WholeSeconds | None = None,
        retry_delays: Sequence[_Seconds] | None = None,
        max_retry_delay: _WholeSeconds | None = None,
        max_concurrent: int | None = None,
        circuit_breaker_half_open_probes: int | None = None,
        circuit_breaker_half_open_success_rate: float | None = None,
        max_in_flight_per_task: int | None = None,
        retry_budget: str | None = None,
        on_excess: str | None = None,
    ) -> None: ...

@final
class StepSession:
    """One attempt's durable steps; opened by ``WorkerSteps.open_step_session``."""

    def begin_run(self, name: str, key: str | None = None) -> StepDecision: ...
    def commit_run(self, decision: StepDecision, encoded: bytes) -> None: ...
    def sleep_for(
        self, duration_ms: int, name: str | None = None, key: str | None = None
    ) -> StepSleepOutcome: ...
    def sleep_until(
        self, wake_at: int, name: str | None = None, key: str | None = None
    ) -> StepSleepOutcome: ...  # wake_at in Unix milliseconds
    def run_key(self) -> str: ...
    def idempotency_key(self, step_key: str) -> str: ...
    def finish(self) -> None: ...

@final
class StepDecision:
    """What ``begin_run`` decided, and the token ``commit_run`` needs back."""

    @property
    def memoized(self) -> bytes | None: ...
    @property
    def step_key(self) -> str: ...
    @property
    def idempotency_key(self) -> str: ...

@final
class StepSleepOutcome:
    """Outcome of a sleep: ``elapsed`` False means the attempt must end now."""

    @property
    def elapsed(self) -> bool: ...
    @property
    def step_key(self) -> str: ...
    @property
    def wake_at(self) -> int: ...  # Unix milliseconds

@final
class WorkerSteps:
    """The storage handle and execution claim one worker opens its steps under."""

    def open_step_session(
        self, job_id: str, attempt: int, lease: str | None = None
    ) -> StepSession: ...
    @property
    def owner(self) -> str: ...

@final
class AttachedSteps:
    """The channel one attached job opens its durable steps over."""

    def __init__(
        self,
        relay: object,
        job_frame: str,
        snapshot: bytes | bytearray,
        supported: bool,
    ) -> None: ...
    def open_step_session(self, job_id: str, attempt: int) -> StepSession: ...

def derive_step_key(name: str, key: str | None = None, occurrence: int = 0) -> str: ...

@final
class Executor:
    """A running attachment to a scheduler (see the native docstring)."""

    def __init__(
        self,
        address: str,
        app_path: str,
        tasks: Sequence[str],
        slots: int,
        token: str | None = None,
        executor_id: str | None = None,
    ) -> None: ...
    def stop(self) -> None: ...
    def wait(self, timeout_ms: int) -> bool: ...
    def shutdown(self) -> None: ...
    def is_running(self) -> bool: ...
    @property
    def peer(self) -> str: ...
    @property
    def executor_id(self) -> str: ...
    @property
    def scheduler_id(self) -> str: ...

@final
class PyResultSender:
    """The sender through which the coroutine executor reports outcomes into
    the worker's result channel. Made by ``run_worker`` only. Every method
    returns False only when the channel is full (report again later) and
    True when the outcome was queued or the worker is gone."""

    def try_report_success(
        self, job_id: str, task_name: str, result: _PayloadIn | None,
        wall_time_ns: int, lease: str | None = None,
    ) -> bool: ...
    def try_report_failure(
        self, job_id: str, task_name: str, error: str, retry_count: int,
        max_retries: int, wall_time_ns: int, should_retry: bool,
        lease: str | None = None,
    ) -> bool: ...
    def try_report_cancelled(
        self, job_id: str, task_name: str, wall_time_ns: int,
        lease: str | None = None) -> bool: ...
    def try_report_slept(
        self, job_id: str, task_name: str, wake_at: _UnixMs,
        wall_time_ns: int, lease: str | None = None,
    ) -> bool: ...

@final
class PyJobPermit:
    """An async-dispatch slot, held by the Python coroutine that is using it."""

    def release(self) -> None: ...
    def start(self) -> bool:
        """Whether the job's body may begin now: its attempt begins here."""
    def returned(self) -> None:
        """The job's body has returned or raised: its attempt's time ends."""

@final
class PyWorkflowBuilder:
    """Builds a workflow graph step by step; ``serialize()`` gives the two
    documents that ``PyQueue.submit_workflow`` takes. A step is refused
    (ValueError) when its name is taken, a predecessor is unknown or an edge
    would close a cycle; after a refused edge, start a new builder."""

    def __init__(self) -> None: ...
    def add_step(
        self,
        name: str,
        task_name: str,
        after: Sequence[str] | None = None,  # not a str
        queue: str | None = None,
        max_retries: int | None = None,
        timeout_ms: _Millis | None = None,
        priority: int | None = None,
        args_template: str | None = None,
        kwargs_template: str | None = None,
        fan_out: str | None = None,
        fan_in: str | None = None,
        condition: str | None = None,
    ) -> None: ...
    def step_count(self) -> int: ...
    def step_names(self) -> list[str]: ...
    # (graph JSON as UTF-8 bytes, step-metadata JSON); the order of the
    # steps in the second document carries no meaning.
    def serialize(self) -> tuple[bytes, _JsonText]: ...

@final
class PyWorkflowHandle:
    """What ``submit_workflow`` returns."""

    @property
    def run_id(self) -> str: ...
    @property
    def name(self) -> str: ...
    @property
    def definition_id(self) -> str: ...

@final
class PyWorkflowRunStatus:
    """A run's state and its nodes' statuses when it was read."""

    @property
    def run_id(self) -> str: ...
    @property
    def state(self) -> _WorkflowRunState: ...
    @property
    def started_at(self) -> _UnixMs | None: ...
    @property
    def completed_at(self) -> _UnixMs | None: ...
    @property
    def error(self) -> str | None: ...
    def node_statuses(self) -> dict[str, _WorkflowNodeStatusEntry]: ...

@final
class PyWorkflowRun:
    """One workflow run when it was read."""

    @property
    def id(self) -> str: ...
    @property
    def definition_id(self) -> str: ...
    @property
    def state(self) -> _WorkflowRunState: ...
    @property
    def params(self) -> _JsonText | None: ...
    @property
    def started_at(self) -> _UnixMs | None: ...
    @property
    def completed_at(self) -> _UnixMs | None: ...
    @property
    def error(self) -> str | None: ...
    @property
    def parent_run_id(self) -> str | None: ...
    @property
    def parent_node_name(self) -> str | None: ...
    @property
    def created_at(self) -> _UnixMs: ...

@final
class PyWorkflowRunNode:
    """One node of a workflow run when it was read."""

    @property
    def node_name(self) -> str: ...
    @property
    def status(self) -> _WorkflowNodeStatus: ...
    @property
    def job_id(self) -> _JobId | None: ...
    @property
    def result_hash(self) -> str | None: ...
    @property
    def fan_out_count(self) -> int | None: ...
    @property
    def started_at(self) -> _UnixMs | None: ...
    @property
    def completed_at(self) -> _UnixMs | None: ...
    @property
    def error(self) -> str | None: ...
    @property
    def compensation_job_id(self) -> _JobId | None: ...
    @property
    def compensation_started_at(self) -> _UnixMs | None: ...
    @property
    def compensation_completed_at(self) -> _UnixMs | None: ...
    @property
    def compensation_error(self) -> str | None: ...
