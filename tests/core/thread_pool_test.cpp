// Worker pool: every index once, ordering on one worker, waiting, exceptions and shutdown.
#include "core/thread_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fixtures.h"

using Corvid::ThreadPool;
using kiln_test::process_thread_count;

namespace {

// Records which threads called the job, and how often each index came.
struct CallLog {
    explicit CallLog(int count) : calls(static_cast<size_t>(count)) {}

    void record(int i) {
        calls[static_cast<size_t>(i)].fetch_add(1);
        std::lock_guard<std::mutex> lock(mutex);
        threads.insert(std::this_thread::get_id());
    }

    std::vector<std::atomic<int>> calls;
    std::mutex mutex;
    std::set<std::thread::id> threads;
};

bool thread_alive(pid_t tid) {
    return std::filesystem::exists("/proc/self/task/" + std::to_string(tid));
}

// A joined thread may linger in the kernel's list for a moment after its last instruction.
bool thread_ends(pid_t tid) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (!thread_alive(tid)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace

TEST(ThreadPoolRun, NonPositiveCountNeverCallsTheJob) {
    ThreadPool pool(4);
    for (int count : {0, -5, INT_MIN}) {
        SCOPED_TRACE(count);
        std::atomic<int> calls{0};
        pool.run(count, [&](int) { calls.fetch_add(1); });
        EXPECT_EQ(calls.load(), 0);
    }
}

TEST(ThreadPoolRun, CallsEveryIndexExactlyOnceOnTheWorkers) {
    struct Case {
        int workers;
        int count;
    };
    const Case cases[] = {{8, 3}, {1, 1}, {3, 7}, {16, 1000}, {4, 1000}, {256, 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE("workers " + std::to_string(c.workers) + ", count " + std::to_string(c.count));
        ThreadPool pool(c.workers);
        CallLog log(c.count);
        pool.run(c.count, [&](int i) { log.record(i); });
        for (int i = 0; i < c.count; ++i) {
            ASSERT_EQ(log.calls[static_cast<size_t>(i)].load(), 1) << "index " << i;
        }
        // Only workers run jobs, and no more of them than there are indices.
        EXPECT_EQ(log.threads.count(std::this_thread::get_id()), 0u);
        EXPECT_LE(log.threads.size(), static_cast<size_t>(std::min(c.workers, c.count)));
    }
}

TEST(ThreadPoolRun, OneWorkerTakesTheIndicesInIncreasingOrder) {
    ThreadPool pool(1);
    std::vector<int> order;
    std::set<std::thread::id> threads;
    pool.run(100, [&](int i) {
        order.push_back(i);
        threads.insert(std::this_thread::get_id());
    });
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(order[static_cast<size_t>(i)], i);
    }
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(ThreadPoolRun, AWorkerCountBelowOneStillRunsEveryIndex) {
    for (int workers : {0, -3}) {
        SCOPED_TRACE(workers);
        ThreadPool pool(workers);
        EXPECT_EQ(pool.worker_count(), 1);
        std::atomic<int> calls{0};
        pool.run(10, [&](int) { calls.fetch_add(1); });
        EXPECT_EQ(calls.load(), 10);
    }
}

TEST(ThreadPoolRun, ReturnsOnlyAfterTheLastJobHasReturned) {
    ThreadPool pool(12);
    constexpr int COUNT = 1000;
    std::vector<std::atomic<bool>> done(COUNT);
    std::atomic<int> finished{0};
    pool.run(COUNT, [&](int i) {
        // Late indices sleep longest, so the last jobs are still running when the early
        // workers run out of indices.
        std::this_thread::sleep_for(std::chrono::microseconds(i % 7 == 0 ? 200 + i : 10));
        done[static_cast<size_t>(i)].store(true);
        finished.fetch_add(1);
    });
    EXPECT_EQ(finished.load(), COUNT);
    for (int i = 0; i < COUNT; ++i) {
        ASSERT_TRUE(done[static_cast<size_t>(i)].load()) << "index " << i;
    }
}

TEST(ThreadPoolRun, RepeatedRunsEachCoverTheirOwnIndices) {
    ThreadPool pool(6);
    for (int round = 0; round < 50; ++round) {
        int count = 1 + (round * 37) % 200;
        SCOPED_TRACE(count);
        CallLog log(count);
        pool.run(count, [&](int i) { log.record(i); });
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(log.calls[static_cast<size_t>(i)].load(), 1) << "index " << i;
        }
    }
}

TEST(ThreadPoolRun, ThrowingJobIsRethrownOnTheCallerAfterTheOtherJobsEnd) {
    struct Case {
        int workers;
        int count;
        int throw_at;
    };
    const Case cases[] = {{1, 1, 0}, {8, 1000, 500}, {8, 1000, 0}, {8, 1000, 999}, {3, 2, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE("workers " + std::to_string(c.workers) + ", count " + std::to_string(c.count) +
                     ", throw at " + std::to_string(c.throw_at));
        ThreadPool pool(c.workers);
        std::atomic<int> in_flight{0};
        std::atomic<int> started{0};
        std::atomic<int> ended{0};
        auto job = [&](int i) {
            in_flight.fetch_add(1);
            started.fetch_add(1);
            if (i == c.throw_at) {
                in_flight.fetch_sub(1);
                throw std::invalid_argument("row " + std::to_string(i));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            ended.fetch_add(1);
            in_flight.fetch_sub(1);
        };
        try {
            pool.run(c.count, job);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()), "row " + std::to_string(c.throw_at));
        }
        // Every job that started has returned before the error reached this thread.
        EXPECT_EQ(in_flight.load(), 0);
        EXPECT_EQ(ended.load(), started.load() - 1);

        // The pool stays usable: a clean run afterwards still covers every index once.
        CallLog log(c.count);
        pool.run(c.count, [&](int i) { log.record(i); });
        for (int i = 0; i < c.count; ++i) {
            ASSERT_EQ(log.calls[static_cast<size_t>(i)].load(), 1) << "index " << i;
        }
    }
}

TEST(ThreadPoolRun, AfterAThrowTheRemainingIndicesAreLeftUnclaimed) {
    ThreadPool pool(1);
    std::vector<int> seen;
    EXPECT_THROW(pool.run(100,
                          [&](int i) {
                              seen.push_back(i);
                              if (i == 3) {
                                  throw 42;
                              }
                          }),
                 int);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
}

TEST(ThreadPoolRun, AThrowNearTheTopOfTheIndexRangeHandsOutNoOtherIndex) {
    // After a failure each of the other tasks still makes one claim; with the counter already
    // at count, those claims must not wrap around into negative indices.
    ThreadPool pool(8);
    std::atomic<bool> bad_index{false};
    EXPECT_THROW(pool.run(INT_MAX,
                          [&](int i) {
                              if (i < 0) {
                                  bad_index.store(true);
                                  throw std::logic_error("negative index");
                              }
                              if (i == 0) {
                                  throw std::runtime_error("stop");
                              }
                          }),
                 std::exception);
    EXPECT_FALSE(bad_index.load());
}

TEST(ThreadPoolRun, OverlappingCallersEachGetTheirOwnIndicesAndErrors) {
    ThreadPool pool(4);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        CallLog clean(500);
        std::atomic<int> failing_calls{0};
        bool clean_threw = true;
        bool failing_threw = false;
        std::thread a([&] {
            pool.run(500, [&](int i) { clean.record(i); });
            clean_threw = false;
        });
        std::thread b([&] {
            try {
                pool.run(500, [&](int i) {
                    failing_calls.fetch_add(1);
                    if (i == 100) {
                        throw std::runtime_error("b");
                    }
                });
            } catch (const std::runtime_error&) {
                failing_threw = true;
            }
        });
        a.join();
        b.join();
        EXPECT_FALSE(clean_threw);
        EXPECT_TRUE(failing_threw);
        EXPECT_LE(failing_calls.load(), 500);
        for (int i = 0; i < 500; ++i) {
            ASSERT_EQ(clean.calls[static_cast<size_t>(i)].load(), 1) << "index " << i;
        }
    }
}

TEST(ThreadPoolRun, APollThatThrowsStopsTheRowsAndIsRethrownOnceTheRunningOnesReturn) {
    ThreadPool pool(3);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> in_flight{0};
    std::vector<std::atomic<int>> calls(3000);
    int polls = 0;
    bool polled_on_caller = true;
    auto job = [&](int i) {
        in_flight.fetch_add(1);
        calls[static_cast<size_t>(i)].fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        in_flight.fetch_sub(1);
    };
    auto poll = [&] {
        polled_on_caller = polled_on_caller && std::this_thread::get_id() == caller;
        if (++polls == 3) {
            throw std::runtime_error("interrupted");
        }
    };
    // 3000 jobs of 2 ms on 3 workers take about 2 s; the third poll comes after about 0.15 s.
    try {
        pool.run(3000, job, poll);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "interrupted");
    }
    EXPECT_EQ(polls, 3);
    EXPECT_TRUE(polled_on_caller);
    EXPECT_EQ(in_flight.load(), 0);
    int called = 0;
    for (const auto& c : calls) {
        EXPECT_LE(c.load(), 1);
        called += c.load();
    }
    EXPECT_GT(called, 0);
    EXPECT_LT(called, 3000) << "the run went on after the poll threw";

