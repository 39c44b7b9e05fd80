// QuarnAprWrapper.h - C++ classes over the Apache Portable Runtime (APR 1.x).
//
// This is the header that programs include. It includes one header per
// subsystem from the folder QuarnAprWrapper/ beside it, each of which
// includes only the headers it builds on:
//
//   Config.h       the export macro QUARNAPR_API and the thread-safety
//                  annotations (QUARNAPR_GUARDED_BY, ...)
//   Error.h        CAprError
//   Runtime.h      CApr, CAprPoolObject
//   Sync.h         CAprLock, CAprThreadMutex, CAprProcMutex, CAprRwLock,
//                  CAprMutexLock, IProtectedOperation, CAprCondition,
//                  CAutoResetEvent
//   Execution.h    CAprRunnable, CAprThread, CAprProcess, CAprPooledThread,
//                  CAprThreadsPool, CAprFunctionThread
//   FileSystem.h   CAprFile, CAprFolder, CAprFileStream, CAprMmap, CAprDso
//   Values.h       CAprUuid, CAprTime, CAprStopwatch (they need no running
//                  library)
//
// General rules that hold for every class unless its own comment says
// otherwise:
//
// * The library brings APR up itself. While the module is loaded it holds one
//   CApr instance, so the library is up from load to unload. Every object
//   that allocates from APR derives from CAprPoolObject and owns one APR
//   sub-pool of the global pool; destroying the object releases everything
//   it allocated. Objects of the library are to be destroyed before the
//   library goes down (for the module's own instance: before the module is
//   unloaded).
// * When an object's pool or the library is gone. An object whose APR
//   objects went with their pool - destroyed by a caller through GetPool,
//   cleared, or with the global pool when the library goes down - behaves as
//   an object without APR objects from then on: lock operations throw the
//   kind's CInitError with status 0, waits answer at once (false where they
//   answer), starts answer false, listings and maps are empty, and nothing
//   touches APR's objects again. Its destruction touches nothing of APR's
//   and does not bring the library up again, and still ends and joins the
//   object's own thread (a pooled worker's). When the library goes down,
//   pooled workers are stopped first (see CAprPooledThread), so a program
//   that calls exit with pools, workers, threads, events or locks alive
//   ends with its own exit status. A Run that still uses objects of the
//   library as they go is not safe.
// * Operations answer true/false (true exactly when APR answered success) or
//   a value. Constructors that cannot obtain their APR resource throw a typed
//   exception by value that carries the APR status in its m_nStatus field;
//   every such type derives from CAprError and through it from
//   std::exception, whose what() names the failure. std::bad_alloc is thrown
//   when memory runs out.
// * What every pool object's constructor can throw (every class derived from
//   CAprPoolObject): CApr::CInitError with APR's status when its start-up
//   guard cannot bring the library up or its sub-pool cannot be made, and
//   std::bad_alloc. Should the library go down after the pool part was built
//   and the constructor's own start-up guard bring it up anew, the object's
//   sub-pool went with the old global pool: a constructor that makes APR
//   objects in it then throws the error that it throws when making them
//   fails, with APR_ENOPOOL, and never hands APR a null pool. A class's
//   Throws: paragraph names only what it throws beyond this.
// * Durations are milliseconds in an unsigned long count; APR receives the
//   count times 1000 microseconds, computed in 64 bits. The count is an
//   unsigned 32-bit one: where unsigned long is wider, a count beyond
//   4294967295 (about 49.7 days) counts as 4294967295. A time-out of 0 never
//   blocks on the wait itself.
// * Precondition violations are reported through CApr's assertion handler
//   (see CApr::SetAssertHandler) in every build type; the operation then
//   continues as its comment says.

#ifndef QUARNAPRWRAPPER_H
#define QUARNAPRWRAPPER_H

#include "QuarnAprWrapper/Config.h"
#include "QuarnAprWrapper/Error.h"
#include "QuarnAprWrapper/Execution.h"
#include "QuarnAprWrapper/FileSystem.h"
#include "QuarnAprWrapper/Runtime.h"
#include "QuarnAprWrapper/Sync.h"
#include "QuarnAprWrapper/Values.h"

#endif  // QUARNAPRWRAPPER_H
