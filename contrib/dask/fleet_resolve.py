#!/usr/bin/env python3
"""Names the clients of many logs on a Dask cluster, asking DNS once per address.

Three steps, each a run of trunnelvaskorp:

  1. map, one task a log:   trunnelvaskorp --addresses-only LOG LIST
  2. resolve, one task:     trunnelvaskorp --address-list --cache CACHE --dns ALL
                            (ALL: every LIST run together; each address asked once)
  3. apply, one task a log: trunnelvaskorp --offline --cache CACHE LOG OUTPUT

The logs, the lists and the cache must be on a folder every worker sees at
the same path. Each OUTPUT is written next to its LOG: "access.log" gives
"access.resolved.log", "access.log.gz" gives "access.resolved.log.gz"
(compressed, as the tool writes *.gz), "access" gives "access.resolved"
(see --suffix). A log whose step fails is named with the tool's message;
the apply step runs only once every map step and the resolve step have
succeeded, and the exit status is 1 when any step failed.

Without --scheduler a LocalCluster of --workers processes runs on this
machine, bound to 127.0.0.1, with no dashboard.
"""
import argparse
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time


def output_name(log, suffix):
    """Where the apply step writes the log's output: beside it."""
    folder, name = os.path.split(log)
    compressed = name.endswith(".gz")
    if compressed:
        name = name[:-3]
    stem, dot, extension = name.rpartition(".")
    if not dot or not stem:
        stem, extension = name, ""
    named = stem + suffix + ("." + extension if extension else "")
    return os.path.join(folder, named + (".gz" if compressed else ""))


def run_tool(command):
    """Runs one step; returns (seconds, None) or (seconds, what went wrong)."""
    started = time.monotonic()
    done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True)
    seconds = time.monotonic() - started
    if done.returncode != 0:
        words = done.stderr.decode("utf-8", "replace").strip() or done.stdout.decode("utf-8", "replace").strip()
        return seconds, f"exit status {done.returncode}: {words}"
    return seconds, None


def map_step(tool, log_options, log, listing):
    return run_tool([tool, "--addresses-only", *log_options, "--", log, listing])


def resolve_step(tool, resolve_options, cache, lists, union):
    # The lists run together; the tool keeps each distinct address once.
    with open(union, "wb") as out:
        for listing in lists:
            with open(listing, "rb") as part:
                shutil.copyfileobj(part, out, 1 << 20)
    return run_tool([tool, "--address-list", "--cache", cache, *resolve_options, "--", union])


def apply_step(tool, apply_options, cache, log, output):
    return run_tool([tool, "--offline", "--cache", cache, *apply_options, "--", log, output])


class Progress:
    """One line a finished task on standard error: step, count, and the log."""

    def __init__(self, step, total, quiet):
        self.step, self.total, self.quiet, self.done = step, total, quiet, 0
        self.started = time.monotonic()
        self.task_seconds = 0.0

    def finished(self, what, seconds, error):
        self.done += 1
        self.task_seconds += seconds
        if error is not None:
            print(f"{self.step} {self.done}/{self.total} FAILED {what}: {error}", file=sys.stderr, flush=True)
        elif not self.quiet:
            print(f"{self.step} {self.done}/{self.total} {what}", file=sys.stderr, flush=True)

    def summary(self):
        if not self.quiet:
            print(f"{self.step}: {self.total} in {time.monotonic() - self.started:.2f} s "
                  f"({self.task_seconds:.2f} s in the tool)", file=sys.stderr, flush=True)


def run_batch(function, batch):
    """Several jobs of one step in one task: a task's own cost on the
    cluster is paid once for them; [(seconds, error), ...]."""
    return [function(*args) for args in batch]


