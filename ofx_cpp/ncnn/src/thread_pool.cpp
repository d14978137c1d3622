#include "thread_pool.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <condition_variable>
#include <mutex>
#endif

#include "cpu.h"

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
#include <immintrin.h>
#define NCNN_CPU_PAUSE() _mm_pause()
#else
#define NCNN_CPU_PAUSE() ((void)0)
#endif

namespace ncnn {

namespace {

// Windows' own slim locks and condition variables: the pthread emulation of the MinGW runtime
// waits through kernel semaphores, which is slow, and slower still under Wine.
#if defined(_WIN32)
class Lock {
public:
    void lock() { AcquireSRWLockExclusive(&lock_); }
    void unlock() { ReleaseSRWLockExclusive(&lock_); }
    SRWLOCK lock_ = SRWLOCK_INIT;
};
class CondVar {
public:
    void wait(Lock& l) { SleepConditionVariableSRW(&cv_, &l.lock_, INFINITE, 0); }
    void notify_one() { WakeConditionVariable(&cv_); }
    void notify_all() { WakeAllConditionVariable(&cv_); }
    CONDITION_VARIABLE cv_ = CONDITION_VARIABLE_INIT;
};
#else
class Lock {
public:
    void lock() { m_.lock(); }
    void unlock() { m_.unlock(); }
    std::mutex m_;
};
class CondVar {
public:
    void wait(Lock& l)
    {
        std::unique_lock<std::mutex> ul(l.m_, std::adopt_lock);
        cv_.wait(ul);
        ul.release();
    }
    void notify_one() { cv_.notify_one(); }
    void notify_all() { cv_.notify_all(); }
    std::condition_variable cv_;
};
#endif

class Guard {
public:
    explicit Guard(Lock& l) : l_(l) { l_.lock(); }
    ~Guard() { l_.unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    Lock& l_;
};

// One parallel_for call. Workers that arrive late hold it alive through the shared pointer but
// find no task left, so they never touch fn after the caller has returned.
struct Job {
    const std::function<void(int)>* fn = nullptr;
    int count = 0;
    int helpers_left = 0;  // guarded by the pool's lock
    std::atomic<int> next{0};
    std::atomic<int> done{0};
    std::atomic<bool> failed{false};
    std::atomic<bool> caller_sleeping{false};
};

void run_tasks(Job& job)
{
    for (;;) {
        const int i = job.next.fetch_add(1);
        if (i >= job.count)
            return;
        // A task that throws (out of memory) must not end a worker thread, and with it the process.
        try {
            (*job.fn)(i);
        } catch (...) {
            job.failed.store(true);
        }
        job.done.fetch_add(1);
    }
}

class ThreadPool {
public:
    ThreadPool()
    {
        const int n = get_cpu_count() - 1;
        try {
            for (int i = 0; i < n && i < 63; i++)
                workers_.emplace_back([this] { worker_loop(); });
        } catch (...) {
            // fewer workers than processors: the jobs still run, on fewer threads
        }
        helper_limit_ = worker_count();
    }

    ~ThreadPool()
    {
        {
            Guard g(lock_);
            stopping_ = true;
            generation_.fetch_add(1);
        }
        wake_.notify_all();
        for (std::thread& t : workers_)
            t.join();
    }

    int worker_count() const { return static_cast<int>(workers_.size()); }

    // False when a task failed.
    bool run(int count, int helpers_wanted, const std::function<void(int)>& fn)
    {
        auto job = std::make_shared<Job>();
        job->fn = &fn;
        job->count = count;
        job->helpers_left = helpers_wanted;
        int to_wake = 0;
        {
            Guard g(lock_);
            job_ = job;
            generation_.fetch_add(1);
            to_wake = sleepers_ < helpers_wanted ? sleepers_ : helpers_wanted;
        }
        // Workers still watching for work see the new job by themselves; wake only as many
        // sleeping ones as the job can use.
        for (int i = 0; i < to_wake; i++)
            wake_.notify_one();
        const auto started = std::chrono::steady_clock::now();
        run_tasks(*job);
        // The caller's own share is done; the helpers' last tasks usually end within
        // microseconds, so watch for them briefly before sleeping.
        const auto own_share_done = std::chrono::steady_clock::now();
        const auto watch_until = own_share_done + std::chrono::microseconds(kWatchMicroseconds);
        for (int i = 0; job->done.load() < count; i++) {
            NCNN_CPU_PAUSE();
            if ((i & 63) == 63) {
                if (std::chrono::steady_clock::now() > watch_until)
                    break;
                std::this_thread::yield();
            }
        }
        Guard g(lock_);
        job->helpers_left = 0;
        if (job_ == job)
            job_.reset();
        if (job->done.load() < count) {
            job->caller_sleeping.store(true);
            while (job->done.load() < count)
                finished_.wait(lock_);
        }
        adapt_helper_limit(own_share_done - started, std::chrono::steady_clock::now() - own_share_done);
        return !job->failed.load();
    }

