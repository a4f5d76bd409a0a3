// A plug-in for the dynamic library tests: one exported entry point, one hidden function
// that must not be found by name.
extern "C" __attribute__((visibility("default"))) int VexaTestPluginAnswer(int x) {
    return x * 2 + 1;
}

extern "C" int VexaTestPluginHidden() {
    return 7;
}
