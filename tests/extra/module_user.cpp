// A loadable module that uses the library, for the test of the library's
// unload: loading it loads the library, and closing it unloads both.

#include <QuarnAprWrapper.h>

#if defined(_WIN32)
#define QUARNAPR_MODULE_EXPORT __declspec(dllexport)
#else
#define QUARNAPR_MODULE_EXPORT __attribute__((visibility("default")))
#endif

// Makes and destroys objects of several kinds on the calling thread, which
// keeps the sub-pools they give back, and installs pfnHandler for nSigNo
// through the library (unless nSigNo is 0); answers 1 when all of it worked.
extern "C" QUARNAPR_MODULE_EXPORT int quarnapr_module_use(int nSigNo, void (*pfnHandler)(int)) {
    bool bOk = CApr::InitOK();
    {
        CAprThreadMutex mutex;
        CAprThreadMutex copy(mutex);
        CAprCondition condition;
        CAutoResetEvent event;
        event.SetEvent();
        bOk = bOk && event.Timedwait(0) && !condition.Timedwait(mutex, 0);
        CAprMutexLock guard(copy);
        bOk = bOk && guard.GetPool() != nullptr;
    }
    if (nSigNo != 0) {
        CApr::SigInstall(nSigNo, pfnHandler);
    }
    return bOk && CApr::InitOK() ? 1 : 0;
}