    // Between the layers of one pass jobs follow each other within microseconds, so a worker
    // first watches for the next one for a short while; after that it sleeps until woken.
    void worker_loop()
    {
        unsigned seen = generation_.load();
        for (;;) {
            const auto watch_until = std::chrono::steady_clock::now() + std::chrono::microseconds(kWatchMicroseconds);
            for (int i = 0; generation_.load() == seen; i++) {
                NCNN_CPU_PAUSE();
                if ((i & 63) == 63) {
                    if (std::chrono::steady_clock::now() > watch_until)
                        break;
                    std::this_thread::yield();
                }
            }
            std::shared_ptr<Job> job;
            {
                Guard g(lock_);
                while (!stopping_ && generation_.load() == seen) {
                    sleepers_++;
                    wake_.wait(lock_);
                    sleepers_--;
                }
                if (stopping_)
                    return;
                seen = generation_.load();
                if (!job_ || job_->helpers_left <= 0)
                    continue;
                job = job_;
                job->helpers_left--;
            }
            run_tasks(*job);
            // Only a caller that went to sleep needs a wake-up; it re-checks under the lock.
            if (job->done.load() >= job->count && job->caller_sleeping.load()) {
                Guard g(lock_);
                finished_.notify_all();
            }
        }
    }

    static constexpr int kWatchMicroseconds = 200;

public:
    // When other programs keep every processor busy, a helper can lose its processor in the
    // middle of a task and the whole job waits for it to be scheduled again. Waiting for the
    // last tasks longer than the caller worked on its own share shows this; the pool then uses
    // fewer helpers (down to none), and slowly more again while jobs finish together. Used only by the one thread that runs a job at a
    // time (see pool_busy).
    int helper_limit() const { return helper_limit_; }

    void note_serial_job() { count_calm_job(); }

private:
    void adapt_helper_limit(std::chrono::steady_clock::duration own_share, std::chrono::steady_clock::duration straggle)
    {
        if (straggle > std::chrono::microseconds(300) && straggle > own_share) {
            helper_limit_ /= 2;
            calm_jobs_ = 0;
        } else {
            count_calm_job();
        }
    }

    void count_calm_job()
    {
        if (++calm_jobs_ >= kCalmJobsPerHelper) {
            calm_jobs_ = 0;
            if (helper_limit_ < worker_count())
                helper_limit_++;
        }
    }

    static constexpr int kCalmJobsPerHelper = 256;

    std::vector<std::thread> workers_;
    Lock lock_;
    CondVar wake_;
    CondVar finished_;
    std::shared_ptr<Job> job_;
    std::atomic<unsigned> generation_{0};
    int sleepers_ = 0;
    // Used only by the one thread that runs a job at a time (see pool_busy).
    int helper_limit_ = 0;
    int calm_jobs_ = 0;
    bool stopping_ = false;
};

ThreadPool& pool()
{
    static ThreadPool instance;
    return instance;
}

std::atomic<bool> pool_busy{false};

}  // namespace

void parallel_for(int count, int num_threads, const std::function<void(int)>& fn)
{
    if (count <= 0)
        return;
    bool expected = false;
    if (num_threads <= 1 || count == 1 || !pool_busy.compare_exchange_strong(expected, true)) {
        for (int i = 0; i < count; i++)
            fn(i);
        return;
    }
    // The busy flag is cleared however this returns.
    struct BusyRelease {
        ~BusyRelease() { pool_busy.store(false); }
    } release;
    ThreadPool& p = pool();
    int helpers = num_threads - 1;
    if (helpers > p.worker_count())
        helpers = p.worker_count();
    if (helpers > count - 1)
        helpers = count - 1;
    const bool limited = helpers > p.helper_limit();
    if (limited)
        helpers = p.helper_limit();
    if (helpers <= 0) {
        for (int i = 0; i < count; i++)
            fn(i);
        if (limited)
            p.note_serial_job();
    } else if (!p.run(count, helpers, fn)) {
        throw std::bad_alloc();
    }
}

}  // namespace ncnn
