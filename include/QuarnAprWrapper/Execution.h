// QuarnAprWrapper/Execution.h - execution: threads, child processes and the
// pool of workers
//
// Part of the public header QuarnAprWrapper.h, which programs include; the
// general rules written there hold for every class here.

#ifndef QUARNAPRWRAPPER_EXECUTION_H
#define QUARNAPRWRAPPER_EXECUTION_H

#include "Config.h"
#include "Error.h"
#include "Runtime.h"
#include "Sync.h"

#include <apr_thread_proc.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

// CAprRunnable: the base of everything that is started and later waited for:
// threads (CAprThread, and through it the pooled worker CAprPooledThread) and
// child processes (CAprProcess).
//
// Start and StartDetach hand over to the subclass's StartRunning (false:
// joinable, true: detached) and answer what it answers. The run state
// m_nState is
//   0  not started;
//   1  started and joinable (for a pooled worker: its thread is alive);
//   2  ended: the thread has taken its exit, a Join succeeded, or the
//      runnable was started detached.
// The exit code is 0 at construction; a thread's Run sets it with
// ExitCode(int), CAprProcess::Join stores the child's there. The base's Join
// answers false and its Exit does nothing.
//
// Neither copyable nor assignable: two objects would release the same
// thread, child record and copied vectors.
//
// Threads: the state and the exit code are atomic, so they may be read on any
// thread while the runnable's own thread changes them. Every runnable owns one
// sub-pool, from which its APR objects are allocated, and is destroyed before
// the library goes down.
class QUARNAPR_API CAprRunnable : public CAprPoolObject {
public:
    ~CAprRunnable() override;
    CAprRunnable(const CAprRunnable&) = delete;
    CAprRunnable& operator=(const CAprRunnable&) = delete;

    // StartRunning(false) and StartRunning(true).
    bool Start();
    bool StartDetach();
    virtual bool Join();
    int ExitCode() const;
    void ExitCode(int nExitCode);

protected:
    // nState is the initial run state; the library's classes pass 0.
    explicit CAprRunnable(int nState);

    virtual bool StartRunning(bool bDetach) = 0;
    virtual void Run() = 0;
    virtual void Exit();

    std::atomic<int> m_nState;
    std::atomic<int> m_nExitCode;
};

// CAprThread: an abstract APR thread. A subclass supplies Run, the thread's
// body; it may override Join and Exit (an override of Exit ends by calling
// CAprThread::Exit, which is what ends the thread).
//
// The constructor creates the thread attributes in the object's sub-pool with
// a stack of nStackSize bytes; 0 keeps APR's default size and makes no
// stack-size call. Start creates the APR thread, which runs Run and then
// Exit; Exit sets the state to 2, clears m_pThread and ends the thread with
// the exit code as its APR exit status. One object runs one thread at most:
//   state 0    Start -> 1, true;  StartDetach -> 2, true
//   state 1    the thread reaches Exit -> 2;  Join waits for it -> 2, true
//   state 1/2  Start, StartDetach -> false, nothing happens
// A failed detach is not reported: StartDetach answers true, the state stays
// 0 and the thread runs on, joinable; no further start is taken, since the
// object has its thread. Join answers false at once unless the state is 1 and
// the thread has not yet taken its exit, so a Join that comes after the
// thread ended answers false; a failed apr_thread_join answers false and
// changes nothing. Concurrent Joins: one waits, the others answer false.
//
// Reaping: a joinable thread that was never joined (it ended before Join, or
// nobody joined it) is joined by the destructor, so no thread outlives the
// object unreaped. The destructor therefore waits for a joinable thread that
// is still running.
//
// Lifetime: the thread uses the object, its subclass part included, until
// its exit step is over: after Run returns, the thread calls the virtual
// Exit, which sets the state to 2 and ends the thread. So a started object is
// destroyed only after Join has answered true (the safe way: Start, Join,
// then destroy), or after the state has become 2 (the destructor then reaps
// the thread). Anything that Run itself does last, such as setting a flag
// of the caller's, comes before the exit step: destroying the object on such
// a sign races with the exit step's call of Exit on the subclass. This
// class's destructor runs after the subclass's, too late to wait for either.
// Run must not throw.
//
// Detached threads and the end of the process: nothing tells the caller when
// a detached thread has finished with its object, so keep that object alive
// for good. The APR thread record, and the pool that APR makes for the
// thread, live in a pool of the object's own that is no part of the global
// pool (it hangs from a root of the library's own that is never destroyed)
// and that only the object's destructor releases: neither the library's
// shut-down nor apr_terminate touches them. So the process may exit, and the
// library may go down, while the thread of an object kept alive is still
// ending (its Run has returned). Not safe: a Run that still uses objects of
// the library when the library goes down (they go with it), and unloading
// the module while a thread of the library may still execute, since its code
// goes with the module (Join the joinable threads first).
//
// The thread attributes live in the object's sub-pool: once it has gone, Start
// and StartDetach answer false.
//
// Throws: the constructor throws CAprThread::CInitError with APR's status
// when apr_threadattr_create or apr_threadattr_stacksize_set fails (for
// instance, on POSIX, a stack size below the platform's minimum; Windows
// rounds a small stack size up instead). Start and
// StartDetach throw CAprThread::CInitError with APR's status when
// apr_thread_create fails; the state stays 0 and a later start may try again.
//
// Threads: Start, StartDetach, Join and the state may be used from any
// thread.
class QUARNAPR_API CAprThread : public CAprRunnable {
public:
    // Thrown when the thread attributes or the thread cannot be created;
    // m_nStatus is APR's status.
    class CInitError : public CAprError {
    public:
        explicit CInitError(apr_status_t nStatus) : CAprError(nStatus), m_nStatus(nStatus) {}
        apr_status_t m_nStatus;
    };

