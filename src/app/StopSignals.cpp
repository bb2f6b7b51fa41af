#include "app/StopSignals.h"

#include <cstdlib>
#include <iterator>

namespace vdm
{

namespace
{
volatile std::sig_atomic_t Received = 0;

using CHandler = void (*)(int);

#ifdef SIGBREAK
constexpr int StopSignalNumbers[] = {SIGINT, SIGTERM, SIGBREAK};
#else
constexpr int StopSignalNumbers[] = {SIGINT, SIGTERM};
#endif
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
} // namespace

CStopSignals::CStopSignals()
{
    Received = 0;
    for (std::size_t i = 0; i < std::size(StopSignalNumbers); ++i)
    {
        Previous[i] = std::signal(StopSignalNumbers[i], OnStopSignal);
    }
}

CStopSignals::~CStopSignals()
{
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
    return signal == SIGINT ? 130 : 143;
}

} // namespace vdm
