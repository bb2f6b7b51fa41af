#pragma once

#include <csignal>

namespace vdm
{

// The flag value of a hangup: SIGHUP on POSIX; on Windows, which has no such
// signal, the closed console window, logoff or shutdown.
#ifdef SIGHUP
inline constexpr int HangupSignal = SIGHUP;
#else
inline constexpr int HangupSignal = 1;
#endif

// While one lives, the first SIGINT, SIGTERM or SIGHUP (on Windows Ctrl-C,
// Ctrl-Break or the console window closing) only raises Flag(), so that the
// cycles can end in order; a second one ends the program at once. The
// handlers in place before come back when it goes.
class CStopSignals
{
public:
    CStopSignals();
    ~CStopSignals();
    CStopSignals(const CStopSignals&) = delete;
    CStopSignals& operator=(const CStopSignals&) = delete;

    // The signal received, 0 while none.
    static const volatile std::sig_atomic_t& Flag();
    // The exit status of a run stopped by this signal: 130 for SIGINT, 129
    // for a hangup, 143 for SIGTERM and Ctrl-Break (the request that stops a
    // console program from outside on Windows).
    static int ExitStatus(int signal);

    // Windows: what the console control handler does with event (a CTRL_*
    // value) before it waits for the program's end; false for the events it
    // leaves to the runtime's signals (Ctrl-C, Ctrl-Break).
    static bool TakeConsoleEvent(unsigned long event);
};

// A write to a closed pipe (a reader that went away) fails with EPIPE instead
// of killing the program, so that the run can keep what it has made.
void IgnoreBrokenPipe();

} // namespace vdm