    ~CAprThread() override;

    bool Join() override;

protected:
    explicit CAprThread(size_t nStackSize = 0);

    bool StartRunning(bool bDetach) override;
    void Exit() override;

    // The thread's body on the new thread: Run, then Exit.
    static void DummyFunc(apr_thread_t* pThread, CAprThread* pThis);

    // The running thread; null before the start and once it took its exit.
    std::atomic<apr_thread_t*> m_pThread;
    apr_threadattr_t* m_pThreadAttr;

private:
    friend class CAprPooledThread;
    // Reaps a pooled worker that the library's shut-down ended.
    friend struct quarnapr_detail::Access;

    static void* APR_THREAD_FUNC _ThreadMain(apr_thread_t* pThread, void* pData);
    // Creates m_pThreadAttr in the object's sub-pool.
    apr_status_t _CreateAttr();
    apr_status_t _CreateThread(apr_thread_start_t pfnEntry);
    void _PassStartGate();
    // Sets the state to 2 and takes the handle: the thread's exit step.
    apr_thread_t* _TakeHandle();
    void _Reap();

    // The start gate (a mutex of the implementation's), held while a thread
    // is created and its handle and state published; the new thread passes
    // it before it does anything else.
    struct StartGate;
    StartGate* m_pStartGate;
    // The joinable thread that has not been joined yet.
    std::atomic<apr_thread_t*> m_pJoinHandle;
    // Holds the APR thread record, outside the global pool; made by the
    // start, released by the destructor.
    apr_pool_t* m_pRecordPool;
};

