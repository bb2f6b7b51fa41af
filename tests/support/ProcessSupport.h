#pragma once

// A small process runner for the tests that drive the real program: start it
// with arguments, environment and a work folder, feed its standard input from
// a string, capture standard output and error, interrupt it, wait for it.
// One interface, a POSIX and a Windows implementation.

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vdm::test
{

struct CProcessOptions
{
    std::vector<std::string> Args; // after the program's name, UTF-8
    std::filesystem::path WorkDir; // the program's current folder; empty: the caller's
    std::vector<std::pair<std::string, std::string>> Env; // set on top of the caller's
    std::string Input;                                    // standard input, at most MaxInputBytes
    // Standard input stays open after Input until CloseInput() or Wait(), so
    // the program can be caught waiting at a prompt.
    bool KeepInputOpen = false;
    // POSIX only: the address-space limit in bytes (0 = none); the folder is
    // removed after the program has entered it. Windows has neither.
    std::uint64_t AddressLimit = 0;
    bool RemoveWorkDir = false;
    // Standard output is a pipe whose reader has gone before the start (as
    // `| head -1` leaves it): every write to it fails. Out stays empty.
    bool OutputClosed = false;
};

struct CProcessResult
{
    // The exit status; on POSIX 128 + the signal when killed by one, on
    // Windows the exit code; -1 when the program could not be started.
    int Status = -1;
    std::string Out; // bytes as written, text-mode line ends included
    std::string Err;
};

enum class EInterrupt
{
    Interrupt, // SIGINT; Ctrl-Break on Windows (Ctrl-C cannot be sent to one process group)
    Terminate, // SIGTERM; Ctrl-Break on Windows, which has no polite termination request
    Hangup,    // SIGHUP; cannot be sent on Windows (a console window closing)
};

class CProcess
{
public:
    // Input is written into the pipe before the start, so it must fit the pipe.
    static constexpr std::size_t MaxInputBytes = 16384;

    // Starts program; a start that fails shows as Status -1 from Wait().
    CProcess(const std::filesystem::path& program, const CProcessOptions& options = {});
    ~CProcess(); // kills the program if it still runs
    CProcess(const CProcess&) = delete;
    CProcess& operator=(const CProcess&) = delete;

    bool Started() const;
    // Sends the interrupt; false if the program has ended or it cannot be sent.
    bool Interrupt(EInterrupt kind = EInterrupt::Interrupt);
    void CloseInput();
    // Standard output written so far (the program's buffers not included).
    std::string OutputSoFar() const;
    // Waits for the end, then gives the status and both streams.
    CProcessResult Wait();

private:
    struct CImpl;
    std::unique_ptr<CImpl> Impl;
};

// Starts program, feeds options.Input, closes standard input and waits.
CProcessResult RunProcess(const std::filesystem::path& program,
                          const CProcessOptions& options = {});

// Waits until the program's standard output holds text, a minute at most;
// false if it never does.
bool WaitForOutput(const CProcess& process, const std::string& text);

// A new empty folder under the system's temporary folder, named prefix plus a
// random tail; the caller removes it.
std::filesystem::path MakeTempDir(const std::string& prefix);

// True when this Windows program runs under Wine, whose consoles deliver no
// Ctrl-Break (GenerateConsoleCtrlEvent fails for a process group in Wine 8).
bool RunningUnderWine();

// Text as the platform's text mode writes it: "\n" becomes "\r\n" on Windows.
std::string PlatformText(const std::string& text);

// The status of a program that called abort().
#ifdef _WIN32
inline constexpr int AbortStatus = 3;
#else
inline constexpr int AbortStatus = 128 + SIGABRT;
#endif

// The platform's text-mode line end.
#ifdef _WIN32
inline constexpr const char* LineEnd = "\r\n";
#else
inline constexpr const char* LineEnd = "\n";
#endif

} // namespace vdm::test
