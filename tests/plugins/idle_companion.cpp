// A companion program for the tests: does nothing for at most 20 seconds, so that a test
// can find it by its path, read its arguments and end it. SIGTERM ends it at once.
#include <chrono>
#include <thread>

int main() {
    for (int i = 0; i < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}
