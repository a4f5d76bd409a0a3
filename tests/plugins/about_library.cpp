// A stand-in for the about-box library: records the call it gets instead of showing a box.
#include "tests/plugins/plugin_log.h"

extern "C" __attribute__((visibility("default"))) void ShowAboutDialog(int left, int top, int width,
                                                                       int height, const char* name,
                                                                       const char* version,
                                                                       const char* maker) {
    vexa::test_plugins::Record("ShowAboutDialog " + std::to_string(left) + " " +
                               std::to_string(top) + " " + std::to_string(width) + " " +
                               std::to_string(height) + " " + name + "|" + version + "|" + maker);
}
