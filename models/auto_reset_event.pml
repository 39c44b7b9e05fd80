/*
 * The auto-reset event (CAutoResetEvent in src/quarnaprwrapper/Event.cpp):
 * one waiter, NSETTERS threads that each call SetEvent once.
 *
 * What is modelled, step for step with the code:
 * - m_CondMutex and m_StateMutex as blocking locks that remember their holder;
 * - the APR condition: a wait releases m_CondMutex and goes to sleep in one
 *   step, wakes on a signal that finds it asleep, on a wake-up that nobody
 *   caused (at most SPURIOUS of them in a run) or, for a timed wait, on its
 *   time-out, and takes m_CondMutex back before it returns. A signal that
 *   finds nobody asleep is lost, as APR's is;
 * - a waiter takes m_CondMutex, looks at m_bSignaled and announces itself
 *   (m_bWaiting) in one hold of m_StateMutex, and keeps m_CondMutex except
 *   while asleep. After every wake-up it looks again under m_StateMutex: a
 *   claim (m_bWaiting cleared by SetEvent) or a pending set answers true, a
 *   timed wait whose deadline has passed answers false, anything else waits
 *   again. Timedwait(0) answers from m_bSignaled without waiting;
 * - the guard for that look can fail (its sub-pool cannot be had, at most
 *   GUARD_FAILURES times in a run): the wait then withdraws its announcement
 *   under a bare lock, puts a claimed set back as pending and leaves by the
 *   exception;
 * - SetEvent: under m_StateMutex, no waiter announced -> m_bSignaled; else
 *   m_CondMutex, then under m_StateMutex claim the waiter (clear m_bWaiting)
 *   or, if it has gone, set m_bSignaled; signal while still holding
 *   m_CondMutex.
 *
 * Properties (ghost variables carry what the caller could observe):
 * - no wait answers true without a set: every true answer is paid for by a
 *   SetEvent call that has begun and not yet paid for another true answer;
 * - no set is lost: once everything has stopped, a SetEvent that began after
 *   the last set taken by a wait has left the event set, and no waiter sleeps
 *   while a set is pending;
 * - no deadlock: every process ends, except a Wait that nobody sets, which
 *   may sleep for good;
 * - what the arrangement rests on: m_bSignaled and m_bWaiting are never both
 *   true, SetEvent claims only a waiter that is inside the condition wait,
 *   m_CondMutex is never taken while m_StateMutex is held, and only a holder
 *   releases a mutex.
 */

#ifndef NSETTERS
#define NSETTERS 3
#endif
#ifndef NWAITS
#define NWAITS 3
#endif
#ifndef SPURIOUS
#define SPURIOUS 2
#endif
#ifndef GUARD_FAILURES
#define GUARD_FAILURES 1
#endif

#define FREE 0
#define WAITER 1

/* The event. */
byte condHolder = FREE;   /* m_CondMutex: FREE or the holder's id */
byte stateHolder = FREE;  /* m_StateMutex */
bool bWaiting = false;    /* m_bWaiting */
bool bSignaled = false;   /* m_bSignaled */

/* The APR condition. */
bool asleep = false;      /* the waiter sleeps in the condition wait */
bool inCondWait = false;  /* from the release of m_CondMutex to taking it back */

/* Budgets of the nondeterministic events. */
byte spuriousLeft = SPURIOUS;
byte guardFailuresLeft = GUARD_FAILURES;

/* Ghosts. */
byte credits = 0;         /* SetEvent calls begun, less true answers */
bool owed = false;        /* a SetEvent began after the last set taken */
bool untimedAsleep = false;

inline lock_cond(me) {
    atomic {
        condHolder == FREE ->
        assert(stateHolder != me);
        condHolder = me
    }
}

inline unlock_cond(me) {
    atomic {
        assert(condHolder == me);
        condHolder = FREE
    }
}

inline lock_state(me) {
    atomic {
        stateHolder == FREE ->
        stateHolder = me
    }
}