def logs_per_task(client, jobs, asked):
    """Jobs in a task: as asked, or enough for about two tasks a worker
    thread, so that the cluster's cost a task is paid a few times, not once
    a log, and a slow log still leaves the others work to share."""
    if asked:
        return asked
    threads = sum(client.nthreads().values()) or 1
    return max(1, -(-jobs // (2 * threads)))


def run_step(client, step, jobs, quiet, per_task=1):
    """Runs (label, function, args) jobs on the cluster, per_task of them
    in a task; the labels of those that failed."""
    from distributed import as_completed

    progress = Progress(step, len(jobs), quiet)
    futures = {}
    for start in range(0, len(jobs), per_task):
        batch = jobs[start:start + per_task]
        function = batch[0][1]
        future = client.submit(run_batch, function, [args for _, _, args in batch], pure=False,
                               key=f"{step}-{len(futures)}-{os.getpid()}")
        futures[future] = [label for label, _, _ in batch]
    failed = []
    for future in as_completed(futures):
        labels = futures[future]
        try:
            results = future.result()
        except Exception as failure:  # the worker itself failed
            results = [(0.0, f"{type(failure).__name__}: {failure}")] * len(labels)
        for label, (seconds, error) in zip(labels, results):
            if error is not None:
                failed.append(label)
            progress.finished(label, seconds, error)
    progress.summary()
    return failed


def start_client(args):
    from distributed import Client, LocalCluster

    if args.scheduler:
        return Client(args.scheduler), None
    # Loopback only, and no dashboard: nothing listens or asks beyond this
    # machine.
    cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                           scheduler_port=0, dashboard_address=None, worker_dashboard_address=None,
                           silence_logs=40)
    return Client(cluster), cluster


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0], epilog=__doc__.split("\n", 2)[2],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("logs", nargs="+", metavar="LOG", help="the logs, on a folder every worker sees")
    parser.add_argument("--tool", default="trunnelvaskorp", help="the program, as the workers find it")
    parser.add_argument("--cache", help="the cache the resolve step fills (default: one in --work, then removed)")
    parser.add_argument("--work", help="a folder every worker sees for the lists (default: a new one beside "
                                       "the first log, removed at the end)")
    parser.add_argument("--suffix", default=".resolved", help="what each output's name adds (default .resolved)")
    parser.add_argument("--field", type=int, help="passed to the map and apply steps")
    parser.add_argument("--forwarded", action="store_true", help="passed to the map and apply steps")
    parser.add_argument("--verify", action="store_true", help="passed to the resolve and apply steps")
    parser.add_argument("--resolve-options", default="--dns",
                        help='options of the resolve step, as one shell word list (default "--dns")')
    parser.add_argument("--scheduler", help="the address of a running Dask scheduler (default: a LocalCluster)")
    parser.add_argument("--workers", type=int, default=os.cpu_count() or 1,
                        help="worker processes of the LocalCluster (default: one a core)")
    parser.add_argument("--logs-per-task", type=int, default=0, metavar="N",
                        help="logs a task of the map and apply steps runs, one after another (default: "
                             "enough for about two tasks a worker thread)")
    parser.add_argument("--quiet", action="store_true", help="say only what failed")
    return parser.parse_args(argv)


def main(argv=None):
    args = parse_arguments(argv)
    logs = [os.path.abspath(log) for log in args.logs]
    outputs = [output_name(log, args.suffix) for log in logs]
    clash = set(logs) & set(outputs)
    if clash or len(set(outputs)) != len(outputs) or len(set(logs)) != len(logs):
        print("fleet_resolve: a log given twice, or an output that is a log: " + ", ".join(sorted(clash) or logs),
              file=sys.stderr)
        return 2
    own_work = args.work is None
    work = args.work or tempfile.mkdtemp(prefix=".trunnelvaskorp-fleet-", dir=os.path.dirname(logs[0]))
    cache = os.path.abspath(args.cache) if args.cache else os.path.join(work, "cache")
    log_options = ([f"--field={args.field}"] if args.field else []) + (["--forwarded"] if args.forwarded else [])
    verify = ["--verify"] if args.verify else []
    resolve_options = shlex.split(args.resolve_options) + verify
    if args.logs_per_task < 0:
        print("fleet_resolve: --logs-per-task needs a number of logs, 1 or more", file=sys.stderr)
        return 2
    client, cluster = start_client(args)
    try:
        per_task = logs_per_task(client, len(logs), args.logs_per_task)
        lists = [os.path.join(work, f"{n}.addresses") for n in range(len(logs))]
        failed = run_step(client, "map", [(log, map_step, (args.tool, log_options, log, listing))
                                          for log, listing in zip(logs, lists)], args.quiet, per_task)
        if failed:
            return 1
        failed = run_step(client, "resolve", [(cache, resolve_step, (args.tool, resolve_options, cache, lists,
                                                                     os.path.join(work, "all.addresses")))],
                          args.quiet)
        if failed:
            return 1
        failed = run_step(client, "apply", [(output, apply_step, (args.tool, log_options + verify, cache, log,
                                                                  output))
                                            for log, output in zip(logs, outputs)], args.quiet, per_task)
        return 1 if failed else 0
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
        if own_work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
