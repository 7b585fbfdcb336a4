// Worker threads that claim the indices of one run through a shared atomic counter.
#include "core/thread_pool.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <system_error>

namespace Corvid {

ThreadPool::ThreadPool(int worker_count) : process(getpid()) {
    // A pool without workers would return from run() without running anything.
    const int count = std::max(worker_count, 1);
    try {
        workers.reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            workers.emplace_back([this] { worker_loop(); });
        }
    } catch (...) {
        // A thread that cannot start must not leave the started ones running.
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        work_available.notify_all();
        for (std::thread& worker : workers) {
            worker.join();
        }
        try {
            throw;
        } catch (const std::system_error& error) {
            // The library's text alone ("Resource temporarily unavailable") does not say
            // which resource ran out.
            throw std::system_error(
                error.code(),
                "cannot start worker thread " + std::to_string(workers.size() + 1) + " of " +
                    std::to_string(count) +
                    " (the limit on threads of the process or user, such as ulimit -u or a "
                    "container's pids limit, or the memory for thread stacks is exhausted; "
                    "LUMARIS_KILN_NUM_THREADS sets fewer workers)");
        }
    }
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    work_available.notify_all();
    for (std::thread& worker : workers) {
        worker.join();
    }
}

bool ThreadPool::started_here() const { return getpid() == process; }

void ThreadPool::run(int count, const std::function<void(int)>& job,
                     const std::function<void()>& poll) {
    if (!started_here()) {
        // A forked child has none of the workers: the tasks would wait forever.
        throw std::runtime_error("thread pool used in a forked process; its workers exist only "
                                 "in the process that started them");
    }
    if (count <= 0) {
        return;
    }
    std::atomic<int> next{0};
    std::exception_ptr first_error;
    auto task = [&next, &first_error, &job, count, this] {
        int i = next.fetch_add(1);
        // Failed claims go past count, by at most one per task; near INT_MAX they wrap, and a
        // wrapped value is a failed claim too.
        while (i >= 0 && i < count) {
            try {
                job(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex);
                if (!first_error) {
                    first_error = std::current_exception();
                }
                // The run has failed: leave the remaining indices unclaimed.
                next.store(count);
                return;
            }
            i = next.fetch_add(1);
        }
    };
    int queued = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        int wanted = std::min(static_cast<int>(workers.size()), count);
        try {
            for (; queued < wanted; ++queued) {
                tasks.emplace_back(task);
            }
        } catch (...) {
            // Every task loops until the counter runs out, so one queued task still does all
            // the work; with none queued nothing refers to this call and the error can leave.
            if (queued == 0) {
                throw;
            }
        }
    }
    // One wake-up per queued task: a short run on a large pool would otherwise wake every
    // worker to fight over the mutex for a few tasks. None is lost, since a worker looks at
    // the queue under the mutex before it waits.
    for (int k = 0; k < queued; ++k) {
        work_available.notify_one();
    }
    std::exception_ptr poll_error;
    {
        auto idle = [this] { return active == 0 && tasks.empty(); };
        std::unique_lock<std::mutex> lock(mutex);
        while (!idle()) {
            if (!poll || poll_error) {
                work_done.wait(lock, idle);
                break;
            }
            if (work_done.wait_for(lock, POLL_INTERVAL, idle)) {
                break;
            }
            // Polled without the mutex: poll may block (on the interpreter lock, say) while
            // the workers go on.
            lock.unlock();
            try {
                poll();
            } catch (...) {
                poll_error = std::current_exception();
                // The jobs already running finish; no further index is handed out.
                next.store(count);
            }
            lock.lock();
        }
    }
    if (poll_error) {
        std::rethrow_exception(poll_error);
    }
    if (first_error) {
        std::rethrow_exception(first_error);
    }
}

void ThreadPool::worker_loop() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (tasks.empty()) {
            if (stop) {
                return;
            }
            work_available.wait(lock);
            continue;
        }
        std::function<void()> task = std::move(tasks.front());
        tasks.pop_front();
        ++active;
        lock.unlock();
        task();
        lock.lock();
        --active;
        if (active == 0 && tasks.empty()) {
            work_done.notify_all();
        }
    }
}

}  // namespace Corvid