// CAprProcess: starts a program as a child process, waits for it and reads
// its exit code; before the start, it may be given a working folder and
// where its standard streams go, and once started it may be signalled and
// joined with a time limit.
//
// The path is executed as given, with no shell and no search of PATH, with
// the argument vector ppszArgs (null-terminated, the program's name
// conventionally first) and the environment vector ppszEnv (null-terminated
// "NAME=value" entries). The object copies the path and both vectors at
// construction, so the caller's strings may go away at once. A null argument
// vector starts the program with no arguments, as an empty one (only the null
// entry) does; Linux since 5.18 gives such a program one empty argument. A
// null environment vector means that the child inherits the caller's
// environment; an empty one gives it an empty environment. Unless set below,
// the child shares the caller's standard streams and working folder.
//   state 0    Start -> 1, true;  StartDetach -> 2, true
//   state 1/2  Start, StartDetach -> false, nothing happens
// Join waits until the child has ended (exited, or killed by a signal),
// however often it stops and is continued on the way, stores its exit code
// (for a child ended by a signal, the signal's number), sets the state to 2
// and answers true; a failed wait answers false and changes nothing. Join
// answers false at once when no child was started or the child has been
// waited for already. Join(ulMilliseconds) is the same wait for at most that
// long (0 only looks; at most about 49.7 days): it answers false when the
// time ran out, and the child is then kept for a later Join. A child started
// detached is not kept for a wait, yet on POSIX it stays the caller's child,
// which nobody reaps unless Join is called: Join waits for it too (on
// Windows the object keeps the child's process handle until a Join). The
// caller must not reap the child by other means (a waitpid of its own): the
// object's waits then fail. Without a program path (null), or once the
// object's sub-pool (which holds its process attributes) has gone, the start
// is not tried: Start and StartDetach answer false.
//
// Process control. Pid() answers the child's process id from the start on,
// also after it was joined (the number may by then name another process),
// and -1 before any start. Kill(nSignal) sends the signal nSignal (SIGTERM,
// SIGKILL, ...; 0 only tests that the child is there) to the child that the
// object has not yet joined, a detached one included, and answers true when
// it was sent, also to a child that has ended and is not yet joined; false
// when the object has no such child or the system refused. On Windows every
// signal but 0 ends the child (TerminateProcess), with the signal's number
// as its exit code and Signaled false.
//
// Settings for the start, made before it: after a start they change nothing
// and answer false, as they do for a value they do not take; otherwise they
// answer true. Each copies its text, so the caller's string may go away at
// once. What they name is opened by the start, and a setting that cannot be
// opened fails it (see Throws).
// - SetWorkingFolder(pszFolder): the child starts in that folder (null: the
//   caller's, the default). The folder is opened by the start, a relative
//   name from the caller's working folder at that moment. A relative program
//   path is then found from the child's folder, as the exec finds it.
// - SetStdin, SetStdout, SetStderr(eMode, pszPath): where the stream goes,
//   as StreamMode says; pszPath is used by STREAM_FILE and STREAM_APPEND,
//   which need it (null answers false), and ignored otherwise. STREAM_APPEND
//   is for stdout and stderr only. Files are opened by the start, a new one
//   with the mode 0666 less the umask, through symbolic links.
//
// Pipes. For a stream set to STREAM_PIPE the object keeps its end of a pipe
// from the start until it is read to its end (stdout, stderr), closed
// (stdin) or the object is destroyed; Join does not close it, so what the
// child wrote may be read after the Join (a pipe holds 64 KiB on Linux: a
// child that writes more waits until the caller reads, so read before the
// Join). ReadOutput and ReadError read the child's stdout and stderr pipes
// until their end (every writer, the child and whatever it started, has
// closed them), append what they read to the string and answer true; then
// the pipe is closed. They answer false without a pipe (never set, not
// started, already read to its end) and on a read error (what was read stays
// appended, and the pipe is closed). A child that fills one pipe while the
// caller reads the other to its end waits for ever: with both pipes, read
// them from two threads, or send stderr to a file. WriteInput writes all
// nSize bytes into the child's stdin pipe and answers true, false without a
// pipe or when the write fails (the child has closed its input: no SIGPIPE
// is raised); CloseInput closes that pipe, so that the child reads its end,
// and answers false without one.
//
// Starting. On POSIX the child is started with posix_spawn, which shares the
// caller's memory until the program is executed: the cost of a start does
// not grow with the caller's size or with the number of its pool objects,
// and a failed exec comes back to Start. The child inherits every descriptor
// of the caller that is not close-on-exec (APR opens its own files
// close-on-exec), the caller's signal mask and ignored signals, with SIGCHLD
// at its default, as APR's own start gave it. The files, pipes and folder
// that the start opens for the settings are close-on-exec in the caller and
// numbered above 2: only the child they are meant for gets them, as its
// standard streams (a second child started meanwhile gets none of them), and
// the caller closes its copies of the child's ends once the child is
// started. No descriptor that the library or APR opens on the library's
// behalf reaches the child: APR opens its own files close-on-exec, and the
// one APR call of the library that opens a descriptor without (the making of
// an unnamed CAprProcMutex, which opens /dev/zero for a moment) and the
// starts exclude each other through a gate of the library's, which the
// starts hold shared. A process forked (with fork) while another of its
// threads held the gate finds it held for good, as it finds APR's own locks
// that such a thread held: that child makes no unnamed process mutex and
// starts no child through this class. On Windows the child is started with
// apr_proc_create, through process attributes made for that start (the
// object's own are only kept, as on POSIX), so that a failed start leaves
// none of APR's copies of the child's handles open. There the child's
// command line starts with the program's path in place of the argument
// vector's first entry (APR writes it so), and a null or empty vector gives
// the child that one argument.
//
// Throws: the constructor throws CAprProcess::CInitError with APR's status
// when apr_procattr_create or (on POSIX) apr_procattr_error_check_set fails.
// Start and StartDetach throw CAprProcess::CInitError when the child cannot
// be started, carrying the errno of the failure, the exec's included: a
// program that does not exist (ENOENT), cannot be executed (EACCES, also a
// folder), is in no executable format (ENOEXEC), or a script whose
// interpreter line names a missing program (ENOENT). On Windows the status is
// CreateProcess's error, as APR wraps it (a missing program:
// APR_FROM_OS_ERROR(ERROR_FILE_NOT_FOUND) or ERROR_PATH_NOT_FOUND, which
// APR_STATUS_IS_ENOENT accepts). Its what() names the program first:
// "/no/such/prog: No such file or directory (APR status 2)". A file or
// working folder of the settings that cannot be opened throws the same way
// with that file's or folder's name in place of the program's. A long name
// is cut, the status number kept. No child is left behind and nothing the
// start opened stays open; the state stays 0 and a later start may try
// again. The setters may throw std::bad_alloc.
//
// Threads: the object holds no lock; one thread at a time uses it (Kill
// included: to end a child that takes too long, Join with a time limit and
// then Kill, on one thread). The destructor neither waits for the child nor
// ends it; it closes the object's pipe ends.
class QUARNAPR_API CAprProcess : public CAprRunnable {
public:
    // Thrown when the process attributes or the child cannot be created;
    // m_nStatus is APR's status.
    class CInitError : public CAprError {
    public:
        explicit CInitError(apr_status_t nStatus) : CAprError(nStatus), m_nStatus(nStatus) {}
        // what() names pszName (the program, file or folder) before APR's
        // text: "<name>: <APR's text> (APR status <n>)".
        CInitError(apr_status_t nStatus, const char* pszName);
        apr_status_t m_nStatus;
    };

