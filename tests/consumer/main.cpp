// Uses the installed library: a pool object and a formatted string.
#include <QuarnAprWrapper.h>

#include <cstdio>
#include <cstring>

int main() {
    CAprPoolObject object;
    char szBuf[32];
    CApr::snprintf(szBuf, sizeof szBuf, "%s %d", "consumer", 1);
    const bool bOk = CApr::InitOK() && object.GetPool() != nullptr && std::strcmp(szBuf, "consumer 1") == 0;
    std::printf("consumer: %s\n", bOk ? "ok" : "FAILED");
    return bOk ? 0 : 1;
}
