// Waiting in host tests for what other threads do.  The threads may share
// the host with many busy processes and go unscheduled for seconds, so a
// wait never ends on a short clock: it gives up only when it is plainly
// stuck, after the process burnt kCpuLimit seconds of processor time in it
// (threads spinning and getting nowhere) or after kWallLimit (threads that
// all sleep for ever).  A correct run under load is slow, never failed.
#pragma once

#include <chrono>
#include <ctime>
#include <thread>

namespace host_wait {

constexpr double kCpuLimit = 60;
constexpr auto kWallLimit = std::chrono::minutes(10);

inline double cpu_seconds() { return (double)std::clock() / CLOCKS_PER_SEC; }

// Polls pred, yielding (or sleeping `nap` when given) in between; true
// once it holds.
template <typename Pred> bool until(Pred pred, std::chrono::microseconds nap = std::chrono::microseconds(0))
{
    double cpu_end = cpu_seconds() + kCpuLimit;
    auto wall_end = std::chrono::steady_clock::now() + kWallLimit;
    while (!pred()) {
        if (cpu_seconds() > cpu_end || std::chrono::steady_clock::now() > wall_end)
            return pred();
        if (nap.count())
            std::this_thread::sleep_for(nap);
        else
            std::this_thread::yield();
    }
    return true;
}

} // namespace host_wait
