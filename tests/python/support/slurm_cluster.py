# SPDX-License-Identifier: BSD-3-Clause
"""A one-machine Slurm cluster for tests: Debian's munged, slurmctld and slurmd on
this host, configured and kept in a scratch folder of their own.

Everything the cluster writes (its slurm.conf, munge key and socket, state, spool,
pid and log files) is under one fresh folder, and its two ports are free ones picked
at start, so that clusters started at once by other test runs never meet. The
daemons run in a PID namespace of their own (`unshare --pid --fork --kill-child`):
every process of the cluster, also a job's, lives in it, and killing the
namespace's first process ends them all. The namespace ends with the test process
too (its `unshare` gets SIGKILL when the test process dies), so no daemon or job
outlives the test, whatever becomes of it; stop() checks that none is left.

The daemons run as root (slurmd starts jobs as their submitting users), so the
cluster needs root: `skip_reason()` says so where it is missing. There is no
accounting (no slurmdbd), as on many small clusters: a job's end is known from the
controller, which keeps ended jobs for MinJobAge seconds.
"""
from __future__ import annotations

import ctypes
import os
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time

PROGRAMS = ("munged", "slurmctld", "slurmd", "sbatch", "squeue", "scontrol", "scancel",
            "sinfo", "unshare")
# How long the daemons get to start and the node to be idle.
START_SECONDS = 60.0
_PR_SET_PDEATHSIG = 1


def skip_reason() -> str | None:
    """Why a one-machine cluster cannot start here, or None. Only a missing root is a
    reason to skip: the Slurm packages are the project's own dependencies."""
    if os.geteuid() != 0:
        return "a one-machine Slurm needs root (slurmd starts jobs as their users)"
    return None


def _free_ports(count: int) -> list[int]:
    """`count` TCP ports on the loopback that nothing listens on at this moment."""
    sockets = [socket.socket(socket.AF_INET, socket.SOCK_STREAM) for _ in range(count)]
    try:
        for s in sockets:
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def _die_with_parent() -> None:
    """In the child before exec: SIGKILL when the process that started it ends."""
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


