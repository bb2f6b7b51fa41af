#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace vdm
{

// The threads of the step engine's parallel phases. A job is a body that
// each thread calls with its index and that takes its work items from a
// shared counter until none are left. The caller works as thread 0; a
// worker joins a job when it gets a core, and a job is over when its items
// are all taken and every worker that joined it has returned: on a busy
// machine, a worker still waiting for a core does not hold the job up (it
// joins the next one, or none). Between jobs a worker sleeps instead of
// spinning on a core that someone else needs.
class CWorkerPool
{
public:
    explicit CWorkerPool(unsigned threads);
    ~CWorkerPool();
    CWorkerPool(const CWorkerPool&) = delete;
    CWorkerPool& operator=(const CWorkerPool&) = delete;

    unsigned Threads() const { return Count; }

    // Runs body(t) on the caller (t = 0) and on the workers that join in
    // time (t = 1 .. Threads() - 1, each at most once); returns when the
    // caller's call and every worker's call have returned. The body must
    // take its work from a shared counter, so that any set of threads does
    // all of it. A call that throws ends only its own part: once every call
    // has returned, the exception (the caller's, else the first worker's)
    // is thrown on to the caller, and the pool takes the next job.
    template <typename Body> void Run(Body& body)
    {
        Start(body);
        Wait();
    }

    // Run in two halves, so that the caller can do other work between them:
    // Start opens the job to the workers and returns at once; Wait calls
    // body(0) on the caller (it takes what the workers have left, if any)
    // and returns when every worker's call has returned. The body must live
    // until Wait returns, and one job at a time is open.
    template <typename Body> void Start(Body& body) { StartJob(&Invoke<Body>, &body); }
    void Wait();

private:
    using CJob = void (*)(void* context, unsigned thread);
    template <typename Body> static void Invoke(void* body, unsigned thread)
    {
        (*static_cast<Body*>(body))(thread);
    }
    void StartJob(CJob job, void* context);
    void Work(unsigned thread);

    unsigned Count;
    std::mutex Mutex;
    std::condition_variable Started;
    std::condition_variable Finished;
    // Under Mutex: the job (null when none is open), its number, the
    // workers inside it, the first exception a worker's call ended with.
    CJob Job = nullptr;
    void* Context = nullptr;
    std::uint64_t Generation = 0;
    unsigned Active = 0;
    std::exception_ptr Failure;
    bool Stopping = false;
    std::vector<std::thread> Workers;
};

} // namespace vdm
