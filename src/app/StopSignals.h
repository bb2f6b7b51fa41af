#pragma once

#include <csignal>

namespace vdm
{

// While one lives, the first SIGINT or SIGTERM (Ctrl-C or Ctrl-Break on
// Windows) only raises Flag(), so that the cycles can end in order; a second
// one ends the program at once. The handlers in place before come back when
// it goes.
class CStopSignals
{
public:
    CStopSignals();
    ~CStopSignals();
    CStopSignals(const CStopSignals&) = delete;
    CStopSignals& operator=(const CStopSignals&) = delete;

    // The signal received, 0 while none.
    static const volatile std::sig_atomic_t& Flag();
    // The exit status of a run stopped by this signal: 130 for SIGINT, 143
    // for SIGTERM and Ctrl-Break (the request that stops a console program
    // from outside on Windows).
    static int ExitStatus(int signal);
};

} // namespace vdm
