// The step engine's threads: every item of a job runs once whatever threads
// join, each thread calls a job's body at most once, one pool runs job after
// job, and an exception of any thread's call reaches the caller only after
// every call has returned.

#include "engine/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

using vdm::CWorkerPool;

namespace
{

// A job of Items items taken from a shared counter, as the engine's are:
// each item's calls and each thread's calls are counted.
struct CCountingJob
{
    explicit CCountingJob(std::size_t items, unsigned threads)
        : Runs(items), Calls(threads), Item(0)
    {
    }
    void operator()(unsigned thread)
    {
        Calls.at(thread).fetch_add(1);
        for (std::size_t i; (i = Item.fetch_add(1)) < Runs.size();)
        {
            Runs[i].fetch_add(1);
        }
    }
    std::vector<std::atomic<int>> Runs;
    std::vector<std::atomic<int>> Calls;
    std::atomic<std::size_t> Item;
};

} // namespace

TEST(WorkerPool, EveryItemRunsOnceAndEachThreadCallsAtMostOnce)
{
    for (const unsigned threads : {0u, 1u, 2u, 3u, 8u})
    {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        CWorkerPool pool(threads);
        EXPECT_EQ(pool.Threads(), threads == 0 ? 1u : threads);
        // Reused block after block, as by the engine, with no items and with
        // fewer items than threads among them.
        for (const std::size_t items : {1000u, 0u, 1u, 5u, 100000u})
        {
            CCountingJob job(items, pool.Threads());
            pool.Run(job);
            for (std::size_t i = 0; i < items; ++i)
            {
                ASSERT_EQ(job.Runs[i].load(), 1) << "item " << i << " of " << items;
            }
            EXPECT_EQ(job.Calls[0].load(), 1) << "the caller is thread 0";
            for (unsigned t = 1; t < pool.Threads(); ++t)
            {
                EXPECT_LE(job.Calls[t].load(), 1) << "thread " << t;
            }
        }
    }
}

TEST(WorkerPool, StartAndWaitLeaveTheCallerFreeBetween)
{
    CWorkerPool pool(4);
    std::uint64_t between = 0;
    for (int block = 0; block < 50; ++block)
    {
        CCountingJob job(2000, pool.Threads());
        pool.Start(job);
        between += static_cast<std::uint64_t>(block); // the caller's own work meanwhile
        pool.Wait();
        std::size_t total = 0;
        for (const std::atomic<int>& runs : job.Runs)
        {
            total += static_cast<std::size_t>(runs.load());
        }
        ASSERT_EQ(total, 2000u) << "block " << block;
    }
    EXPECT_EQ(between, 49u * 50u / 2u);
}

TEST(WorkerPool, AThrowingCallReachesTheCallerAfterEveryCallReturned)
{
    for (const unsigned threads : {1u, 2u, 8u})
    {
        // Thrown by the caller's call (thread 0) and by whichever thread
        // takes item 3 of 10000.
        for (const bool byCaller : {true, false})
        {
            SCOPED_TRACE(testing::Message()
                         << threads << " threads, " << (byCaller ? "the caller" : "item 3"));
            CWorkerPool pool(threads);
            std::atomic<int> inside{0};
            std::atomic<int> insideAtTheEnd{-1};
            std::atomic<std::size_t> next{0};
            auto body = [&](unsigned thread)
            {
                inside.fetch_add(1);
                if (byCaller && thread == 0)
                {
                    inside.fetch_sub(1);
                    throw std::runtime_error("caller");
                }
                for (std::size_t i; (i = next.fetch_add(1)) < 10000;)
                {
                    if (!byCaller && i == 3)
                    {
                        inside.fetch_sub(1);
                        throw std::runtime_error("item 3");
                    }
                }
                inside.fetch_sub(1);
            };
            try
            {
                pool.Run(body);
                ADD_FAILURE() << "no exception";
            }
            catch (const std::runtime_error& e)
            {
                insideAtTheEnd = inside.load();
                EXPECT_STREQ(e.what(), byCaller ? "caller" : "item 3");
            }
            EXPECT_EQ(insideAtTheEnd.load(), 0) << "a call still ran";
            // The pool takes the next job as if nothing had happened.
            CCountingJob after(1000, pool.Threads());
            pool.Run(after);
            for (const std::atomic<int>& runs : after.Runs)
            {
                ASSERT_EQ(runs.load(), 1);
            }
        }
    }
}
