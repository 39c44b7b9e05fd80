#!/usr/bin/env python3
"""Turns the JSON output of build/bench/bench/quarnapr_bench into the cost
table: one row per operation with the library's figure, its floor (the raw
work beneath it, or a model of the least work it needs) measured in the same
run, the ratio of the two and the peers (the standard library, POCO).

Usage: bench_table.py RESULTS.json REPETITIONS CORES

Figures are medians over the run's interleaved repetitions (the mean of a
single run without repetitions). Rows at n threads: each thread repeats the
operation on objects of its own; the figure is the wall time per operation
on one thread, so it stays flat when the threads do not meet.

A row whose library or floor benchmark is missing from the results is an
error, so that a renamed benchmark cannot drop out of the table unnoticed; a
missing peer (POCO not installed) shows as "-". Benchmarks that no row names
are reported on stderr.
"""

import json
import sys
from datetime import date

THREADS = (1, 2, 4, 8)


def guard_rows(floor, floor_label):
    """The scoped guard against one floor, at every thread count."""
    return [(f"scoped guard construct + destruct, {n} thread{'s' if n > 1 else ''}", f"BM_MutexLockGuard@{n}",
             f"{floor}@{n}", floor_label,
             [(f"BM_StdLockGuard@{n}", "std::lock_guard"), (f"BM_PocoScopedLock@{n}", "POCO ScopedLock")])
            for n in THREADS]


