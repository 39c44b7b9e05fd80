/*
 * The pooled worker and its pool (CAprPooledThread and CAprThreadsPool in
 * src/quarnaprwrapper/PooledThread.cpp): a pool of two workers, NSUBMITTERS
 * threads that each NJOBS times take an idle worker from the pool and start
 * it, and one thread that calls the pool's Exit at some moment.
 *
 * What is modelled, step for step with the code:
 * - each worker's m_RunMutex and the pool's m_Mutex as locks that remember
 *   their holder; m_bIdle and m_bReserved, each read or written in one hold
 *   of its own mutex, as single steps. A hold of a mutex that touches what
 *   it guards and at most one thing it does not guard is one atomic step:
 *   no other thread can tell it apart from the steps of the code. So the end
 *   gate's mutex, held only for the Exit's test of the workers' ends and for
 *   a worker's end, is not modelled as a lock, nor is m_RunMutex where it is
 *   held for one such step;
 * - the exit condition's count of broadcasts, and each worker's count taken
 *   at its construction, before the pool's Exit can run: a worker sees the
 *   exit when the two differ. Every count above 1 compares as 1 does, so the
 *   count stops at 1 and the search stays finite;
 * - the timed waits (the worker's run wait, the Exit's wait at the end gate)
 *   release their mutex and may wake at any later moment: on their time-out,
 *   on a wake-up that nobody caused or on the signal or notification. Since
 *   the time-out can always come, a signal changes no outcome and is not
 *   modelled as such; what is checked instead is that the wake-up the Exit
 *   owes an idle worker is not lost (see below);
 * - the worker loop: clear the reservation; under m_RunMutex, end when no run
 *   request is pending and the exit is seen; else WaitRunSig: under
 *   m_RunMutex wait once unless a request is pending or the exit is seen,
 *   then take the request; with one, mark itself busy, run, mark itself idle
 *   and go round;
 * - the worker's Exit: under the end gate's mutex the state becomes 2 and the
 *   handle is cleared (IsTerm); the notification of the gate that follows is
 *   not modelled (see the timed waits);
 * - Start: false once the state is not 1; else, under m_RunMutex, false once
 *   the exit is seen, or the request is recorded (and the run condition is
 *   signalled);
 * - GetIdleThread: under the pool's m_Mutex, walks the table from entry 0,
 *   reads Idle(), then Reserved(), and reserves the first worker idle and
 *   not reserved (Reserved(true) right after the read: only the worker
 *   writes the flag meanwhile, and only to false);
 * - the pool's Exit: broadcast; for every worker take and release its
 *   m_RunMutex and signal its run condition; then wait at the end gate
 *   (std::condition_variable::wait_for with a predicate: the predicate is
 *   tested under the gate's mutex, and after a time-out once more); go round
 *   when that answered false.
 * Not modelled: a worker's own exit request (its destructor, which the pool
 * runs only on ended workers), WaitExitSig and IsExitSig (which only a Run
 * calls), a second Exit (which returns at once) and Exit called from a
 * worker's Run.
 *
 * Properties (ghost variables carry what the caller could observe):
 * - a Start that answered true leads to exactly one run: each run is paid for
 *   by the one accepted Start of its worker that no run has paid for yet,
 *   and once everything has stopped every accepted Start has been paid for;
 * - from the first broadcast on, Start answers false, and a worker that looks
 *   with no request pending ends;
 * - an idle worker that the Exit has woken does not go to sleep in the run
 *   wait afterwards: that wake-up is not lost;
 * - two submitters never hold the same worker: GetIdleThread reserves only a
 *   worker that nobody holds, and the holder keeps it until the worker clears
 *   the reservation after the run that follows (or for good when its Start
 *   answered false);
 * - when the Exit returns every worker has ended; no deadlock: every process
 *   ends;
 * - after the exit broadcast the Exit returns and every worker ends (LTL,
 *   under weak fairness: every thread that can go on eventually does).
 */

#ifndef NSUBMITTERS
#define NSUBMITTERS 3
#endif
#ifndef NJOBS
#define NJOBS 1
#endif

#define NWORKERS 2
#define FREE 0
#define NONE 255
/* Lock holders: worker w is w + 1, submitter s (from 1) is NWORKERS + s. */
#define WORKER(w) (w + 1)
#define SUBMITTER(s) (NWORKERS + s)

/* Each worker. */
byte runHolder[NWORKERS];   /* m_RunMutex */
bool runRequest[NWORKERS];  /* m_bRunRequest */
bool idle[NWORKERS];        /* m_bIdle */
bool reserved[NWORKERS];    /* m_bReserved */
byte state[NWORKERS];       /* m_nState */
bool term[NWORKERS];        /* IsTerm(): the handle has been taken */
byte exitBase[NWORKERS];    /* m_nExitBase */

/* The exit condition's count of broadcasts, stopped at 1. */
byte broadcasts = 0;