    // The pool still works.
    CallLog log(50);
    pool.run(50, [&](int i) { log.record(i); });
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(log.calls[static_cast<size_t>(i)].load(), 1) << "index " << i;
    }
}

TEST(ThreadPoolLifetime, DestroyingAnIdlePoolEndsEveryWorker) {
    for (int workers : {1, 16, 256}) {
        SCOPED_TRACE(workers);
        std::vector<pid_t> tids(static_cast<size_t>(workers));
        {
            ThreadPool pool(workers);
            EXPECT_EQ(pool.worker_count(), workers);
            // Each job holds its worker until all have arrived, so every worker takes one.
            std::atomic<int> arrived{0};
            pool.run(workers, [&](int i) {
                tids[static_cast<size_t>(i)] = gettid();
                arrived.fetch_add(1);
                while (arrived.load() < workers) {
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
            });
            for (pid_t tid : tids) {
                ASSERT_TRUE(thread_alive(tid)) << tid;
            }
        }
        for (pid_t tid : tids) {
            EXPECT_TRUE(thread_ends(tid)) << tid;
        }
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(ThreadPoolLifetimeDeathTest, AThreadThatCannotStartStopsTheStartedOnes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Room for a few thread stacks only: creating 256 workers fails part way. Had the
    // constructor left the started workers joinable, their destruction would abort.
    auto child = [] {
        const int before = process_thread_count();
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max =
            static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (48u << 20);
        if (setrlimit(RLIMIT_AS, &limit) != 0) {
            _exit(3);
        }
        try {
            ThreadPool pool(256);
        } catch (const std::system_error& error) {
            // The message says which thread failed and what limits refuse threads.
            if (std::string(error.what()).find(" of 256 (the limit on threads") ==
                std::string::npos) {
                _exit(4);
            }
            _exit(process_thread_count() == before ? 0 : 2);
        }
        _exit(1);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}
#endif

TEST(ThreadPoolForkDeathTest, RunInAForkedChildThrowsInsteadOfWaitingForever) {
    // The fast style forks this very process, workers and all: the child has none of them.
    GTEST_FLAG_SET(death_test_style, "fast");
    ThreadPool pool(4);
    std::atomic<int> calls{0};
    pool.run(8, [&](int) { calls.fetch_add(1); });
    ASSERT_EQ(calls.load(), 8);
    ASSERT_TRUE(pool.started_here());
    auto child = [&] {
        alarm(20);  // a hang ends the child by a signal, which fails the test
        if (pool.started_here()) {
            _exit(2);
        }
        try {
            pool.run(8, [&](int) { calls.fetch_add(1); });
        } catch (const std::runtime_error&) {
            // The pool is not destroyed here: its workers cannot be joined in this process.
            _exit(calls.load() == 8 ? 0 : 3);
        }
        _exit(1);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
    // The parent's pool is untouched.
    pool.run(8, [&](int) { calls.fetch_add(1); });
    EXPECT_EQ(calls.load(), 16);
}
