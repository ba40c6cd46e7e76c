"""What the download benchmarks measure of each client run: wall time and peak memory."""
import os
import sys
import time


def run(command, cwd=None, quiet=(1,)):
    """Wall time (s) and peak resident memory (MiB, the child's ru_maxrss) of one run of
    `command`, started in `cwd` with the descriptors `quiet` on /dev/null. A failed run ends
    the benchmark: its figures would mean nothing."""
    elapsed, _, _, peak = run_with_usage(command, cwd, quiet)
    return elapsed, peak


def run_with_usage(command, cwd=None, quiet=(1,)):
    """Like run(), with the child's processor time: (wall s, user s, system s, peak MiB)."""
    pid = os.fork()
    if pid == 0:
        if cwd:
            os.chdir(cwd)
        devnull = os.open(os.devnull, os.O_RDWR)
        for fd in quiet:
            os.dup2(devnull, fd)
        os.execvp(command[0], command)
    start = time.monotonic()
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.monotonic() - start
    if status != 0:
        sys.exit(f"{command[0]} failed with status {status}")
    return elapsed, usage.ru_utime, usage.ru_stime, usage.ru_maxrss / 1024