class SlurmCluster:
    """One controller and one node `localhost` with `cpus` cores (default: this
    process's), partition `partition`. Use as a context manager, or start() and
    stop(); stop() is safe to call twice and after a failed start.
    `environment()` is what a Slurm client needs to reach this cluster."""

    def __init__(self, cpus: int | None = None, partition: str = "vexlar"):
        self.cpus = cpus or len(os.sched_getaffinity(0))
        self.partition = partition
        self.folder: str | None = None
        self.conf: str | None = None
        self.socket: str | None = None
        self._folder: str | None = None  # this start's, within folder
        self._process: subprocess.Popen | None = None

    def __enter__(self) -> SlurmCluster:
        self.start()
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    def environment(self, base: dict | None = None) -> dict:
        """A copy of `base` (default os.environ) whose Slurm clients talk to this cluster."""
        env = dict(os.environ if base is None else base)
        env["SLURM_CONF"] = self.conf
        return env

    def start(self) -> None:
        """Starts munged, slurmctld and slurmd and waits until the node takes jobs.
        Raises RuntimeError with the daemons' last log lines when they do not come up
        (after trying again with other ports, in case another process took one)."""
        missing = [p for p in PROGRAMS if shutil.which(p) is None]
        if missing:
            raise RuntimeError(f"not installed: {' '.join(missing)} (scripts/install-deps.sh)")
        self.folder = tempfile.mkdtemp(prefix="vexlar-slurm-")
        try:
            for attempt in range(3):
                self._start_once(os.path.join(self.folder, f"try{attempt}"))
                if self._wait_until_ready():
                    return
                why = self.log_tail()
                self._kill()
            raise RuntimeError(f"the one-machine Slurm did not come up:\n{why}")
        except BaseException:
            self.stop()
            raise

    def _start_once(self, folder: str) -> None:
        for sub in ("munge", "state", "spool"):
            os.makedirs(os.path.join(folder, sub), mode=0o700)
        munge = os.path.join(folder, "munge")
        key = os.path.join(munge, "munge.key")
        with open(os.open(key, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o400), "wb") as f:
            f.write(os.urandom(1024))
        self.socket = os.path.join(munge, "munge.socket")
        controller_port, node_port = _free_ports(2)
        self.conf = os.path.join(folder, "slurm.conf")
        with open(self.conf, "w") as f:
            f.write(self._slurm_conf(folder, controller_port, node_port))
        munged = ["munged", "--foreground", "--force", f"--socket={self.socket}",
                  f"--key-file={key}", f"--pid-file={munge}/munged.pid",
                  f"--log-file={munge}/munged.log", f"--seed-file={munge}/munged.seed"]
        slurmctld = ["slurmctld", "-D", "-f", self.conf]
        slurmd = ["slurmd", "-D", "-f", self.conf, "-N", "localhost"]
        # The namespace's first process: munged, then the two Slurm daemons once its
        # socket is there; when any of them ends, it ends, and the namespace with it.
        init = "\n".join([
            f"{shlex.join(munged)} &",
            f"for i in $(seq 100); do [ -S {shlex.quote(self.socket)} ] && break; sleep 0.1; done",
            f"{shlex.join(slurmctld)} > {shlex.quote(folder)}/slurmctld.out 2>&1 &",
            f"{shlex.join(slurmd)} > {shlex.quote(folder)}/slurmd.out 2>&1 &",
            "wait -n", ""])
        script = os.path.join(folder, "init.sh")
        with open(script, "w") as f:
            f.write(init)
        self._output = open(os.path.join(folder, "namespace.out"), "wb")
        self._process = subprocess.Popen(
            ["unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "bash", script],
            stdin=subprocess.DEVNULL, stdout=self._output, stderr=subprocess.STDOUT,
            start_new_session=True, preexec_fn=_die_with_parent)
        self._folder = folder

    def _slurm_conf(self, folder: str, controller_port: int, node_port: int) -> str:
        name = os.path.basename(self.folder).replace("vexlar-slurm-", "vexlar").lower()
        settings = {
            "ClusterName": "".join(c for c in name if c.isalnum())[:30],
            "SlurmctldHost": "localhost",
            "SlurmctldPort": controller_port,
            "SlurmdPort": node_port,
            "SlurmUser": "root",
            "SlurmdUser": "root",
            "AuthType": "auth/munge",
            "CredType": "cred/munge",
            "AuthInfo": f"socket={self.socket}",
            "StateSaveLocation": f"{folder}/state",
            "SlurmdSpoolDir": f"{folder}/spool",
            "SlurmctldPidFile": f"{folder}/slurmctld.pid",
            "SlurmdPidFile": f"{folder}/slurmd.pid",
            "SlurmctldLogFile": f"{folder}/slurmctld.log",
            "SlurmdLogFile": f"{folder}/slurmd.log",
            # No cgroups: the namespace holds the jobs, and processes are found by
            # their parents in its own /proc.
            "ProctrackType": "proctrack/linuxproc",
            "TaskPlugin": "task/none",
            "JobAcctGatherType": "jobacct_gather/none",
            "AccountingStorageType": "accounting_storage/none",
            "JobCompType": "jobcomp/none",
            "MpiDefault": "none",
            "SelectType": "select/cons_tres",
            "SelectTypeParameters": "CR_Core",
            # The node as configured, whatever the hardware's layout of its cores.
            "SlurmdParameters": "config_overrides",
            "ReturnToService": 2,
            # Ended jobs stay known to the controller for the whole test.
            "MinJobAge": 3600,
            # A job over its time limit or cancelled is killed 5 s after SIGTERM.
            "KillWait": 5,
            "InactiveLimit": 0,
            "MailProg": "/bin/true",
        }
        lines = [f"{k}={v}" for k, v in settings.items()]
        lines.append(f"NodeName=localhost NodeAddr=127.0.0.1 CPUs={self.cpus} State=UNKNOWN")
        lines.append(f"PartitionName={self.partition} Nodes=localhost Default=YES "
                     "MaxTime=INFINITE State=UP")
        return "\n".join(lines) + "\n"

    def _wait_until_ready(self) -> bool:
        """True once the controller answers and the node is idle; False when the
        namespace ended or START_SECONDS passed."""
        env = self.environment()
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline:
            if self._process.poll() is not None:
                return False
            state = subprocess.run(["sinfo", "--noheader", "--nodes=localhost", "--format=%T"],
                                   capture_output=True, text=True, env=env)
            if state.returncode == 0 and state.stdout.strip() == "idle":
                return True
            time.sleep(0.2)
        return False

    def log_tail(self, lines: int = 15) -> str:
        """The last lines of each daemon's log, for a failure's message."""
        parts = []
        for name in ("namespace.out", "munge/munged.log", "slurmctld.out", "slurmctld.log",
                     "slurmd.out", "slurmd.log"):
            path = os.path.join(self._folder, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    tail = f.read().splitlines()[-lines:]
                parts.append(f"--- {name}\n" + "\n".join(tail))
        return "\n".join(parts)

    def _namespace_init(self) -> int | None:
        """The host's pid of the namespace's first process (unshare's one child)."""
        pid = self._process.pid
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                children = [int(p) for p in f.read().split()]
        except (OSError, ValueError):
            return None
        return children[0] if children else None

    def _kill(self) -> None:
        """Ends the namespace and every process in it, and waits for that. Raises
        RuntimeError if a process of the namespace is still there afterwards."""
        if self._process is None:
            return
        # SIGKILL to the namespace's first process ends all in it; unshare then reaps
        # it and exits. Failing that, unshare's own death ends the namespace.
        init = self._namespace_init()
        namespace = None
        if init is not None:
            try:
                namespace = os.readlink(f"/proc/{init}/ns/pid")
                os.kill(init, signal.SIGKILL)
            except OSError:
                pass
        try:
            self._process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()
        self._process = None
        self._output.close()
        left = _processes_in(namespace) if namespace else []
        if left:
            raise RuntimeError(f"the one-machine Slurm left processes running: {left}")

    def stop(self) -> None:
        """Ends every daemon and job of the cluster and removes its folder."""
        try:
            self._kill()
        finally:
            if self.folder is not None:
                shutil.rmtree(self.folder, ignore_errors=True)
                self.folder = None


def _processes_in(namespace: str) -> list[int]:
    """The pids of the processes in PID namespace `namespace` (as /proc/PID/ns/pid
    reads), ended ones waiting for their parent aside."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/ns/pid") != namespace:
                continue
            with open(f"/proc/{entry}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                    found.append(int(entry))
        except OSError:
            continue
    return found
