/*
 * Shows the locks and events first on one thread, then between threads. The counter is raised by
 * four threads and read after they are joined, and a guard is tried on a lock type that refuses
 * it. Two events then carry a request and its answer between this thread and a server thread.
 */
#include <QuarnAprWrapper.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "Tour.h"

namespace {

// A counter that several threads raise, each step under the guard.
class CSharedCounter {
public:
    void Add() {
        CAprMutexLock guard(m_Mutex);
        ++m_nValue;
    }
    int Value() {
        // Reading takes the lock too, so it cannot race with an Add.
        CAprMutexLock guard(m_Mutex);
        return m_nValue;
    }

private:
    CAprThreadMutex m_Mutex;
    int m_nValue QUARNAPR_GUARDED_BY(m_Mutex) = 0;
};

}  // namespace

void TourSynchronisation() {
    std::printf("== synchronisation\n");

    CAprThreadMutex mutex;
    const bool bLocked = mutex.Lock();
    const bool bUnlocked = mutex.Unlock();
    std::printf("thread mutex: Lock %s, Unlock %s\n", bLocked ? "true" : "false", bUnlocked ? "true" : "false");

    CSharedCounter counter;
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) {
        workers.emplace_back([&counter] {
            for (int n = 0; n < 1000; ++n) {
                counter.Add();
            }
        });
    }
    for (std::thread& worker : workers) {
        // All threads must end before the total is read; it is then 4 x 1000 = 4000.
        worker.join();
    }
    std::printf("4 threads x 1000 increments under CAprMutexLock: %d\n", counter.Value());

    CAprRwLock rwLock;
    try {
        CAprMutexLock guard(rwLock);
    } catch (const CAprLock::CLockTypeUnsupport&) {
        std::printf("a guard on a reader-writer lock is refused: it has no plain Lock\n");
    }

    // One event for each direction, so neither thread can take its own signal.
    CAutoResetEvent request;
    CAutoResetEvent reply;
    std::thread server([&] {
        request.Wait();
        reply.SetEvent();
    });
    request.SetEvent();
    const bool bReplied = reply.Timedwait(10000);
    server.join();
    std::printf("event: the other thread answered the set: %s\n", bReplied ? "yes" : "no");
    // The wait above used up the single reply, so this one finds nothing set and returns false,
    // which prints "yes".
    std::printf("event: a second wait of 50 ms times out: %s\n", reply.Timedwait(50) ? "no" : "yes");
}
