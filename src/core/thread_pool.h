// A fixed pool of worker threads that runs the indexed jobs of one render at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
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
    // How often run() calls its poll while it waits.
    static constexpr std::chrono::milliseconds POLL_INTERVAL{50};

    // Starts worker_count workers, at least one; it sets no upper bound (context_init keeps a
    // Context's pool within MAX_THREADS). If a thread cannot start, the ones already started
    // are stopped and joined, then a std::system_error names the thread that failed and the
    // limits that refuse threads.
    explicit ThreadPool(int worker_count);
    // Stops and joins the workers. Never to be run in a process forked from the one that
    // started them: there the workers do not exist and the locks may be held by them, so the
    // owner leaks the pool instead (see started_here).
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Calls job(i) once for every i in 0..count-1 on the workers and returns when all have
    // returned. The first exception a job throws is rethrown here after every task has ended.
    // While it waits, the calling thread calls poll (if given) every POLL_INTERVAL; an
    // exception from poll stops the handing out of indices and is rethrown, in preference to
    // a job's, once the running jobs have returned. Throws std::runtime_error at once in a
    // forked process.
    void run(int count, const std::function<void(int)>& job,
             const std::function<void()>& poll = {});

    int worker_count() const { return static_cast<int>(workers.size()); }
    // False in a process forked from the one that started the workers.
    bool started_here() const;

private:
    void worker_loop();

    std::vector<std::thread> workers;
    std::deque<std::function<void()>> tasks;
    std::mutex mutex;
    std::condition_variable work_available;
    std::condition_variable work_done;
    int active = 0;
    bool stop = false;
    pid_t process = 0;  // the process the workers run in
};

}  // namespace Corvid
