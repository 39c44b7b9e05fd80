// Uses of the library's locks for Clang's thread-safety analysis. Case 0 is
// correct use and must compile cleanly; every other case is one misuse that
// the analysis must reject, so the annotations are seen to stay in force.
// The last case ignores the answer of a Try form, which [[nodiscard]] makes an
// error under -Werror with any compiler.

#include <QuarnAprWrapper.h>

#ifndef QUARNAPR_TSA_CASE
#define QUARNAPR_TSA_CASE 0
#endif

class Counter {
public:
    void Bump() {
#if QUARNAPR_TSA_CASE == 1
        ++m_nValue;  // written without holding m_Mutex
#else
        CAprMutexLock guard(m_Mutex);
        ++m_nValue;
#endif
    }

    int Read() {
        m_Mutex.Lock();
        const int nValue = m_nValue;
#if QUARNAPR_TSA_CASE != 2
        m_Mutex.Unlock();  // case 2: still held when the function ends
#endif
        return nValue;
    }

    void Release() {
#if QUARNAPR_TSA_CASE == 3
        m_Mutex.Unlock();  // released without being held
#endif
    }

    void WaitInside(CAprCondition& cond) {
#if QUARNAPR_TSA_CASE == 4
        cond.Wait_AlreadyInCS(m_Mutex);  // the caller must hold the mutex
#else
        m_Mutex.Lock();
        cond.Wait_AlreadyInCS(m_Mutex);
        m_Mutex.Unlock();
#endif
    }

    void Share() {
        m_RwLock.ReadLock();
#if QUARNAPR_TSA_CASE == 5
        m_nShared = 1;  // written under a shared hold
#else
        const int nShared = m_nShared;
        static_cast<void>(nShared);
#endif
        m_RwLock.Unlock();
    }

    void TryWithoutLooking() {
#if QUARNAPR_TSA_CASE == 6
        static_cast<void>(m_Mutex.TryLock());  // the answer decides whether the mutex is held
        ++m_nValue;
        m_Mutex.Unlock();
#else
        if (m_Mutex.TryLock()) {
            ++m_nValue;
            m_Mutex.Unlock();
        }
#endif
    }

    void IgnoreTheAnswer() {
#if QUARNAPR_TSA_CASE == 7
        m_Mutex.TryLock();  // the answer of a Try form is not to be ignored
#endif
    }

private:
    CAprThreadMutex m_Mutex;
    int m_nValue QUARNAPR_GUARDED_BY(m_Mutex) = 0;
    CAprRwLock m_RwLock;
    int m_nShared QUARNAPR_GUARDED_BY(m_RwLock) = 0;
};

int main() {
    Counter counter;
    counter.Bump();
    return counter.Read() == 1 ? 0 : 1;
}
