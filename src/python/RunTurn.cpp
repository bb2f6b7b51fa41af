#include "python/RunTurn.h"

namespace vdm::module
{

std::mutex RunTurn;

volatile std::sig_atomic_t Interrupted = 0;

extern "C" void OnInterrupt(int)
{
    Interrupted = 1;
#ifdef _WIN32
    std::signal(SIGINT, OnInterrupt); // the Windows runtime resets a handler before calling it
#endif
}

} // namespace vdm::module