inline unlock_state(me) {
    atomic {
        assert(stateHolder == me);
        assert(!(bWaiting && bSignaled));
        stateHolder = FREE
    }
}

/* A wait answers true here: the set it took is paid for. */
inline took_set() {
    assert(credits > 0);
    credits--;
    owed = false
}

proctype Setter(byte me) {
    bool claimed = false;

    atomic {
        credits++;
        owed = true
    }
    lock_state(me);
    if
    :: !bWaiting ->
        bSignaled = true;
        unlock_state(me);
        goto done
    :: else ->
        unlock_state(me)
    fi;
    lock_cond(me);
    lock_state(me);
    claimed = bWaiting;
    if
    :: claimed ->
        assert(inCondWait);
        bWaiting = false
    :: else ->
        bSignaled = true
    fi;
    unlock_state(me);
    if
    :: claimed ->
        atomic {
            if
            :: asleep -> asleep = false
            :: else -> skip
            fi
        }
    :: else -> skip
    fi;
    unlock_cond(me);
done:
    skip
}

proctype Waiter() {
    byte nWaits = 0;
    bool timed;
    bool zero;
    bool expired;

    do
    :: nWaits < NWAITS ->
        nWaits++;
        /* Wait(), Timedwait(n > 0) or Timedwait(0). */
        if
        :: timed = false; zero = false
        :: timed = true; zero = false
        :: timed = true; zero = true
        fi;
        expired = false;
        lock_cond(WAITER);
        lock_state(WAITER);
        if
        :: bSignaled ->
            bSignaled = false;
            bWaiting = false;
            took_set();
            unlock_state(WAITER);
            goto leave
        :: else -> skip
        fi;
        if
        :: zero ->
            unlock_state(WAITER);
            goto leave
        :: else -> skip
        fi;
        bWaiting = true;
        unlock_state(WAITER);
sleep:
        atomic {
            assert(condHolder == WAITER);
            condHolder = FREE;
            inCondWait = true;
            asleep = true;
            untimedAsleep = !timed
        }
        /* An untimed Wait that nobody sets may sleep here for good. */
end_asleep:
        if
        :: atomic { !asleep -> untimedAsleep = false }   /* signalled */
        :: atomic {
               asleep && spuriousLeft > 0 ->
               asleep = false;
               untimedAsleep = false;
               spuriousLeft--;
               /* a wake-up after the deadline, or one before it */
               if
               :: timed -> expired = true
               :: true -> skip
               fi
           }
        :: atomic { asleep && timed -> asleep = false; expired = true }
        fi;
        atomic {
            condHolder == FREE ->
            condHolder = WAITER;
            inCondWait = false
        }
        if
        :: guardFailuresLeft > 0 ->
            /* The guard for the look cannot be built. */
            guardFailuresLeft--;
            lock_state(WAITER);
            if
            :: !bWaiting -> bSignaled = true
            :: else -> skip
            fi;
            bWaiting = false;
            unlock_state(WAITER);
            goto leave
        :: true -> skip
        fi;
        lock_state(WAITER);
        if
        :: !bWaiting ->
            /* claimed by a SetEvent */
            took_set();
            unlock_state(WAITER);
            goto leave
        :: bWaiting && bSignaled ->
            bSignaled = false;
            bWaiting = false;
            took_set();
            unlock_state(WAITER);
            goto leave
        :: bWaiting && !bSignaled && expired ->
            bWaiting = false;
            unlock_state(WAITER);
            goto leave
        :: bWaiting && !bSignaled && !expired ->
            unlock_state(WAITER);
            goto sleep
        fi;
leave:
        unlock_cond(WAITER)
    :: else -> break
    od
}

init {
    byte i;
    atomic {
        run Waiter();
        for (i : 1 .. NSETTERS) {
            run Setter(i + 1)
        }
    }
    /* Everything has stopped: ended, or a Wait sleeps with nothing to wake it. */
    timeout ->
    assert(!owed || bSignaled);
    assert(!(untimedAsleep && bSignaled))
}