    // Where a standard stream of the child goes.
    enum StreamMode : int {
        STREAM_INHERIT,  // the caller's stream (the default)
        STREAM_NULL,     // the null device (/dev/null)
        STREAM_FILE,     // stdin reads the file; stdout, stderr create it or truncate it
        STREAM_APPEND,   // stdout, stderr append to the file, creating it
        STREAM_PIPE      // a pipe to the caller: WriteInput, ReadOutput, ReadError
    };

    CAprProcess(const char* pszProgram, const char* const* ppszArgs, const char* const* ppszEnv);
    ~CAprProcess() override;

    bool Join() override;
    bool Join(unsigned long ulMilliseconds);
    // True when the child that the last successful Join waited for was ended
    // by a signal (ExitCode is then the signal's number); false when it
    // exited by itself (ExitCode is its exit status), and before any such
    // Join. On Windows, which has no such signals, true when the exit code
    // is one of the system's error statuses (0xC000xxxx), as a crash leaves
    // it (0xC0000005 for an access violation): APR reads it so.
    bool Signaled() const;

    pid_t Pid() const;
    bool Kill(int nSignal);

    bool SetWorkingFolder(const char* pszFolder);
    bool SetStdin(StreamMode eMode, const char* pszPath = nullptr);
    bool SetStdout(StreamMode eMode, const char* pszPath = nullptr);
    bool SetStderr(StreamMode eMode, const char* pszPath = nullptr);

