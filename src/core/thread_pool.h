// A fixed pool of worker threads that runs the indexed jobs of one render at a time.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Corvid {

class ThreadPool {
public:
    // Starts worker_count workers (1..256; fewer than 1 counts as 1). If a thread cannot start, the ones already started
    // are stopped and joined before the error propagates.
    explicit ThreadPool(int worker_count);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Calls job(i) once for every i in 0..count-1 on the workers and returns when all have
    // returned. The first exception a job throws is rethrown here after every task has ended.
    void run(int count, const std::function<void(int)>& job);

    int worker_count() const { return static_cast<int>(workers.size()); }

private:
    void worker_loop();

    std::vector<std::thread> workers;
    std::deque<std::function<void()>> tasks;
    std::mutex mutex;
    std::condition_variable work_available;
    std::condition_variable work_done;
    int active = 0;
    bool stop = false;
};

}  // namespace Corvid
