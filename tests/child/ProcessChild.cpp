// A stand-in program for the process runner's own tests.
//   ProcessChild echo STATUS ARG...  prints its arguments, VDM_CHILD_VALUE, its
//                                    current folder and standard input; exits STATUS
//   ProcessChild wait                prints "ready", then waits for an interrupt
//                                    and exits with 40 + the signal's number

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

namespace
{
volatile std::sig_atomic_t Received = 0;

extern "C" void OnSignal(int signal)
{
    Received = signal;
}
} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "echo" && argc > 2)
    {
        for (int i = 3; i < argc; ++i)
        {
            std::cout << "arg " << argv[i] << "\n";
        }
        const char* value = std::getenv("VDM_CHILD_VALUE");
        std::cout << "env " << (value != nullptr ? value : "(none)") << "\n";
        std::cout << "cwd " << std::filesystem::current_path().filename().string() << "\n";
        std::cout << "in " << std::string(std::istreambuf_iterator<char>(std::cin), {});
        std::cerr << "to stderr\n";
        return std::atoi(argv[2]);
    }
    if (mode == "wait")
    {
        std::signal(SIGINT, OnSignal);
        std::signal(SIGTERM, OnSignal);
#ifdef SIGBREAK
        std::signal(SIGBREAK, OnSignal);
#endif
        std::cout << "ready" << std::endl;
        for (int i = 0; i < 6000 && Received == 0; ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return Received == 0 ? 1 : 40 + Received;
    }
    return 2;
}
