#include "app/StopSignals.h"

#include <cstdlib>
#include <iterator>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace vdm
{

namespace
{
volatile std::sig_atomic_t Received = 0;

using CHandler = void (*)(int);

constexpr int StopSignalNumbers[] = {
    SIGINT,
    SIGTERM,
#ifdef SIGBREAK
    SIGBREAK,
#endif
#ifdef SIGHUP
    SIGHUP,
#endif
};
CHandler Previous[std::size(StopSignalNumbers)] = {};

extern "C" void OnStopSignal(int signal)
{
    if (Received != 0)
    {
        std::_Exit(CStopSignals::ExitStatus(signal));
    }
    Received = signal;
    // The Windows runtime (like System V) resets a handler to the default
    // before calling it; the second signal must still find this one.
    std::signal(signal, OnStopSignal);
}

#ifdef _WIN32
// Runs on a thread of its own. Windows ends the process when this returns,
// or a few seconds after the event at the latest: it waits, so that the main
// thread can end the cycle, write the report and exit with its status.
BOOL WINAPI OnConsoleEvent(DWORD event)
{
    if (!CStopSignals::TakeConsoleEvent(event))
    {
        return FALSE;
    }
    Sleep(INFINITE);
    return TRUE;
}
#endif
} // namespace

CStopSignals::CStopSignals()
{
    Received = 0;
    for (std::size_t i = 0; i < std::size(StopSignalNumbers); ++i)
    {
        Previous[i] = std::signal(StopSignalNumbers[i], OnStopSignal);
    }
#ifdef _WIN32
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#endif
}

CStopSignals::~CStopSignals()
{
#ifdef _WIN32
    SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
#endif
    for (std::size_t i = 0; i < std::size(StopSignalNumbers); ++i)
    {
        if (Previous[i] != SIG_ERR)
        {
            std::signal(StopSignalNumbers[i], Previous[i]);
        }
    }
}

const volatile std::sig_atomic_t& CStopSignals::Flag()
{
    return Received;
}

int CStopSignals::ExitStatus(int signal)
{
    if (signal == SIGINT)
    {
        return 130;
    }
    return signal == HangupSignal ? 129 : 143;
}

bool CStopSignals::TakeConsoleEvent(unsigned long event)
{
#ifdef _WIN32
    if (event != CTRL_CLOSE_EVENT && event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT)
    {
        return false;
    }
    if (Received == 0)
    {
        Received = HangupSignal;
    }
    return true;
#else
    (void)event;
    return false;
#endif
}

void IgnoreBrokenPipe()
{
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

} // namespace vdm
