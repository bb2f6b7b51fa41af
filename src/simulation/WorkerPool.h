#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace vdm
{

// The threads of the step engine's parallel phases. Between jobs a worker
// waits a few yields for the next one and then sleeps, instead of spinning on
// a core that, on a busy machine, another program or this run's own threads
// need; the caller works as thread 0 and sleeps while it waits for the rest.
class CWorkerPool
{
public:
    explicit CWorkerPool(unsigned threads);
    ~CWorkerPool();
    CWorkerPool(const CWorkerPool&) = delete;
    CWorkerPool& operator=(const CWorkerPool&) = delete;

    unsigned Threads() const { return Count; }

    // Calls body(t) once on each thread t = 0 .. Threads() - 1 (0 is the
    // caller's) and returns when all have returned.
    template <typename Body> void Run(Body& body) { RunJob(&Invoke<Body>, &body); }

private:
    using CJob = void (*)(void* context, unsigned thread);
    template <typename Body> static void Invoke(void* body, unsigned thread)
    {
        (*static_cast<Body*>(body))(thread);
    }
    void RunJob(CJob job, void* context);
    void Work(unsigned thread);

    unsigned Count;
    std::mutex Mutex;
    std::condition_variable Started;
    std::condition_variable Finished;
    CJob Job = nullptr;
    void* Context = nullptr;
    std::atomic<std::uint64_t> Generation{0};
    std::atomic<unsigned> Running{0};
    bool Stopping = false;
    std::vector<std::thread> Workers;
};

} // namespace vdm
