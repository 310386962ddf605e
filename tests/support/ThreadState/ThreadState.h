// Tells when another thread of this process has gone to sleep (state 'S' in its /proc stat), so
// a test can act once that thread is blocked in the call it made, without guessing a delay.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

// Polls the thread's scheduler state until it is asleep, for at most ten seconds.
inline void WaitUntilSleeping(pid_t thread)
{
    std::string path = "/proc/self/task/" + std::to_string(thread) + "/stat";
    for (int attempt = 0; attempt < 10000; attempt++) {
        std::ifstream stat(path);
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        size_t close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S') {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