    bool ReadOutput(std::string& strOut);
    bool ReadError(std::string& strErr);
    bool WriteInput(const void* pData, size_t nSize);
    bool CloseInput();

protected:
    bool StartRunning(bool bDetach) override;
    // Nothing: the work is the child program.
    void Run() override;

private:
    // Entries before the first null entry; the vector itself is not null.
    static size_t PtrPtrSize(const char* const* ppszVector);
    void InitParam(const char* pszProgram, const char* const* ppszArgs, const char* const* ppszEnv);
    void DestroyParam();
    // One wait for the child as apr_proc_wait makes it, the outcome stored
    // when it has ended; answers apr_proc_wait's status.
    apr_status_t _Wait(apr_wait_how_e eHow);
    // The settings, made by the first setter.
    struct Settings;
    Settings& _Settings();
    bool _SetStream(int nStream, StreamMode eMode, const char* pszPath);
    bool _ReadPipe(int nStream, std::string& strOut);

    apr_proc_t m_Proc;
    apr_procattr_t* m_pProcAttr;
    char* m_pszProgram;
    char** m_ppszArgs;
    char** m_ppszEnv;
    // m_Proc names a child that has not been waited for.
    bool m_bChild;
    // The child that the last successful Join waited for was ended by a
    // signal.
    bool m_bSignaled;
    // The working folder, the streams and the object's pipe ends; null while
    // nothing was set.
    Settings* m_pSettings;
};

// CAprPooledThread: a worker thread that lives as long as its object and runs
// Run once for each run request. A subclass supplies Run (the work) and Clone
// (a new worker of the subclass's own class, built on GetExitCondition(),
// never null). No job data is passed: the caller hands the job to the
// subclass before it starts the worker.
//
// The constructor starts the worker thread at once. Its loop:
//   1. clear the reservation (and wake the callers that wait for a free
//      worker or for the pool's jobs, see CAprThreadsPool);
//   2. if no run request is pending and the exit has been asked for
//      (IsExitSig), call Exit: the thread ends;
//   3. wait up to 100 ms for a run request (as WaitRunSig(100)); none: go to 2;
//   4. mark itself busy, take the request, call Run, mark itself idle, go to 1.
// The thread runs before the subclass's constructor has finished and touches
// nothing of the subclass before its first run: start a worker only once it
// is fully built.
//
// Run requests. Start and StartDetach (alike here) answer false once the
// exit has been asked for or the thread has ended; otherwise they record a
// run request under m_RunMutex, signal the run condition and answer true. A
// request given while the worker is not waiting is kept, and its next
// WaitRunSig takes it at once. Step 2 looks under the same mutex, so the
// worker never ends with a request pending: a Start that answered true leads
// to a run, even when the exit comes right after it. Requests are not
// counted: all those given before the worker takes one (several Starts during
// a Run, say) make one run, since a worker holds one job at a time.
// WaitRunSig answers true exactly when it took a request; a wake-up without
// one is no request, and once the exit has been asked for it no longer waits.
// When its loop begins and after each run, a worker looks for its next
// request for up to 10 microseconds, yielding the processor between looks,
// before it goes to sleep: a steady stream of jobs finds it awake and costs
// no wake-up, for at most that much processor time per run.
//
// Exit requests. The exit of a worker is asked for by every Broadcast of its
// exit condition, whoever gives it (the pool's Exit, or the caller itself for
// workers it runs without a pool), and by the worker's destructor for that
// worker alone. A Broadcast reaches every worker bound to that condition
// object at that moment, whatever the worker is doing, and none is lost; a
// worker constructed after a Broadcast does not see it. A worker follows the
// object it is bound to: a Broadcast of a copy of it or of its source does not
// reach it, and neither an assignment to the object nor the end of the
// condition whose copy it is ends it. IsExitSig
// takes no lock and never waits. WaitExitSig waits up to the given time for
// the same answer; a Broadcast given just as the wait begins is found within
// 100 ms. An idle worker waits for work, not on the exit condition: a
// Broadcast from elsewhere ends it when its 100 ms wait ends,
// the pool's Exit wakes it at once. A long Run may poll IsExitSig to stop
// early; Run is never interrupted, and the worker ends after it returns.
//
// Flags, for the pool: Idle() is false while Run executes, true otherwise
// (also once ended). Reserved() is true from construction until the loop has
// begun, and from a reservation by the pool until the run that follows has
// returned; a worker reserved and never started stays reserved. IsTerm() is
// true once the worker has taken its exit. The worker clears its reservation
// after it has marked itself idle, so a worker of a pool is started only by
// the caller that reserved it: after a run started without a reservation (or
// a second Start during a run) the pool may hand the worker out just before
// it clears the reservation, and hand it out once more.
//
// Destruction: the destructor asks this worker to exit, wakes it and joins
// its thread, so the thread has ended and is reaped before the members go -
// whatever became of its pool (the thread's record lives outside it).
// It cannot wait for a Run or for the exit step, since the subclass is
// destroyed first. So a worker is destroyed only while it waits for work with
// no exit asked for (the exit step then runs this class's Exit), or once it
// has ended (IsTerm true, which the pool's Exit waits for); never while its
// Run may execute, nor between an exit request and its end. The exit
// condition, owned by the caller, outlives every worker bound to it.
//
// When the library goes down. The shut-down asks every live worker to exit,
// wakes it and waits until it has ended (and reaps it) or is inside its Run;
// one inside its Run ends when Run returns, touching none of its APR objects.
// From then on the worker behaves as one without APR objects (see the general
// rules): Start answers false, the waits answer at once, the flags answer
// without a lock. A Run that still waits on objects of the library when they
// go is not safe.
//
// Throws: the constructor throws CAprThread::CInitError when the base's thread
// attributes cannot be created, CAprLock::CInitError when the run condition
// or one of the four mutexes cannot, CAprPooledThread::CInitError when its own
// thread attributes or the thread cannot, each with APR's status. The parts
// built so far are destroyed.
//
// Threads: Start, IsExitSig and the flags may be used from any thread.
class QUARNAPR_API CAprPooledThread : public CAprThread {
public:
    // Thrown when the worker's thread attributes or thread cannot be
    // created; m_nStatus is APR's status.
    class CInitError : public CAprError {
    public:
        explicit CInitError(apr_status_t nStatus) : CAprError(nStatus), m_nStatus(nStatus) {}
        apr_status_t m_nStatus;
    };

