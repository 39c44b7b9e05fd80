// A loadable module that uses the library, for the test of the library's
// unload: loading it loads the library, and closing it unloads both.

#include <QuarnAprWrapper.h>

#include <thread>

// Makes and destroys objects of several kinds and installs pfnHandler for
// nSigNo through the library; answers 1 when all of it worked. The objects
// live on a thread of their own that has ended on return: a thread keeps the
// sub-pools that its objects gave back, and so holds the library loaded,
// until it ends.
extern "C" __attribute__((visibility("default"))) int quarnapr_module_use(int nSigNo, void (*pfnHandler)(int)) {
    bool bOk = CApr::InitOK();
    std::thread user([&bOk] {
        CAprThreadMutex mutex;
        CAprThreadMutex copy(mutex);
        CAprCondition condition;
        CAutoResetEvent event;
        event.SetEvent();
        bOk = bOk && event.Timedwait(0) && !condition.Timedwait(mutex, 0);
        CAprMutexLock guard(copy);
    });
    user.join();
    CApr::SigInstall(nSigNo, pfnHandler);
    return bOk && CApr::InitOK() ? 1 : 0;
}
