// Pool objects, the assertion handler and the process-wide services, with the
// library held up by the module's own instance.

#include <gtest/gtest.h>

#include <QuarnAprWrapper.h>

#include "FaultInjection.h"

TEST(CAprPoolObjectTest, SubPoolCreationFailureCarriesStatus) {
    fault::Scoped failing("apr_pool_create_ex", APR_ENOMEM);
    try {
        CAprPoolObject object;
        FAIL() << "no exception";
    } catch (const CApr::CInitError& e) {
        EXPECT_EQ(APR_ENOMEM, e.m_nStatus);
    }
}