    ~CAprPooledThread() override;

    // The shared exit condition; Clone builds the new worker on it.
    CAprCondition& GetExitCondition() const { return m_ExitCond; }
    // True once the exit of this worker has been asked for; never blocks.
    bool IsExitSig();

protected:
    // Binds the exit condition and starts the worker thread.
    explicit CAprPooledThread(CAprCondition& exitCond);

    // CAprThread's join; the pool never joins a worker.
    bool Join() override;
    // Records a run request and signals the worker; bDetach is ignored.
    bool StartRunning(bool bDetach) override;
    void Exit() override;
    virtual CAprPooledThread* Clone() = 0;

    // Waits up to ulMilliseconds for a run request (true: one was taken) or
    // for the exit (true: it has been asked for). 0 does not block.
    bool WaitRunSig(unsigned long ulMilliseconds);
    bool WaitExitSig(unsigned long ulMilliseconds);
    // Signals the run condition, holding no mutex.
    void Signal();
    bool Idle() const;
    void Idle(bool bIdle);
    bool Reserved() const;
    void Reserved(bool bReserved);
    // True once the worker has taken its exit.
    bool IsTerm() const;

    // The worker loop.
    static void DummyFunc(apr_thread_t* pThread, CAprPooledThread* pThis);

private:
    friend class CAprThreadsPool;
    // Asks the worker to exit at the library's shut-down.
    friend struct quarnapr_detail::Access;

    static void* APR_THREAD_FUNC _WorkerMain(apr_thread_t* pThread, void* pData);
    // The exit has been asked for: by the destructor, or by a Broadcast of
    // the exit condition since the worker was constructed.
    bool _ExitSeen() const;
    // True when the worker is to end now (step 2 of the loop).
    bool _MayEnd();
    // Waits like WaitRunSig; with bTake false a request found stays pending.
    bool _WaitRunRequest(unsigned long ulMilliseconds, bool bTake);
    // A run request is pending or Run executes.
    bool _HasWork();
    // Wakes the run wait, so that the worker looks at the exit at once.
    void _WakeRunWait();
    // The exit step under the gate of live workers; answers the handle.
    apr_thread_t* _EndInGate();