# (operation, library benchmark, floor benchmark, floor, [(peer benchmark, peer)])
# NAME@THREADS names the run of a benchmark at that many threads; a plain
# NAME is its run on one thread.
ROWS = [
    ("pool object construct + destruct", "BM_PoolObject", "BM_RawSubPoolWithCleanup",
     "sub-pool made and destroyed, clean-up registered and withdrawn", []),
    ("pool object construct + destruct", "BM_PoolObject", "BM_RawKeptSubPool",
     "kept sub-pool cleared, clean-up registered and withdrawn", []),
    *guard_rows("BM_RawGuardLockPair", "APR lock pair"),
    *guard_rows("BM_RawGuardLockPairAndCall", "APR lock pair + one call into the library"),
    ("lock + unlock through CAprLock&", "BM_ThreadMutexLockUnlock", "BM_RawThreadMutexLockUnlock",
     "apr_thread_mutex_lock + unlock",
     [("BM_StdMutexLockUnlock", "std::mutex"), ("BM_PocoMutexLockUnlock", "POCO FastMutex")]),
    ("lock + unlock through CAprLock&", "BM_ThreadMutexLockUnlock", "BM_RawThreadMutexLockUnlockAndCall",
     "apr_thread_mutex_lock + unlock + one call into the library",
     [("BM_StdMutexLockUnlock", "std::mutex"), ("BM_PocoMutexLockUnlock", "POCO FastMutex")]),
    ("try-lock + unlock through CAprLock&", "BM_ThreadMutexTryLockUnlock", "BM_RawThreadMutexTryLockUnlock",
     "apr_thread_mutex_trylock + unlock",
     [("BM_StdMutexTryLockUnlock", "std::mutex"), ("BM_PocoMutexTryLockUnlock", "POCO FastMutex")]),
    ("CAprThreadMutex construct + destruct", "BM_ThreadMutexConstruct", "BM_RawThreadMutexCreate",
     "sub-pool + APR mutex made and destroyed", [("BM_PocoMutexConstruct", "POCO FastMutex")]),
    ("condition Signal, nobody waiting", "BM_ConditionSignal", "BM_RawCondSignal", "apr_thread_cond_signal",
     [("BM_StdCondNotify", "std::condition_variable")]),
    ("event SetEvent + Timedwait(0)", "BM_EventSetAndTake", "BM_RawEventSetAndTake",
     "the event's two APR lock pairs",
     [("BM_StdFlagSetAndTake", "flag under std::mutex"), ("BM_PocoEventSetAndTake", "POCO Event")]),
    ("condition Timedwait(mutex, 0)", "BM_ConditionTimedwaitZero", "BM_RawThreadMutexLockUnlock",
     "apr_thread_mutex_lock + unlock", []),
    ("event Timedwait(0), not set", "BM_EventTimedwaitZeroIdle", "BM_RawThreadMutexLockUnlock",
     "apr_thread_mutex_lock + unlock", []),
    ("event ping-pong between two threads, round trip", "BM_EventPingPong", "BM_RawCondPingPong",
     "APR condition + flag",
     [("BM_StdCondPingPong", "std::condition_variable"), ("BM_PocoEventPingPong", "POCO Event")]),
    ("thread start + join", "BM_ThreadStartJoin", "BM_RawThreadCreateJoin",
     "sub-pool, attributes, apr_thread_create + join",
     [("BM_StdThreadStartJoin", "std::thread"), ("BM_PocoThreadStartJoin", "POCO Thread")]),
    ("one job through a pool of 1, to its end", "BM_PoolJob", "BM_RawWorkerJob",
     "APR thread waiting on an APR condition", []),
    ("one job through a pool of 1, to its end", "BM_PoolJob", "BM_RawReservedWorkerJob",
     "the same, reserved once free and handing itself back", []),
    ("one std::function job through a pool of 1 of CAprFunctionThread, to its end", "BM_FunctionPoolJob",
     "BM_RawWorkerJob", "APR thread waiting on an APR condition", []),
    ("one std::function job through a pool of 1 of CAprFunctionThread, to its end", "BM_FunctionPoolJob",
     "BM_RawReservedWorkerJob", "the same, reserved once free and handing itself back", []),
    ("pool of 4: Start to the beginning of Run", "BM_PoolStartToRun", "BM_StdPoolStartToRun",
     "reserve-then-start model on std", [("BM_PocoPoolStartToRun", "POCO ThreadPool")]),
    ("pool of 4: a stream of jobs, time per job", "BM_PoolJobsThrough", "BM_StdPoolJobsThrough",
     "reserve-then-start model on std", [("BM_PocoPoolJobsThrough", "POCO ThreadPool")]),
    ("pool of 4 on 2 processors: Start to the beginning of Run", "BM_PoolStartToRunOnFew",
     "BM_StdPoolStartToRunOnFew", "reserve-then-start model on std",
     [("BM_PocoPoolStartToRunOnFew", "POCO ThreadPool")]),
    ("pool of 4 on 2 processors: a stream of jobs, time per job", "BM_PoolJobsThroughOnFew",
     "BM_StdPoolJobsThroughOnFew", "reserve-then-start model on std",
     [("BM_PocoPoolJobsThroughOnFew", "POCO ThreadPool")]),
    ("pool of 4: Exit of an idle pool", "BM_PoolIdleExit", "BM_RawIdleExit",
     "4 APR threads woken by one broadcast and joined",
     [("BM_StdPoolIdleExit", "std model"), ("BM_PocoPoolIdleExit", "POCO ThreadPool")]),
    ("child start + join of /bin/true", "BM_ProcessStartJoin", "BM_RawPosixSpawnWait", "posix_spawn + waitpid",
     []),
    ("child start + join, 100,000 pool objects alive", "BM_ProcessStartJoinManyLive",
     "BM_RawPosixSpawnWaitManyLive", "posix_spawn + waitpid, as many objects alive", []),
    ("file entry Init", "BM_FileInit", "BM_RawStat", "apr_stat", [("BM_StdStat", "std::filesystem::status")]),
    ("listing a folder of 64 files", "BM_FolderListing", "BM_RawDirListing", "apr_dir_open in a cleared pool + apr_dir_read",
     [("BM_StdDirListing", "std::filesystem"), ("BM_PocoDirListing", "POCO DirectoryIterator")]),
    ("small file read whole into a std::string", "BM_FileStreamReadAll", "BM_RawPosixReadFile",
     "open + fstat + read to the end + close",
     [("BM_MmapReadAll", "CAprMmap read-only"), ("BM_StdIfstreamReadFile", "std::ifstream")]),
    ("small file read whole into a std::string", "BM_FileStreamReadAll", "BM_RawAprFileReadAll",
     "apr_file_open in a cleared pool + apr_file_info_get + apr_file_read_full + close", []),
    ("UUID generated", "BM_UuidGenerate", "BM_RawOsUuidGet", "apr_os_uuid_get",
     [("BM_PocoUuidGenerate", "POCO createRandom")]),
    ("UUID text written into a buffer", "BM_UuidGetStringBuffer", "BM_RawUuidTableWrite",
     "256-entry table of digit pairs", [("BM_StdSnprintfUuid", "snprintf")]),
    ("UUID text as a std::string", "BM_UuidGetString", "BM_RawUuidTableString",
     "the same table into a std::string", [("BM_PocoUuidToString", "POCO toString")]),
    ("UUID text read", "BM_UuidReadText", "BM_RawUuidTableRead", "256-entry table reader",
     [("BM_StdSscanfUuid", "sscanf"), ("BM_PocoUuidParse", "POCO tryParse")]),
    ("UUID compared with a text", "BM_UuidCompareText", "BM_RawUuidTableCompare",
     "table reader + memcmp", []),
    ("time now, at milliseconds", "BM_TimeNowAtMilliseconds", "BM_RawAprTimeNow", "apr_time_now / 1000",
     [("BM_StdSystemClockNow", "std::chrono::system_clock"), ("BM_PocoTimestampNow", "POCO Timestamp")]),
    ("time difference, at microseconds", "BM_TimeDiff", "BM_RawAprTimeDiff", "apr_time_now and a subtraction",
     []),
    ("stopwatch ElapsedUs", "BM_StopwatchElapsedUs", "BM_RawClockGettimeElapsed",
     "clock_gettime(CLOCK_MONOTONIC), a subtraction and a division",
     [("BM_StdSteadyClockElapsed", "std::chrono::steady_clock")]),
]

TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def key(name):
    return name if "@" in name else name + "@1"


def read_results(path):
    """Answers {NAME@THREADS: ns per operation on one thread}."""
    with open(path) as f:
        data = json.load(f)
    medians = {}
    singles = {}
    for entry in data["benchmarks"]:
        threads = entry.get("threads", 1)
        name = f"{entry['run_name'].split('/')[0]}@{threads}"
        # Google Benchmark divides the wall time by the iterations of all
        # threads together.
        ns = entry["real_time"] * TO_NS[entry["time_unit"]] * threads
        if entry.get("run_type") == "aggregate":
            if entry.get("aggregate_name") == "median":
                medians[name] = ns
        else:
            singles.setdefault(name, []).append(ns)
    results = {name: sum(values) / len(values) for name, values in singles.items()}
    results.update(medians)
    return results


def show(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def main():
    results = read_results(sys.argv[1])
    repetitions = int(sys.argv[2])
    cores = sys.argv[3]
    named = set()
    missing = set()
    lines = [
        "| operation | library | floor | ratio | peer |",
        "|---|---|---|---|---|",
    ]
    for operation, library, floor, floor_label, peers in ROWS:
        library, floor = key(library), key(floor)
        peers = [(key(peer), label) for peer, label in peers]
        named.update([library, floor] + [peer for peer, _ in peers])
        missing.update(name for name in (library, floor) if name not in results)
        if missing:
            continue
        shown = [f"{label} {show(results[peer])}" for peer, label in peers if peer in results]
        lines.append(f"| {operation} | {show(results[library])} | {floor_label} {show(results[floor])} "
                     f"| {results[library] / results[floor]:.2f}x | {'; '.join(shown) or '-'} |")
    if missing:
        sys.exit(f"bench_table.py: no result for {', '.join(sorted(missing))}")
    unnamed = sorted(set(results) - named)
    if unnamed:
        print(f"bench_table.py: in no row: {', '.join(unnamed)}", file=sys.stderr)

    runs = f"the median of {repetitions} interleaved repetitions" if repetitions > 1 else "a single short run"
    print(f"Measured {date.today().isoformat()} on a machine with {cores} cores; Release build, real time per")
    print(f"operation, {runs}. Ratio: library / floor, both from")
    print("the same run. Rows at n threads: wall time per operation on each thread,")
    print("every thread working on objects of its own.")
    print()
    print("\n".join(lines))


if __name__ == "__main__":
    main()
