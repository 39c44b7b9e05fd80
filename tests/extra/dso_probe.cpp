// A tiny loadable module for the dynamic-library tests: it exports one
// function with a known name and a known answer.

extern "C" __attribute__((visibility("default"))) int quarnapr_probe_answer() {
    return 42;
}
