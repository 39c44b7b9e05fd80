// A loadable module whose initialiser throws, for the dynamic-library tests:
// a static object whose constructor refuses to run.

#include <stdexcept>

namespace {

struct Refusing {
    Refusing() { throw std::runtime_error("the probe's initialiser refused to run"); }
};

const Refusing g_refusing;

}  // namespace

extern "C" __attribute__((visibility("default"))) int quarnapr_throwing_probe_answer() {
    return 7;
}
