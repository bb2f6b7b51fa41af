#include "ProcessSupport.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace vdm::test
{

namespace fs = std::filesystem;

namespace
{
std::string ReadWhole(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The folder that takes the program's standard output and error, once the
// input is known to fit the pipe.
fs::path StreamDirFor(const CProcessOptions& options)
{
    if (options.Input.size() > CProcess::MaxInputBytes)
    {
        throw std::invalid_argument("process input longer than the pipe holds");
    }
    return MakeTempDir("vdm-process-");
}
} // namespace

fs::path MakeTempDir(const std::string& prefix)
{
    static std::mt19937_64 names{std::random_device{}()};
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        const fs::path dir = base / (prefix + std::to_string(names()));
        std::error_code ec;
        if (fs::create_directory(dir, ec))
        {
            return dir;
        }
        if (ec && ec != std::errc::file_exists)
        {
            throw fs::filesystem_error("cannot create a temporary folder", dir, ec);
        }
    }
    throw std::runtime_error("no free temporary folder name under " + base.string());
}

std::string PlatformText(const std::string& text)
{
#ifdef _WIN32
    std::string converted;
    converted.reserve(text.size() + text.size() / 16);
    for (const char c : text)
    {
        if (c == '\n')
        {
            converted += '\r';
        }
        converted += c;
    }
    return converted;
#else
    return text;
#endif
}

bool WaitForOutput(const CProcess& process, const std::string& text)
{
    for (int i = 0; i < 6000; ++i)
    {
        if (process.OutputSoFar().find(text) != std::string::npos)
        {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool RunningUnderWine()
{
#ifdef _WIN32
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

#ifdef _WIN32

namespace
{
std::wstring Wide(const std::string& utf8)
{
    if (utf8.empty())
    {
        return {};
    }
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
    return wide;
}

// One argument quoted so that the C runtime's parser gives it back unchanged:
// backslashes double only before a quote or the closing quote.
void AppendQuoted(std::wstring& line, const std::wstring& arg)
{
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : arg)
    {
        if (c == L'\\')
        {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, L'\\');
    line += L'"';
}

// The caller's environment with the overrides; names compare without case.
std::wstring EnvironmentBlock(const std::vector<std::pair<std::string, std::string>>& env)
{
    std::vector<std::wstring> entries;
    wchar_t* strings = GetEnvironmentStringsW();
    for (const wchar_t* p = strings; p != nullptr && *p != L'\0'; p += wcslen(p) + 1)
    {
        entries.emplace_back(p);
    }
    FreeEnvironmentStringsW(strings);
    for (const auto& [name, value] : env)
    {
        const std::wstring key = Wide(name) + L"=";
        std::erase_if(entries,
                      [&](const std::wstring& entry)
                      {
                          return entry.size() >= key.size() &&
                                 CompareStringOrdinal(entry.data(), static_cast<int>(key.size()),
                                                      key.data(), static_cast<int>(key.size()),
                                                      TRUE) == CSTR_EQUAL;
                      });
        entries.push_back(key + Wide(value));
    }
    std::wstring block;
    for (const std::wstring& entry : entries)
    {
        block += entry;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

HANDLE InheritableFile(const fs::path& path)
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return CreateFileW(path.c_str(), GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}
} // namespace

struct CProcess::CImpl
{
    fs::path StreamDir;
    PROCESS_INFORMATION Info{};
    HANDLE InputWrite = nullptr;
    bool Running = false;
};

CProcess::CProcess(const fs::path& program, const CProcessOptions& options)
    : Impl(std::make_unique<CImpl>())
{
    Impl->StreamDir = StreamDirFor(options);
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE inputRead = nullptr;
    if (!CreatePipe(&inputRead, &Impl->InputWrite, &inherit, 1 << 20))
    {
        return;
    }
    SetHandleInformation(Impl->InputWrite, HANDLE_FLAG_INHERIT, 0);
    DWORD written = 0;
    if (!options.Input.empty())
    {
        WriteFile(Impl->InputWrite, options.Input.data(), static_cast<DWORD>(options.Input.size()),
                  &written, nullptr);
    }
    if (!options.KeepInputOpen)
    {
        CloseHandle(Impl->InputWrite);
        Impl->InputWrite = nullptr;
    }
    HANDLE out = INVALID_HANDLE_VALUE;
    if (options.OutputClosed)
    {
        HANDLE outputRead = nullptr;
        if (!CreatePipe(&outputRead, &out, &inherit, 0))
        {
            out = INVALID_HANDLE_VALUE;
        }
        else
        {
            CloseHandle(outputRead);
        }
    }
    else
    {
        out = InheritableFile(Impl->StreamDir / "stdout");
    }
    HANDLE err = InheritableFile(Impl->StreamDir / "stderr");

    std::wstring commandLine;
    AppendQuoted(commandLine, program.wstring());
    for (const std::string& arg : options.Args)
    {
        commandLine += L' ';
        AppendQuoted(commandLine, Wide(arg));
    }
    std::wstring environment = EnvironmentBlock(options.Env);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inputRead;
    startup.hStdOutput = out;
    startup.hStdError = err;
    const std::wstring workDir = options.WorkDir.wstring();
    // Its own process group, so that Ctrl-Break reaches the program and not the tests.
    Impl->Running =
        out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
        CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP, environment.data(),
                       workDir.empty() ? nullptr : workDir.c_str(), &startup, &Impl->Info);
    CloseHandle(inputRead);
    if (out != INVALID_HANDLE_VALUE)
    {
        CloseHandle(out);
    }
    if (err != INVALID_HANDLE_VALUE)
    {
        CloseHandle(err);
    }
}

CProcess::~CProcess()
{
    if (Impl->Running)
    {
        TerminateProcess(Impl->Info.hProcess, 1);
        WaitForSingleObject(Impl->Info.hProcess, INFINITE);
    }
    CloseInput();
    if (Impl->Info.hProcess != nullptr)
    {
        CloseHandle(Impl->Info.hProcess);
        CloseHandle(Impl->Info.hThread);
    }
    std::error_code ignored;
    fs::remove_all(Impl->StreamDir, ignored);
}

bool CProcess::Started() const
{
    return Impl->Info.hProcess != nullptr;
}

bool CProcess::Interrupt(EInterrupt kind)
{
    return Impl->Running && kind != EInterrupt::Hangup &&
           GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, Impl->Info.dwProcessId) != 0;
}

void CProcess::CloseInput()
{
    if (Impl->InputWrite != nullptr)
    {
        CloseHandle(Impl->InputWrite);
        Impl->InputWrite = nullptr;
    }
}

CProcessResult CProcess::Wait()
{
    CloseInput();
    CProcessResult result;
    if (Impl->Running)
    {
        WaitForSingleObject(Impl->Info.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(Impl->Info.hProcess, &code);
        result.Status = static_cast<int>(code);
        Impl->Running = false;
    }
    result.Out = ReadWhole(Impl->StreamDir / "stdout");
    result.Err = ReadWhole(Impl->StreamDir / "stderr");
    return result;
}

#else

struct CProcess::CImpl
{
    fs::path StreamDir;
    pid_t Pid = -1;
    int InputWrite = -1;
    bool Running = false;
};

CProcess::CProcess(const fs::path& program, const CProcessOptions& options)
    : Impl(std::make_unique<CImpl>())
{
    Impl->StreamDir = StreamDirFor(options);
    // Everything the child needs is prepared here: between fork and exec it
    // makes only async-signal-safe calls.
    int input[2] = {-1, -1};
    if (::pipe2(input, O_CLOEXEC) != 0)
    {
        return;
    }
    // The pipe holds the whole input, so nothing waits for the child to read.
    for (std::size_t done = 0; done < options.Input.size();)
    {
        const ssize_t n =
            ::write(input[1], options.Input.data() + done, options.Input.size() - done);
        if (n <= 0)
        {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    Impl->InputWrite = input[1];
    if (!options.KeepInputOpen)
    {
        CloseInput();
    }
    const std::string outPath = (Impl->StreamDir / "stdout").string();
    const std::string errPath = (Impl->StreamDir / "stderr").string();
    int out = -1;
    if (options.OutputClosed)
    {
        int output[2] = {-1, -1};
        if (::pipe2(output, O_CLOEXEC) == 0)
        {
            ::close(output[0]);
            out = output[1];
        }
    }
    else
    {
        out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

    const std::string programPath = program.string();
    std::vector<std::string> args{programPath};
    args.insert(args.end(), options.Args.begin(), options.Args.end());
    std::vector<char*> argv;
    for (std::string& arg : args)
    {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
    {
        env.emplace_back(*e);
    }
    for (const auto& [name, value] : options.Env)
    {
        std::erase_if(env, [&](const std::string& entry)
                      { return entry.compare(0, name.size() + 1, name + "=") == 0; });
        env.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (std::string& entry : env)
    {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    const std::string workDir = options.WorkDir.string();
    const rlimit addressLimit{options.AddressLimit, options.AddressLimit};

    if (out >= 0 && err >= 0)
    {
        Impl->Pid = ::fork();
    }
    if (Impl->Pid == 0)
    {
        if (!workDir.empty() && ::chdir(workDir.c_str()) != 0)
        {
            ::_exit(126);
        }
        if (options.RemoveWorkDir && ::rmdir(workDir.c_str()) != 0)
        {
            ::_exit(126);
        }
        if (options.AddressLimit != 0 && ::setrlimit(RLIMIT_AS, &addressLimit) != 0)
        {
            ::_exit(126);
        }
        if (::dup2(input[0], 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
        {
            ::_exit(126);
        }
        // An ignored SIGPIPE would be inherited through exec; the program
        // starts as from a shell.
        ::signal(SIGPIPE, SIG_DFL);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    Impl->Running = Impl->Pid > 0;
    ::close(input[0]);
    for (const int fd : {out, err})
    {
        if (fd >= 0)
        {
            ::close(fd);
        }
    }
}

CProcess::~CProcess()
{
    if (Impl->Running)
    {
        ::kill(Impl->Pid, SIGKILL);
        int status = 0;
        ::waitpid(Impl->Pid, &status, 0);
    }
    CloseInput();
    std::error_code ignored;
    fs::remove_all(Impl->StreamDir, ignored);
}

bool CProcess::Started() const
{
    return Impl->Pid > 0;
}

bool CProcess::Interrupt(EInterrupt kind)
{
    const int signal = kind == EInterrupt::Interrupt   ? SIGINT
                       : kind == EInterrupt::Terminate ? SIGTERM
                                                       : SIGHUP;
    return Impl->Running && ::kill(Impl->Pid, signal) == 0;
}

void CProcess::CloseInput()
{
    if (Impl->InputWrite >= 0)
    {
        ::close(Impl->InputWrite);
        Impl->InputWrite = -1;
    }
}

CProcessResult CProcess::Wait()
{
    CloseInput();
    CProcessResult result;
    if (Impl->Running)
    {
        int status = 0;
        if (::waitpid(Impl->Pid, &status, 0) == Impl->Pid)
        {
            result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        Impl->Running = false;
    }
    result.Out = ReadWhole(Impl->StreamDir / "stdout");
    result.Err = ReadWhole(Impl->StreamDir / "stderr");
    return result;
}

#endif

std::string CProcess::OutputSoFar() const
{
    return ReadWhole(Impl->StreamDir / "stdout");
}

CProcessResult RunProcess(const fs::path& program, const CProcessOptions& options)
{
    CProcess process(program, options);
    return process.Wait();
}

} // namespace vdm::test
