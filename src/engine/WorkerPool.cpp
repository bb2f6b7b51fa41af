#include "engine/WorkerPool.h"

namespace vdm
{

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

void CWorkerPool::StartJob(CJob job, void* context)
{
    {
        const std::lock_guard<std::mutex> lock(Mutex);
        Job = job;
        Context = context;
        ++Generation;
    }
    if (Count > 1)
    {
        Started.notify_all();
    }
}

void CWorkerPool::Wait()
{
    std::exception_ptr failure;
    try
    {
        Job(Context, 0);
    }
    catch (...)
    {
        // The workers inside the job still use the body: it ends first.
        failure = std::current_exception();
    }
    if (Count == 1)
    {
        Job = nullptr;
        Context = nullptr;
    }
    else
    {
        // The caller's part is over (every item taken, or it threw); the
        // workers inside the job finish theirs. A worker that wakes later
        // finds no job open.
        std::unique_lock<std::mutex> lock(Mutex);
        Finished.wait(lock, [this] { return Active == 0; });
        Job = nullptr;
        Context = nullptr;
        if (!failure)
        {
            failure = Failure;
        }
        Failure = nullptr;
    }
    if (failure)
    {
        std::rethrow_exception(failure);
    }
}

void CWorkerPool::Work(unsigned thread)
{
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(Mutex);
    for (;;)
    {
        Started.wait(lock, [&] { return Stopping || Generation != seen; });
        if (Stopping)
        {
            return;
        }
        seen = Generation;
        if (Job == nullptr)
        {
            continue; // that job is over already
        }
        const CJob job = Job;
        void* const context = Context;
        ++Active;
        lock.unlock();
        std::exception_ptr failure;
        try
        {
            job(context, thread);
        }
        catch (...)
        {
            // Thrown on by Wait: out of a worker's thread it would end the program.
            failure = std::current_exception();
        }
        lock.lock();
        if (failure && !Failure)
        {
            Failure = failure;
        }
        if (--Active == 0)
        {
            Finished.notify_one();
        }
    }
}

} // namespace vdm
