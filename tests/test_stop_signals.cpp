#include "app/StopSignals.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

using vdm::CStopSignals;

// Windows' closed console window (and logoff, shutdown) is the hangup of the
// run: it stops at the next block and ends with 129; Ctrl-C and Ctrl-Break
// stay with the runtime's signals. No test can close a console under Wine,
// so the handler's decision is checked on its own.
TEST(StopSignals, AClosedConsoleIsAHangup)
{
#ifndef _WIN32
    GTEST_SKIP() << "a Windows console's events";
#else
    for (const DWORD event : {CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT})
    {
        const CStopSignals signals;
        EXPECT_FALSE(CStopSignals::TakeConsoleEvent(CTRL_C_EVENT));
        EXPECT_FALSE(CStopSignals::TakeConsoleEvent(CTRL_BREAK_EVENT));
        EXPECT_EQ(CStopSignals::Flag(), 0);
        EXPECT_TRUE(CStopSignals::TakeConsoleEvent(event));
        EXPECT_EQ(CStopSignals::ExitStatus(CStopSignals::Flag()), 129);
    }
#endif
}
