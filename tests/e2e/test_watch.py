"""The watch command end to end, with both observer backends: record sequences, debounced
scans, superseded events, coverage gaps, root changes, the lock, interrupts, the event log,
the health file, the report and exit codes."""
import hashlib
import json
import os
import queue
import signal
import stat
import subprocess
import threading
import time

import pytest

import feedutil

TEST_FILE = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EIC" + b"AR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
BACKENDS = ["native", "polling"]
LIMITATIONS = [
    "This foreground companion observes filesystem events but does not mediate access.",
    "It is not a kernel or operating-system primary antivirus provider.",
    "Event backends can lose events; reconciliation reduces but cannot eliminate that risk.",
    "No configured match does not prove that a file or system is clean.",
    "Keep the existing antivirus and operating-system protections active.",
]
# Every wait is bounded generously so a slow machine does not fail; nothing here times the
# program.
WAIT = 30


@pytest.fixture
def root(tmp_path):
    path = tmp_path / "root"
    path.mkdir()
    (path / "a.txt").write_text("hello\n")
    return path


class Watch:
    """A running watch whose --json-lines records are collected as they are printed."""

    def __init__(self, binary, env, state_dir, *args, command="watch", json_lines=True, cwd=None, keyring=None):
        argv = [str(binary), "--state-dir", str(state_dir)]
        if keyring:
            argv += ["--keyring", str(keyring)]
        argv += [command, *map(str, args)]
        if json_lines:
            argv.append("--json-lines")
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                                     cwd=cwd)
        self.lines = queue.Queue()
        self.records = []
        self.stdout_lines = []
        self.stderr = ""
        self._out = threading.Thread(target=self._read_stdout, daemon=True)
        self._err = threading.Thread(target=self._read_stderr, daemon=True)
        self._out.start()
        self._err.start()

    def _read_stdout(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def _read_stderr(self):
        self.stderr = self.proc.stderr.read()

    def _take(self, timeout):
        line = self.lines.get(timeout=timeout)
        if line is None:
            return None
        self.stdout_lines.append(line)
        if line.startswith("{"):
            self.records.append(json.loads(line))
        return line

    def wait_for(self, predicate, timeout=WAIT):
        """Returns the first record (from now on, or already seen) that satisfies predicate."""
        for record in self.records:
            if predicate(record):
                return record
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self._take(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                break
            if line.startswith("{") and predicate(self.records[-1]):
                return self.records[-1]
        raise AssertionError(f"record not seen; events so far: {[r['event'] for r in self.records]}; "
                             f"stderr: {self.stderr}")

    def wait_event(self, event, **fields):
        return self.wait_for(lambda r: r["event"] == event and all(r.get(k) == v for k, v in fields.items()))

    def finish(self, timeout=WAIT):
        code = self.proc.wait(timeout=timeout)
        while self._take(timeout=WAIT) is not None:
            pass
        self._err.join(timeout=WAIT)
        return code

    def interrupt(self, sig=signal.SIGINT):
        self.proc.send_signal(sig)
        return self.finish()

    def events(self):
        return [r["event"] for r in self.records]


@pytest.fixture
def watch(binary, env, state_dir):
    started = []

    def _start(*args, **kw):
        w = Watch(binary, env, kw.pop("state", state_dir), *args, **kw)
        started.append(w)
        return w

    yield _start
    for w in started:
        if w.proc.poll() is None:
            w.proc.kill()
            w.proc.wait()


def console_line(record):
    return json.dumps(record, sort_keys=True, separators=(", ", ": "), ensure_ascii=False) + "\n"


def wait_turns(w, count=3):
    """Waits for count heartbeats after every record seen so far (the watch must run with a
    short --heartbeat-seconds). A heartbeat comes after the scans of its turn, so a path that
    fell due meanwhile has been scanned by then: what a test asserts has not happened, will
    not still happen."""
    after = w.records[-1]["sequence"]
    for _ in range(count):
        after = w.wait_for(lambda r: r["event"] == "health_heartbeat" and r["sequence"] > after)["sequence"]


def single_path_batches(w, path):
    return [r for r in w.records if r["event"] == "scan_completed" and r["scan"]["roots"] == [str(path)]]


@pytest.mark.parametrize("backend", BACKENDS)
def test_quiet_run_emits_exactly_three_records(watch, state_dir, root, backend):
    w = watch(root, "--backend", backend, "--duration-seconds", "1")
    assert w.finish() == 0, w.stderr
    assert w.events() == ["session_started", "scan_completed", "session_completed"]
    assert [r["sequence"] for r in w.records] == [1, 2, 3]
    assert len({r["session_id"] for r in w.records}) == 1
    for record, line in zip(w.records, w.stdout_lines):
        assert record["version"] == "0.3.0"
        assert record["schema"] == "pellor.tessel.watch-event.v1"
        assert line == console_line(record)  # sorted keys, ", " and ": " separators
    assert len(w.stdout_lines) == 3  # no closing line under --json-lines
    started, baseline, completed = w.records
    assert started["backend_active"] == backend and started["fallback_reason"] is None
    assert started["roots"] == [str(root)]
    assert baseline["triggers"] == ["initial_baseline"]
    assert baseline["scan"]["stats"]["files_hashed"] == 1
    summary = completed["summary"]
    assert summary["outcome"] == "no_configured_rule_matches"
    assert summary["stats"]["reconciliations"] == 1 and summary["stats"]["scan_batches"] == 1
    assert w.stderr == ""


def test_readable_console_and_report(run, state_dir, root, tmp_path):
    report = tmp_path / "out" / "report.json"
    result = run("--state-dir", state_dir, "protect", root, "--backend", "polling", "--duration-seconds", "1",
                 "--report", report)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        f"Pellor Antivirus foreground post-change protection started (polling) for {root}.",
        "Keep the existing antivirus active; this mode does not block kernel access.",
        "Quarantine is off; matched files will not be moved.",
        "Foreground watch ended: no_configured_rule_matches; findings 0; issues 0; backend polling.",
        f"JSON report: {report}",
    ]
    document = json.loads(report.read_text())
    assert stat.S_IMODE(report.stat().st_mode) == 0o600
    assert document["schema"] == "pellor.tessel.watch-report.v1"
    assert document["command"] == "protect"
    assert document["version"] == "0.3.0"
    assert document["feed"]["state"] == "absent"
    assert document["rules"] == {"built_in": 2, "verified_feed": 0, "total": 2}
    assert document["limitations"] == LIMITATIONS
    assert document["session"]["schema"] == "pellor.tessel.watch-summary.v1"
    assert document["session"]["backend_requested"] == "polling"
    assert document["session"]["policy"]["quarantine_requested"] is False
    assert report.read_text().endswith("}\n")


def test_quiet_prints_nothing_but_keeps_evidence(run, state_dir, root):
    for flags in (["--quiet"], ["--quiet", "--json-lines"]):
        log = state_dir / "logs" / "events.ndjson"
        result = run("--state-dir", state_dir, "watch", root, "--duration-seconds", "0.5", "--event-log", log, *flags)
        assert result.returncode == 0, result.stderr
        assert result.stdout == "" and result.stderr == ""
        assert log.read_text().count("\n") >= 3


def test_without_paths_the_current_directory_is_watched(watch, root):
    w = watch("--duration-seconds", "0.5", cwd=root)
    assert w.finish() == 0, w.stderr
    assert w.records[0]["roots"] == [str(root)]


@pytest.mark.parametrize("backend", BACKENDS)
def test_change_is_scanned_once_after_the_quiet_period(watch, root, backend):
    w = watch(root, "--backend", backend, "--debounce-seconds", "0.3", "--poll-seconds", "0.1",
              "--heartbeat-seconds", "0.2")
    w.wait_event("scan_completed")
    target = root / "doc.txt"
    with open(target, "wb") as handle:
        for _ in range(3):
            handle.write(b"x" * 100)
            handle.flush()
    batch = w.wait_for(lambda r: r["event"] == "scan_completed" and r["scan"]["roots"] == [str(target)])
    assert batch["outcome"] == "no_configured_rule_matches"
    assert batch["scan"]["stats"]["files_hashed"] == 1 and batch["scan"]["stats"]["bytes_hashed"] == 300
    expected = {"native": ["closed_after_write", "created", "modified"], "polling": ["created"]}[backend]
    assert batch["triggers"] == expected
    wait_turns(w)
    assert w.interrupt() == 130
    assert len(single_path_batches(w, target)) == 1
    summary = w.records[-1]["summary"]
    assert summary["outcome"] == "interrupted" and summary["interrupted"] is True


@pytest.mark.parametrize("backend, poll", [("native", "0.1"), ("polling", "0.1"), ("polling", "60")],
                         ids=["native", "polling", "polling-last-look"])
def test_change_still_waiting_when_the_duration_ends_is_scanned_before_the_summary(watch, root, backend, poll):
    # A quiet period longer than the run keeps the change waiting until the end; polling once a
    # minute sees it only in the last look the watch takes when it ends.
    w = watch(root, "--backend", backend, "--debounce-seconds", "30", "--poll-seconds", poll,
              "--duration-seconds", "5")
    w.wait_event("scan_completed")
    (root / "eicar.com").write_bytes(TEST_FILE)
    assert w.finish() == 1, w.stderr
    batch = w.records[-2]
    assert batch["event"] == "scan_completed" and batch["scan"]["roots"] == [str(root / "eicar.com")]
    assert [f["path"] for f in batch["scan"]["findings"]] == [str(root / "eicar.com")]
    summary = w.records[-1]["summary"]
    assert summary["outcome"] == "configured_rule_matches_detected"
    assert summary["stats"]["findings"] == 1 and summary["stats"]["paths_left_unscanned"] == 0


@pytest.mark.parametrize("backend", BACKENDS)
def test_file_that_keeps_changing_is_scanned_while_it_changes(watch, root, backend):
    w = watch(root, "--backend", backend, "--poll-seconds", "0.1")
    w.wait_event("scan_completed")
    log = root / "app.log"
    log.write_bytes(b"start\n")
    stop = threading.Event()

    def append():
        # More often than the quiet period of 0.75 s, for as long as the test waits.
        with open(log, "ab", buffering=0) as handle:
            while not stop.wait(0.3):
                handle.write(b"line\n")

    writer = threading.Thread(target=append, daemon=True)
    writer.start()
    try:
        batch = w.wait_for(lambda r: r["event"] == "scan_completed" and r["scan"]["roots"] == [str(log)])
        assert writer.is_alive()
    finally:
        stop.set()
        writer.join()
    assert batch["triggers"] != ["initial_baseline"]
    assert w.interrupt() == 130


def test_change_still_waiting_when_interrupted_is_counted(watch, root):
    w = watch(root, "--debounce-seconds", "30", "--heartbeat-seconds", "0.1")
    w.wait_event("scan_completed")
    (root / "new.txt").write_bytes(b"new\n")
    # Interrupt once the watch has taken the change in.
    w.wait_for(lambda r: r["event"] == "health_heartbeat" and r["stats"]["events_received"] > 0)
    assert w.interrupt() == 130
    assert not single_path_batches(w, root / "new.txt")
    summary = w.records[-1]["summary"]
    assert summary["outcome"] == "interrupted" and summary["operational_incomplete"] is True
    assert summary["stats"]["paths_left_unscanned"] == 1


def wait_until_settled(*paths):
    """Waits until the files' last change lies more than two seconds back: a watch keeps no
    verdict for a file changed just before its read."""
    latest = max(os.lstat(p).st_ctime_ns for p in paths)
    while time.time_ns() < latest + 2_200_000_000:
        time.sleep(0.05)


def read_bytes(pid):
    with open(f"/proc/{pid}/io") as io:
        return next(int(line.split()[1]) for line in io if line.startswith("rchar:"))


def without_times(scan):
    return {k: v for k, v in scan.items() if k not in ("started_at", "completed_at")}


@pytest.mark.parametrize("full", [False, True], ids=["keeping-verdicts", "full-reconcile"])
def test_reconciliation_of_an_unchanged_tree_reads_nothing_again(watch, root, full):
    (root / "eicar.com").write_bytes(TEST_FILE)
    big = root / "big.bin"
    big.write_bytes(os.urandom(16 << 20))
    wait_until_settled(root / "a.txt", root / "eicar.com", big)
    w = watch(root, "--reconcile-seconds", "0.3", *(["--full-reconcile"] if full else []))
    baseline = w.wait_event("scan_completed", triggers=["initial_baseline"])
    before = read_bytes(w.proc.pid)
    periodic = [w.wait_for(lambda r, n=n: r["event"] == "scan_completed" and r["triggers"] == [
        "periodic_reconciliation"] and r["sequence"] > baseline["sequence"] + n) for n in range(3)]
    read = read_bytes(w.proc.pid) - before
    # The records are those of a full re-read: the same findings, counters and all.
    for record in periodic:
        assert without_times(record["scan"]) == without_times(baseline["scan"])
        assert record["scan"]["stats"]["bytes_hashed"] == (16 << 20) + len(TEST_FILE) + 6
    if full:
        assert read >= 3 * (16 << 20)
    else:
        assert read < 4 << 20, read
    assert w.interrupt() == 130


def test_rewrite_that_no_event_reports_is_read_by_the_next_reconciliation(watch, root):
    # Polling once a minute reports nothing within the test; a same-size rewrite that puts the
    # modification time back leaves only the change time moved.
    target = root / "data.bin"
    target.write_bytes(b"c" * len(TEST_FILE))
    wait_until_settled(root / "a.txt", target)
    mtime = os.stat(target).st_mtime_ns
    w = watch(root, "--backend", "polling", "--poll-seconds", "60", "--reconcile-seconds", "0.3")
    kept = w.wait_event("scan_completed", triggers=["periodic_reconciliation"])
    assert kept["scan"]["findings"] == []
    with open(target, "r+b") as handle:
        handle.write(TEST_FILE)
    os.utime(target, ns=(mtime, mtime))
    found = w.wait_for(lambda r: r["event"] == "scan_completed" and r["scan"]["findings"])
    assert found["triggers"] == ["periodic_reconciliation"]
    assert [f["path"] for f in found["scan"]["findings"]] == [str(target)]
    assert w.interrupt() == 130


@pytest.mark.parametrize("backend", BACKENDS)
def test_file_created_and_deleted_within_the_quiet_period_is_superseded(watch, root, backend):
    w = watch(root, "--backend", backend, "--debounce-seconds", "5", "--poll-seconds", "0.1",
              "--heartbeat-seconds", "0.1")
    w.wait_event("scan_completed")
    temporary = root / "partial.tmp"
    temporary.write_bytes(b"x")
    # Removed once the watch has seen it (the polling backend lists it first), well within
    # the quiet period.
    w.wait_for(lambda r: r["event"] == "health_heartbeat" and r["stats"]["events_received"] > 0)
    temporary.unlink()
    superseded = w.wait_event("event_superseded")
    assert superseded["path"] == str(temporary)
    assert superseded["reason"] == "path_vanished_before_scan"
    assert "created" in superseded["triggers"]
    assert w.interrupt() == 130
    assert "health_issue" not in w.events()
    assert not single_path_batches(w, temporary)
    assert w.records[-1]["summary"]["stats"]["events_superseded"] == 1
    assert w.records[-1]["summary"]["operational_incomplete"] is False


@pytest.mark.parametrize("backend", BACKENDS)
def test_symlink_and_oversize_file_make_the_batch_incomplete(watch, root, tmp_path, backend):
    w = watch(root, "--backend", backend, "--debounce-seconds", "0.2", "--poll-seconds", "0.1",
              "--max-file-bytes", "1000")
    w.wait_event("scan_completed")
    os.symlink(tmp_path, root / "link")
    issue = w.wait_event("health_issue", code="scan_scope_incomplete")
    assert issue["message"] == "one or more observed paths were not inspected: symlinks_or_reparse_points=1"
    batch = w.wait_for(lambda r: r["event"] == "scan_completed" and r["sequence"] > issue["sequence"])
    assert batch["sequence"] == issue["sequence"] + 1 and batch["outcome"] == "incomplete"
    (root / "big.bin").write_bytes(b"b" * 5000)
    w.wait_event("health_issue", message="one or more observed paths were not inspected: files_above_size_limit=1")
    assert w.proc.poll() is None  # coverage gaps do not stop the run
    assert w.interrupt() == 130
    assert w.records[-1]["summary"]["operational_incomplete"] is True


def test_baseline_with_a_link_ends_incomplete(run, state_dir, root, tmp_path):
    os.symlink(tmp_path, root / "link")
    result = run("--state-dir", state_dir, "watch", root, "--duration-seconds", "0.5")
    assert result.returncode == 2
    assert "WATCH INCOMPLETE scan_scope_incomplete: one or more observed paths were not inspected: " \
           "symlinks_or_reparse_points=1" in result.stderr
    assert "Foreground watch ended: incomplete; findings 0; issues 1; backend native." in result.stdout


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("change", ["removed", "replaced"])
def test_root_removed_or_replaced_stops_fail_closed(watch, root, tmp_path, backend, change):
    w = watch(root, "--backend", backend, "--poll-seconds", "0.1")
    w.wait_event("scan_completed")
    root.rename(tmp_path / "moved-away")
    if change == "replaced":
        root.mkdir()
    assert w.finish() == 2
    issue = w.wait_event("health_issue")
    allowed = {"removed": {"watch_root_unavailable", "watch_backend_stopped"},
               # The loop may look between the rename and the new directory: the root is then
               # briefly missing, which stops the watch just the same.
               "replaced": {"watch_root_identity_changed", "watch_root_unavailable",
                            "watch_backend_stopped"}}[change]
    assert issue["code"] in allowed, issue
    if issue["code"] == "watch_root_identity_changed":
        assert issue["message"] == f"watch root device/inode changed: {root}"
    assert w.records[-1]["summary"]["outcome"] == "incomplete"


def test_held_lock_refuses_a_second_watch(watch, run, state_dir, root, tmp_path):
    first = watch(root)
    first.wait_event("scan_completed")
    second = run("--state-dir", state_dir, "watch", root, "--duration-seconds", "1")
    assert second.returncode == 2
    assert second.stderr == "error: another foreground watch session is using this state directory\n"
    as_json = run("--state-dir", state_dir, "watch", root, "--duration-seconds", "1", "--json-lines")
    assert json.loads(as_json.stdout)["message"] == "another foreground watch session is using this state directory"
    # A bad root is reported before the lock is tried.
    bad = run("--state-dir", state_dir, "watch", tmp_path / "missing", "--duration-seconds", "1")
    assert bad.stderr.startswith(f"error: watch root is not accessible: {tmp_path / 'missing'}: ")
    assert first.interrupt() == 130
    again = run("--state-dir", state_dir, "watch", root, "--duration-seconds", "0.5")
    assert again.returncode == 0, again.stderr


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_interrupt_ends_the_run_with_the_report_written(watch, state_dir, root, tmp_path, sig):
    report = tmp_path / "report.json"
    log = state_dir / "events.ndjson"
    w = watch(root, "--report", report, "--event-log", log, json_lines=False)
    line = w.lines.get(timeout=WAIT)
    assert line.startswith("Pellor Antivirus foreground post-change protection started (native)")
    # Interrupt once the loop runs: the baseline's record is in the event log.
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline and '"event":"scan_completed"' not in (
            log.read_text() if log.exists() else ""):
        time.sleep(0.01)
    assert w.interrupt(sig) == 130
    out = "".join(w.stdout_lines)
    assert "Foreground watch ended: interrupted; findings 0; issues 0; backend native." in out
    document = json.loads(report.read_text())
    assert document["session"]["interrupted"] is True
    assert document["session"]["outcome"] == "interrupted"
    assert "Interrupted." not in w.stderr
    # The lock went with the run.
    assert (state_dir / "status" / ".watch.lock").exists()


def test_findings_set_exit_code_one_and_print_matches(run, state_dir, root):
    (root / "eicar.com").write_bytes(TEST_FILE)
    result = run("--state-dir", state_dir, "watch", root, "--duration-seconds", "0.5")
    assert result.returncode == 1, result.stderr
    assert (f"MATCH [HIGH] {root / 'eicar.com'} (builtin:eicar-test-file, builtin:eicar-test-file-sha256)"
            in result.stdout.splitlines())
    assert result.stdout.splitlines()[-1] == \
        "Foreground watch ended: configured_rule_matches_detected; findings 1; issues 0; backend native."


@pytest.mark.parametrize("linked_above", [False, True], ids=["plain", "below-a-linked-ancestor"])
def test_quarantine_moves_a_match_and_keeps_exit_code_one(watch, state_dir, root, tmp_path, linked_above):
    real = root
    if linked_above:
        # A home folder reached through a link: the links above the root are followed once.
        (tmp_path / "x").mkdir()
        (tmp_path / "x" / "home").symlink_to(root.parent, target_is_directory=True)
        root = tmp_path / "x" / "home" / root.name
    w = watch(root, "--quarantine", "--debounce-seconds", "0.2")
    w.wait_event("scan_completed")
    (real / "eicar.com").write_bytes(TEST_FILE)
    batch = w.wait_for(lambda r: r["event"] == "scan_completed" and r["scan"]["findings"])
    assert [q["state"] for q in batch["quarantine"]] == ["quarantined"], batch["quarantine"]
    assert batch["quarantine"][0]["original_path"] == str(root / "eicar.com")
    assert batch["outcome"] == "configured_rule_matches_detected"
    assert not (real / "eicar.com").exists()
    assert w.records[0]["policy"]["quarantine_requested"] is True
    assert w.interrupt() == 130
    assert w.records[-1]["summary"]["stats"]["quarantine_completed"] == 1


def test_state_directory_inside_the_root_produces_no_scans(watch, root):
    state = root / "state"
    w = watch(root, "--debounce-seconds", "0.1", "--event-log", state / "events.ndjson",
              "--health-file", state / "health.json", "--heartbeat-seconds", "0.2", state=state)
    w.wait_event("scan_completed")
    # Several turns after the evidence writes began, none of them scanned.
    w.wait_for(lambda r: r["event"] == "health_heartbeat" and r["stats"]["events_excluded"] > 0)
    wait_turns(w)
    assert w.interrupt() == 130
    assert [r for r in w.records if r["event"] == "scan_completed"][1:] == []
    assert w.records[-1]["summary"]["stats"]["events_excluded"] > 0


def test_event_log_rotates_and_keeps_continuous_sequences(run, state_dir, root):
    log = state_dir / "evidence" / "events.ndjson"
    result = run("--state-dir", state_dir, "watch", root, "--quiet", "--duration-seconds", "6",
                 "--heartbeat-seconds", "0.1", "--reconcile-seconds", "0.1", "--event-log", log,
                 "--event-log-max-bytes", "65536", "--event-log-backups", "1")
    assert result.returncode == 0, result.stderr
    backup = log.with_name("events.ndjson.1")
    assert backup.exists() and not log.with_name("events.ndjson.2").exists()
    for path in (backup, log):
        data = path.read_bytes()
        assert len(data) <= 65536 and data.endswith(b"\n") and b"\n\n" not in data
        assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert stat.S_IMODE(log.parent.stat().st_mode) == 0o700
    lines = backup.read_text().splitlines() + log.read_text().splitlines()
    records = [json.loads(line) for line in lines]
    assert lines[0] == json.dumps(records[0], sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    sequences = [r["sequence"] for r in records]
    assert sequences == list(range(sequences[0], sequences[0] + len(sequences)))
    assert records[-1]["event"] == "session_completed"


def test_health_file_states(watch, binary, state_dir, root, tmp_path):
    health = state_dir / "status" / "health.json"
    w = watch(root, "--health-file", health, "--debounce-seconds", "0.2", "--heartbeat-seconds", "0.3")
    w.wait_event("health_heartbeat")
    document = json.loads(health.read_text())
    assert document["operational_state"] == "healthy"
    assert document["schema"] == "pellor.antivirus.companion-health.v1"
    assert document["runtime_executable"] == str(binary.resolve())
    assert document["runtime_sha256"] == hashlib.sha256(binary.read_bytes()).hexdigest()
    assert document["process_id"] == w.proc.pid
    assert document["roots"] == [str(root)] and document["backend_active"] == "native"
    assert stat.S_IMODE(health.stat().st_mode) == 0o600
    os.symlink(tmp_path, root / "link")
    w.wait_event("health_issue")
    w.wait_for(lambda r: r["event"] == "health_heartbeat" and r["operational_incomplete"])
    assert json.loads(health.read_text())["operational_state"] == "degraded"
    assert w.interrupt() == 130
    final = json.loads(health.read_text())
    assert final["operational_state"] == "stopped"
    assert final["last_event"] == "session_completed"
    assert final["last_outcome"] == "interrupted"
    assert final["sequence"] == w.records[-1]["sequence"]
    assert len(final["counters"]) == 17


def test_evidence_outside_the_state_directory_is_refused(run, state_dir, root, tmp_path):
    result = run("--state-dir", state_dir, "watch", root, "--duration-seconds", "1",
                 "--health-file", tmp_path / "health.json")
    assert result.returncode == 2
    assert result.stderr == "error: watch evidence files must be located below the excluded state directory\n"
    assert not (state_dir / "status" / ".watch.lock").exists()


def test_configuration_errors_come_before_the_lock(run, state_dir, root):
    result = run("--state-dir", state_dir, "watch", root, "--debounce-seconds", "0.01")
    assert result.returncode == 2
    assert result.stderr == "error: debounce_seconds must be between 0.05 and 30\n"
    result = run("--state-dir", state_dir, "watch", root, "--duration-seconds", "700000")
    assert result.stderr == "error: duration_seconds must be between 0.1 and 604800\n"


def _install_feed(run, state_dir, tmp_path, key, sequence):
    keyring = tmp_path / "keyring.json"
    if not keyring.exists():
        feedutil.write_json(keyring, feedutil.keyring(feedutil.key_record("watch-key", key)))
    document = tmp_path / f"feed-{sequence}.json"
    feedutil.write_json(document, feedutil.envelope(key, "watch-key", feedutil.payload(sequence=sequence)))
    result = run("--state-dir", state_dir, "--keyring", keyring, "update", "--file", document)
    assert result.returncode == 0, result.stdout + result.stderr
    return keyring


def test_feed_change_during_the_run_stops_it(watch, run, state_dir, root, tmp_path):
    key = feedutil.new_key()
    keyring = _install_feed(run, state_dir, tmp_path, key, 1)
    report = tmp_path / "report.json"
    w = watch(root, "--reconcile-seconds", "1", "--report", report, keyring=keyring)
    w.wait_event("scan_completed")
    _install_feed(run, state_dir, tmp_path, key, 2)
    assert w.finish() == 2
    issue = w.wait_event("health_issue")
    assert issue["code"] == "watch_trust_state_changed"
    assert issue["message"] == "configured feed changed; restart watch to load and bind the new rules"
    document = json.loads(report.read_text())
    assert document["feed"]["sequence"] == 1  # the set-up status
    assert document["rules"] == {"built_in": 2, "verified_feed": 1, "total": 3}


def test_invalid_feed_refuses_to_start(run, state_dir, root, tmp_path):
    (state_dir / "feed").mkdir(parents=True)
    (state_dir / "feed" / "current.json").write_text("{not json")
    result = run("--state-dir", state_dir, "watch", root, "--duration-seconds", "1", "--json-lines")
    assert result.returncode == 2
    document = json.loads(result.stdout)
    assert document["message"] == \
        "foreground watch refused to start because the configured feed/trust state is invalid"
    assert not (state_dir / "status" / ".watch.lock").exists()


@pytest.mark.parametrize("backend", BACKENDS)
def test_root_removed_and_made_again_in_place_stops_fail_closed(watch, tmp_path, backend):
    # The file system hands the new directory the inode number of the old one at once, so the
    # number alone cannot tell them apart.
    root = tmp_path / "wr"
    root.mkdir()
    w = watch(root, "--backend", backend, "--poll-seconds", "0.1")
    w.wait_event("scan_completed")
    root.rmdir()
    root.mkdir()
    assert w.finish() == 2
    issue = w.wait_event("health_issue")
    assert issue["code"] in {"watch_root_identity_changed", "watch_root_unavailable"}, issue
    assert w.records[-1]["summary"]["outcome"] == "incomplete"


@pytest.mark.parametrize("spelling", ["state link into the root", "root through a linked parent"])
def test_state_directory_spelled_another_way_inside_the_root_produces_no_scans(watch, tmp_path, spelling):
    real = tmp_path / "real"
    (real / "root" / "state").mkdir(parents=True)
    (real / "root" / "a.txt").write_text("hello\n")
    if spelling == "state link into the root":
        root, state = real / "root", tmp_path / "state-link"
        state.symlink_to(real / "root" / "state")
    else:
        (tmp_path / "parent-link").symlink_to(real)
        root, state = tmp_path / "parent-link" / "root", real / "root" / "state"
    w = watch(root, "--debounce-seconds", "0.1", "--poll-seconds", "0.1", "--event-log",
              state / "events.ndjson", "--health-file", state / "health.json", "--heartbeat-seconds", "0.2",
              state=state)
    baseline = w.wait_event("scan_completed")
    w.wait_for(lambda r: r["event"] == "health_heartbeat" and r["stats"]["events_excluded"] > 0)
    wait_turns(w)
    assert w.interrupt() == 130
    assert [r for r in w.records if r["event"] == "scan_completed"] == [baseline]
    assert baseline["scan"]["stats"]["files_hashed"] == 1  # a.txt, none of the evidence
    assert w.records[-1]["summary"]["stats"]["events_excluded"] > 0


@pytest.mark.parametrize("backend", BACKENDS)
def test_new_directory_and_its_file_are_scanned_and_counted_once(watch, root, backend):
    (root / "eicar.com").write_bytes(TEST_FILE)
    w = watch(root, "--backend", backend, "--debounce-seconds", "0.3", "--poll-seconds", "0.1",
              "--heartbeat-seconds", "0.2")
    w.wait_event("scan_completed")
    (root / "d").mkdir()
    (root / "d" / "m.txt").write_bytes(TEST_FILE)
    match = str(root / "d" / "m.txt")
    w.wait_for(lambda r: r["event"] == "scan_completed" and any(f["path"] == match for f in r["scan"]["findings"]))
    wait_turns(w)
    assert w.interrupt() == 130
    found = [f for r in w.records if r["event"] == "scan_completed" for f in r["scan"]["findings"]
             if f["path"] == match]
    assert len(found) == 1
    assert w.records[-1]["summary"]["stats"]["findings"] == 2


@pytest.mark.parametrize("backend", BACKENDS)
def test_exclusions_stay_anchored_at_the_root_for_changes_below_it(watch, root, backend):
    w = watch(root, "--backend", backend, "--debounce-seconds", "0.3", "--poll-seconds", "0.1",
              "--heartbeat-seconds", "0.2", "--exclude", "*.log", "--exclude", "build/")
    w.wait_event("scan_completed")
    (root / "build").mkdir()
    (root / "build" / "x.com").write_bytes(TEST_FILE)
    (root / "top.log").write_bytes(TEST_FILE)
    # A new directory is scanned as a tree: "*.log" still means top-level logs there.
    (root / "src").mkdir()
    (root / "src" / "a.log").write_bytes(TEST_FILE)
    wanted = str(root / "src" / "a.log")
    w.wait_for(lambda r: r["event"] == "scan_completed" and any(f["path"] == wanted for f in r["scan"]["findings"]))
    wait_turns(w)
    assert w.interrupt() == 130
    found = [f["path"] for r in w.records if r["event"] == "scan_completed" for f in r["scan"]["findings"]]
    assert found == [wanted]
    assert w.records[-1]["summary"]["stats"]["events_excluded"] > 0