    CAprCondition m_RunCond;
    CAprThreadMutex m_RunMutex;
    bool m_bIdle QUARNAPR_GUARDED_BY(m_IdleMutex);
    bool m_bReserved QUARNAPR_GUARDED_BY(m_ReservedMutex);
    CAprThreadMutex m_IdleMutex;
    CAprThreadMutex m_ReservedMutex;
    CAprCondition& m_ExitCond;
    CAprThreadMutex m_ExitMutex;
    // Written under m_RunMutex; the loop also looks at it without the mutex
    // while it waits briefly for its next request.
    std::atomic<bool> m_bRunRequest;
    // Set by the destructor: this worker alone is to end.
    std::atomic<bool> m_bExitRequest;
    // The exit condition's count of Broadcasts when the worker was built.
    const apr_uint64_t m_nExitBase;
};

// CAprThreadsPool: a fixed number of pooled workers, made at construction from
// one template worker that the caller supplies: entry 0 is the template
// itself, entries 1 to nMax - 1 are its Clone results, in order. Every worker
// is bound to the caller's exit condition.
//
// GetIdleThread walks the table from entry 0 and reserves and returns the
// first worker that is idle and not reserved, or answers null at once; it
// never waits for a busy worker. A pool whose mutex went (with the library)
// hands out nothing. The test and the reservation are one step
// under the pool's m_Mutex, so concurrent callers never get the same worker.
// The caller then hands its job to the worker and calls Start; the worker
// stays reserved until that run has returned. Right after construction the
// workers are reserved until their loops have begun, so an early call may
// answer null.
//
// Submit hands a job to a pool of ready-made workers (CAprFunctionThread).
// It reserves a free worker as GetIdleThread does and starts it with the job
// (CAprFunctionThread::Start(job)); true means that the job was accepted, and
// an accepted job runs once (WaitIdle waits for it). Submit(job,
// ulMilliseconds) waits up to that time for a free worker (0 only looks; at
// most about 49.7 days); Submit(job) waits until a worker is free or until
// the exit of the pool's workers has been asked for (the pool's Exit, or any
// Broadcast of the exit condition), which it sees within 100 ms. Both answer
// false, and run nothing:
//   - for an empty job;
//   - when no worker became free in time;
//   - for a pool without workers, and at once for a pool whose template is
//     not a CAprFunctionThread (told by dynamic_cast): the jobs of workers of
//     one's own go through GetIdleThread and Start;
//   - once the exit has been asked for (the worker handed out has ended, or
//     its Start answers false);
//   - when the worker handed out is not a CAprFunctionThread (a Clone of
//     another class).
// A worker reserved for a job that was not started is freed again. A refused
// job is destroyed unrun, its captures too, before Submit returns; an
// accepted one is destroyed by the worker after its run. The job must not
// throw (as Run). From a job of the same pool, Submit(job) waits while every
// other worker is busy, for ever if they all wait so: a job that feeds its
// own pool uses the time-limited form.
//
// Exit broadcasts the exit condition, wakes every worker from its wait for
// work and waits until every worker has ended, broadcasting again whenever
// 100 ms pass without that: it waits for every Run in progress, while an idle
// pool's Exit returns as soon as its workers have taken their exits. From the
// first broadcast on, Start answers false on every worker; a Start that
// answered true before still has its run. Once Exit has finished, it returns
// at once. An ended worker stays in the table: GetIdleThread may hand it out
// again, and its Start answers false.
//
// From one of the pool's own workers (inside its Run), Exit and the
// destructor would wait for their own thread. The call is reported
// (assertion "nCallingWorker < 0"), the other workers are still waited for,
// and the call returns without waiting for the calling worker, which ends
// after its Run has returned; Exit has then not finished, and a later Exit or
// the destructor on another thread waits for that worker too. The destructor
// called so destroys every clone but the calling one, which is left to end by
// itself and is never destroyed by the library.
//
// Owns: the table and the workers that it cloned; not the template, not the
// exit condition (both the caller's, and both outlive the pool). The
// destructor runs the exit sequence unless Exit has finished, destroys the
// clones (all ended by then), then the table and the mutex. A worker handed
// out stays valid while the pool exists (the template while its owner keeps
// it). When Clone throws in the constructor, the clones made so far are ended
// and destroyed and the exception goes on; the template is left running.
//
// nMax below 1 (assertion "nMax > 0") gives an empty table; a null template
// (assertion "pTemplate") leaves every entry empty. Empty entries are passed
// over by GetIdleThread and count as ended. GetCapacity answers nMax as given.
//
// Throws: the constructor throws CAprLock::CInitError when its mutex cannot
// be created, std::bad_alloc, and what Clone throws (for instance
// CAprPooledThread::CInitError).
//
// Threads: GetIdleThread and Submit may be called from any number of threads
// at once.
// Exit blocks its caller until every worker has ended (from a worker of the
// pool: every other worker); the destructor runs while no other thread uses
// the pool. Neither copyable nor assignable.
class QUARNAPR_API CAprThreadsPool {
public:
    CAprThreadsPool(int nMax, CAprCondition& exitCond, CAprPooledThread* pTemplate);
    ~CAprThreadsPool();
    CAprThreadsPool(const CAprThreadsPool&) = delete;
    CAprThreadsPool& operator=(const CAprThreadsPool&) = delete;