/* The pool. */
byte poolHolder = FREE;     /* m_Mutex */

/* Ghosts. */
bool asked = false;         /* the first broadcast has been given */
bool exitReturned = false;
byte accepted[NWORKERS];    /* accepted Starts that no run has paid for */
bool held[NWORKERS];        /* a submitter holds the reservation */
bool exitWoke[NWORKERS];    /* the Exit has signalled this worker's run wait */

#define exit_seen(w) (broadcasts != exitBase[w])
#define all_ended (term[0] && term[1])

proctype Worker(byte w) {
    bool bRun;

    do
    :: atomic {
           /* Reserved(false): the holder lets go. */
           reserved[w] = false;
           held[w] = false
       }
look:
        /* _MayEnd */
        atomic {
            runHolder[w] == FREE ->
            if
            :: !runRequest[w] && exit_seen(w) -> break
            :: else -> assert(runRequest[w] || !asked)
            fi
        }
        /* WaitRunSig(100) */
        atomic {
            runHolder[w] == FREE ->
            if
            :: !runRequest[w] && !exit_seen(w) ->
                runHolder[w] = WORKER(w)
            :: else ->
                bRun = runRequest[w];
                runRequest[w] = false;
                goto took
            fi
        }
        atomic {
            /* Releases the mutex and sleeps. */
            assert(!exitWoke[w]);
            runHolder[w] = FREE
        }
        atomic {
            /* Woken: the mutex back, the request taken. */
            runHolder[w] == FREE ->
            bRun = runRequest[w];
            runRequest[w] = false
        }
took:
        if
        :: !bRun -> goto look
        :: else -> bRun = false
        fi;
        idle[w] = false;
        atomic {
            /* Run: paid for by the one accepted Start not paid for yet. */
            assert(accepted[w] == 1);
            accepted[w] = 0;
            idle[w] = true
        }
    od;
    atomic {
        /* Exit: under the end gate's mutex, the state, then the handle. */
        state[w] = 2;
        term[w] = true
    }
}

proctype Submitter(byte s) {
    byte nJobs = 0;
    byte i;
    byte w = NONE;

    do
    :: nJobs < NJOBS ->
        nJobs++;
        /* GetIdleThread */
        atomic {
            poolHolder == FREE ->
            poolHolder = SUBMITTER(s);
            i = 0
        }
        do
        :: i < NWORKERS && idle[i] ->
            atomic {
                if
                :: !reserved[i] ->
                    reserved[i] = true;
                    assert(!held[i]);
                    held[i] = true;
                    w = i;
                    i = 0;
                    poolHolder = FREE;
                    break
                :: else -> i++
                fi
            }
        :: i < NWORKERS && !idle[i] -> i++
        :: atomic { i == NWORKERS -> i = 0; poolHolder = FREE; break }
        od;
        if
        :: w == NONE -> skip
        :: else ->
            /* Start */
            if
            :: state[w] != 1 -> skip
            :: else ->
                atomic {
                    runHolder[w] == FREE ->
                    if
                    :: !exit_seen(w) ->
                        assert(!asked);
                        runRequest[w] = true;
                        accepted[w]++
                    :: else -> skip
                    fi
                }
            fi;
            w = NONE
        fi
    :: else -> break
    od
}

proctype PoolExit() {
    byte i;
    bool ended = false;

    do
    :: atomic {
           /* Broadcast */
           broadcasts = 1;
           asked = true;
           i = 0
       }
        /* Wake every worker from its wait for work. */
        do
        :: i < NWORKERS ->
            runHolder[i] == FREE;   /* takes and lets go m_RunMutex */
            atomic {
                exitWoke[i] = true;   /* signals the run condition */
                i++
            }
        :: else -> i = 0; break
        od;
        /* _AwaitEnds: up to one slice. */
        do
        :: atomic { all_ended -> ended = true; break }
        :: else ->
            /* sleeps */
            if
            :: skip   /* notified, or a wake-up nobody caused: test again */
            :: atomic { ended = all_ended; break }   /* the time-out */
            fi
        od;
        if
        :: ended -> break
        :: else -> skip
        fi
    od;
    assert(all_ended);
    exitReturned = true
}

init {
    byte i;
    atomic {
        for (i : 0 .. NWORKERS - 1) {
            /* As constructed: idle, reserved until the loop begins. */
            idle[i] = true;
            reserved[i] = true;
            state[i] = 1;
            exitBase[i] = broadcasts;
            run Worker(i)
        }
        for (i : 1 .. NSUBMITTERS) {
            run Submitter(i)
        }
        run PoolExit()
    }
    /* Everything has stopped: every accepted Start has had its run. */
    _nr_pr == 1 ->
    assert(accepted[0] == 0 && accepted[1] == 0)
}

/* After the exit broadcast the Exit returns and every worker ends. */
ltl exit_ends_workers { [] (asked -> <> (exitReturned && term[0] && term[1])) }
