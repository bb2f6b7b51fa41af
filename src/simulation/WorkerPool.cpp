#include "simulation/WorkerPool.h"

namespace vdm
{

namespace
{

// Yields before a waiting thread sleeps: enough to catch the next job of a
// run whose in-order phase is short, too few to hold a core for long.
constexpr int WaitingYields = 64;

} // namespace

CWorkerPool::CWorkerPool(unsigned threads) : Count(threads < 1 ? 1 : threads)
{
    Workers.reserve(Count - 1);
    for (unsigned t = 1; t < Count; ++t)
    {
        Workers.emplace_back([this, t] { Work(t); });
    }
}

CWorkerPool::~CWorkerPool()
{
    {
        const std::lock_guard<std::mutex> lock(Mutex);
        Stopping = true;
    }
    Started.notify_all();
    for (std::thread& worker : Workers)
    {
        worker.join();
    }
}

void CWorkerPool::RunJob(CJob job, void* context)
{
    if (Count > 1)
    {
        const std::lock_guard<std::mutex> lock(Mutex);
        Job = job;
        Context = context;
        Running.store(Count - 1, std::memory_order_relaxed);
        Generation.fetch_add(1, std::memory_order_release);
    }
    Started.notify_all();
    job(context, 0);
    if (Count == 1)
    {
        return;
    }
    for (int i = 0; i < WaitingYields; ++i)
    {
        if (Running.load(std::memory_order_acquire) == 0)
        {
            return;
        }
        std::this_thread::yield();
    }
    std::unique_lock<std::mutex> lock(Mutex);
    Finished.wait(lock, [this] { return Running.load(std::memory_order_acquire) == 0; });
}

void CWorkerPool::Work(unsigned thread)
{
    std::uint64_t seen = 0;
    for (;;)
    {
        for (int i = 0; i < WaitingYields && Generation.load(std::memory_order_acquire) == seen;
             ++i)
        {
            std::this_thread::yield();
        }
        CJob job = nullptr;
        void* context = nullptr;
        {
            std::unique_lock<std::mutex> lock(Mutex);
            Started.wait(
                lock,
                [&] { return Stopping || Generation.load(std::memory_order_relaxed) != seen; });
            if (Stopping)
            {
                return;
            }
            seen = Generation.load(std::memory_order_relaxed);
            job = Job;
            context = Context;
        }
        job(context, thread);
        if (Running.fetch_sub(1, std::memory_order_acq_rel) == 1)
        {
            const std::lock_guard<std::mutex> lock(Mutex);
            Finished.notify_one();
        }
    }
}

} // namespace vdm