    CAprPooledThread* GetIdleThread();
    // GetIdleThread that waits up to ulMilliseconds (at most about 49.7 days)
    // for a worker to become free, asleep until a worker of any pool clears
    // its reservation; 0 only looks. Answers null when the time ran out.
    CAprPooledThread* GetIdleThread(unsigned long ulMilliseconds);
    // Waits, asleep, until no worker has a run request pending or a Run in
    // progress: every job whose Start answered true before the call has run
    // and returned. A worker handed out and not started is not waited for;
    // ended workers count as done. From one of the pool's workers the call
    // is reported (assertion "nCallingWorker < 0") and waits for the others.
    void WaitIdle();
    // Hands the job to a free ready-made worker and starts it, waiting until
    // one is free or the exit has been asked for; answers whether the job was
    // accepted (see above).
    bool Submit(std::function<void()> job);
    // Submit that waits up to ulMilliseconds for a free worker; 0 only looks.
    bool Submit(std::function<void()> job, unsigned long ulMilliseconds);
    int GetCapacity() const { return m_nCapacity; }
    void Exit();

private:
    int _Entries() const { return m_nCapacity > 0 ? m_nCapacity : 0; }
    int _Exit();
    int _CallingWorker() const;
    bool _AwaitEnds(int nSkip) const;
    void _DestroyClones(int nKeep);
    bool _Takes(const std::function<void()>& job) const;
    bool _Hand(CAprPooledThread* pWorker, std::function<void()>& job);

    CAprCondition& m_ExitCond;
    CAprThreadMutex m_Mutex;
    CAprPooledThread** m_pThreadsTab;
    int m_nCapacity;
    std::atomic<bool> m_bExited;
};

// CAprFunctionThread: a ready-made pooled worker that runs a job given to
// Start(job), so a pool of it needs no subclass; Clone makes another one on
// the same exit condition. The pool's Submit hands a job to one of them:
//   pool.Submit(job, 1000);
// and a worker handed out by GetIdleThread is cast to it:
//   static_cast<CAprFunctionThread*>(pool.GetIdleThread(1000))->Start(job);
// Start(job) keeps the job and starts the worker as Start does; it answers
// false, keeping nothing, for an empty job, while an earlier job has not yet
// been taken by a run, and when Start answers false. Each run takes the job
// kept and runs it, then destroys it (its captures too) before the worker
// marks itself idle; a run without a job does nothing. The job must not
// throw (as Run). Threads: Start(job) from any thread; destruction as for
// every pooled worker.
class QUARNAPR_API CAprFunctionThread : public CAprPooledThread {
public:
    explicit CAprFunctionThread(CAprCondition& exitCond);
    ~CAprFunctionThread() override;
    using CAprRunnable::Start;
    bool Start(std::function<void()> job);

protected:
    void Run() override;
    CAprPooledThread* Clone() override;

private:
    CAprThreadMutex m_JobMutex;
    std::function<void()> m_Job;
    bool m_bJobPending = false;
};

#endif  // QUARNAPRWRAPPER_EXECUTION_H
