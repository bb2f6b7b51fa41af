#pragma once

// Runs in one process: their turns at the engine's shared count, and Ctrl-C
// caught while a cycle runs; nothing here is Python's.

#include "model/Lattice.h"

#include <csignal>
#ifndef _WIN32
#include <signal.h>
#endif
#include <cstdint>
#include <mutex>
#include <streambuf>

namespace vdm::module
{

// The console text of a run (summary, progress lines) has no reader here.
class CNullBuffer : public std::streambuf
{
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// The bleaching events of the whole run are one count of the program
// (BleachedCount); runs in one process take turns cycle by cycle, each with
// its own count in place while it runs.
extern std::mutex RunTurn;

// A run's turn: the lock, and the run's own count of bleaching events in
// place of the process's while it lasts.
class CTurn
{
public:
    explicit CTurn(std::uint32_t& bleached)
        : Lock(RunTurn), Bleached(bleached), Others(BleachedCount)
    {
        BleachedCount = Bleached;
    }
    ~CTurn()
    {
        Bleached = BleachedCount;
        BleachedCount = Others;
    }
    CTurn(const CTurn&) = delete;
    CTurn& operator=(const CTurn&) = delete;

private:
    const std::lock_guard<std::mutex> Lock;
    std::uint32_t& Bleached;
    const std::uint32_t Others;
};

// Ctrl-C while a cycle runs: the step loops stop at the next block, and the
// caller raises KeyboardInterrupt. Python's own handler comes back after the
// cycle, exactly as it was (POSIX: with its flags, so that a blocking call
// after the run is still interrupted); a second Ctrl-C meanwhile changes
// nothing.
extern volatile std::sig_atomic_t Interrupted;
extern "C" void OnInterrupt(int);

class CInterruptCatch
{
public:
    explicit CInterruptCatch(bool catchIt) : Caught(catchIt)
    {
        Interrupted = 0;
        if (!Caught)
        {
            return;
        }
#ifdef _WIN32
        Previous = std::signal(SIGINT, OnInterrupt);
#else
        struct sigaction action = {};
        action.sa_handler = OnInterrupt;
        sigemptyset(&action.sa_mask);
        Caught = sigaction(SIGINT, &action, &Previous) == 0;
#endif
    }
    ~CInterruptCatch()
    {
        if (!Caught)
        {
            return;
        }
#ifdef _WIN32
        std::signal(SIGINT, Previous);
#else
        sigaction(SIGINT, &Previous, nullptr);
#endif
    }
    CInterruptCatch(const CInterruptCatch&) = delete;
    CInterruptCatch& operator=(const CInterruptCatch&) = delete;

private:
    bool Caught;
#ifdef _WIN32
    void (*Previous)(int) = SIG_DFL;
#else
    struct sigaction Previous = {};
#endif
};

} // namespace vdm::module
