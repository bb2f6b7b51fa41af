// The engine side of the Python module velkadrimonta (velkadrimonta/__init__.py
// is the side users call): a run from a settings dictionary or a run file, read
// and checked by the run file's own reader, run one cycle at a time through
// the run flow, with each cycle's counts and time tags handed to NumPy without
// a copy. The only code that includes pybind11.

#include "Version.h"
#include "app/RunFile.h"
#include "app/RunFileTable.h"
#include "app/RunFlow.h"
#include "kernels/Kernel.h"
#include "model/Lattice.h"
#include "output/OutputErrors.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <csignal>
#ifndef _WIN32
#include <signal.h>
#endif
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <variant>
#include <vector>

namespace py = pybind11;

namespace vdm
{

namespace
{

// The console text of a run (summary, progress lines) has no reader here.
class CNullBuffer : public std::streambuf
{
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// The source name of a dictionary's settings in the messages.
constexpr const char* DictSource = "settings";

[[noreturn]] void Raise(PyObject* type, const std::string& what)
{
    PyErr_SetString(type, what.c_str());
    throw py::error_already_set();
}

[[noreturn]] void ThrowSettingError(const CRunFileError& e)
{
    if (e.WrongType)
    {
        throw py::type_error(e.what());
    }
    throw py::value_error(e.what());
}

// --- A settings dictionary as the TOML table a run file gives ------------

bool IsNumpyBool(py::handle value)
{
    // Kept for the life of the process: no destructor after the interpreter's end.
    static const py::handle numpyBool =
        py::object(py::module_::import("numpy").attr("bool_")).release();
    return py::isinstance(value, numpyBool);
}

// A Python value as a TOML node; name is its key for the messages, as the
// reader names it (species[1].molecules).
using CNode = std::variant<bool, double, std::int64_t, std::string, toml::table, toml::array>;
CNode NodeOf(py::handle value, const std::string& name);

toml::table TableOf(py::handle mapping, const std::string& prefix)
{
    toml::table table;
    for (const auto item : py::reinterpret_borrow<py::dict>(mapping))
    {
        if (!py::isinstance<py::str>(item.first))
        {
            throw py::type_error(std::string(DictSource) + ": " +
                                 (prefix.empty() ? "" : prefix + ": ") + "the key " +
                                 py::repr(item.first).cast<std::string>() + " is not a text");
        }
        const std::string key = item.first.cast<std::string>();
        const std::string name = prefix.empty() ? key : prefix + "." + key;
        std::visit([&table, &key](auto&& node) { table.insert_or_assign(key, std::move(node)); },
                   NodeOf(item.second, name));
    }
    return table;
}

CNode NodeOf(py::handle value, const std::string& name)
{
    if (py::isinstance<py::bool_>(value) || IsNumpyBool(value))
    {
        return CNode(value.cast<bool>());
    }
    if (PyFloat_Check(value.ptr()))
    {
        return CNode(PyFloat_AsDouble(value.ptr()));
    }
    if (PyIndex_Check(value.ptr()))
    {
        const py::int_ whole = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
        if (!whole)
        {
            throw py::error_already_set();
        }
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
        if (overflow == 0)
        {
            return CNode(static_cast<std::int64_t>(v));
        }
        if (name == "seed")
        {
            // As a run file holds a seed above TOML's integers; the reader
            // checks its range.
            return CNode(py::repr(whole).cast<std::string>());
        }
        throw py::value_error(std::string(DictSource) + ": " + name + ": " +
                              py::repr(whole).cast<std::string>() + " is out of range");
    }
    if (py::isinstance<py::str>(value))
    {
        return CNode(value.cast<std::string>());
    }
    if (PyDict_Check(value.ptr()))
    {
        return CNode(TableOf(value, name));
    }
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()))
    {
        toml::array array;
        std::size_t k = 0;
        for (const auto element : value)
        {
            std::visit([&array](auto&& node) { array.push_back(std::move(node)); },
                       NodeOf(element, name + "[" + std::to_string(++k) + "]"));
        }
        return CNode(std::move(array));
    }
    if (PyNumber_Check(value.ptr()) && py::hasattr(value, "__float__"))
    {
        // NumPy's float32 and the like.
        const double real = PyFloat_AsDouble(value.ptr());
        if (real == -1.0 && PyErr_Occurred() != nullptr)
        {
            throw py::error_already_set();
        }
        return CNode(real);
    }
    throw py::type_error(std::string(DictSource) + ": " + name + ": " +
                         py::str(value.get_type().attr("__name__")).cast<std::string>() +
                         " is not a setting's type (a whole or real number, True or False, a "
                         "text, a dict or a list)");
}

// --- Runs in one process ---------------------------------------------------

// The bleaching events of the whole run are one count of the program
// (BleachedCount); runs in one process take turns cycle by cycle, each with
// its own count in place while it runs.
std::mutex RunTurn;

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
volatile std::sig_atomic_t Interrupted = 0;

extern "C" void OnInterrupt(int)
{
    Interrupted = 1;
#ifdef _WIN32
    std::signal(SIGINT, OnInterrupt); // the Windows runtime resets a handler before calling it
#endif
}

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

// An array that owns vector's memory through a capsule: NumPy sees the
// buffer where the engine wrote it.
template <typename T> py::array_t<T> AdoptVector(std::vector<T>&& values)
{
    auto* owned = new std::vector<T>(std::move(values));
    const py::capsule owner(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    return py::array_t<T>({owned->size()}, {sizeof(T)}, owned->data(), owner);
}

class CSimulation
{
public:
    CSimulation(const py::object& settings, std::optional<std::uint64_t> seed, unsigned threads,
                std::optional<std::filesystem::path> out, py::object progress)
        : Progress(std::move(progress))
    {
        std::string source = DictSource;
        try
        {
            if (PyDict_Check(settings.ptr()))
            {
                Settings = ReadRunTable(TableOf(settings, ""), source);
            }
            else
            {
                const auto path = settings.cast<std::filesystem::path>();
                source = path.string();
                Settings = ReadRunFile(path);
            }
        }
        catch (const CRunFileError& e)
        {
            ThrowSettingError(e);
        }
        Settings = ResolveSeed(std::move(Settings), seed);

        // Everything that refuses the settings comes before the folder.
        Lattice = std::make_unique<CLattice>(CRunSeed{*Settings.Seed});
        try
        {
            ApplyRunSettings(Settings, *Lattice);
        }
        catch (const std::exception&)
        {
            // The detector keeps a cycle's counts and reserves them with the grid.
            Raise(PyExc_MemoryError, source +
                                         ": total_steps: " + std::to_string(Lattice->TotalSteps) +
                                         ": the counts of one cycle (4 bytes a step) do not "
                                         "fit in memory");
        }
        if (Lattice->MoleculeCount == 0)
        {
            throw py::value_error(source + ": species: no molecules in any species; there is "
                                           "nothing to simulate");
        }
        if (Lattice->TimeTagMode)
        {
            if (const std::string why = TimeTagRefusal(*Lattice); !why.empty())
            {
                throw py::value_error(source + ": " + why);
            }
        }
        if (Lattice->SaveTrace && !out)
        {
            throw py::value_error(source +
                                  ": save_trace: the trace files are written only with out=, "
                                  "the folder to write them in");
        }
        // VDM_KERNEL forces a step kernel, as for the program.
        const char* const request = std::getenv("VDM_KERNEL");
        const CKernelChoice kernel = ChooseKernel(request != nullptr ? request : "");
        if (!kernel.Kernel)
        {
            throw py::value_error("VDM_KERNEL: " + kernel.Error);
        }
        Lattice->Kernel = *kernel.Kernel;
        Lattice->EngineThreads = threads;
        Lattice->ErrorStream = &Errors;
        Sink.WriteFiles = out.has_value();
        Sink.Counts = [this](std::vector<std::int32_t>&& counts) { Counts = std::move(counts); };
        Sink.Tags = [this](const std::int64_t* tags, std::size_t count)
        { Tags.insert(Tags.end(), tags, tags + count); };
        Sink.Channels = [this](const std::uint8_t* channels, std::size_t count)
        { Channels.insert(Channels.end(), channels, channels + count); };
        Sink.DetectorCounts = [this](std::size_t d, std::vector<std::int32_t>&& counts)
        { DetectorCounts[d] = std::move(counts); };
        DetectorCounts.resize(Lattice->Detectors.size());
        Sink.Nanotimes = [this](const std::uint16_t* nanotimes, std::size_t count)
        { Nanotimes.insert(Nanotimes.end(), nanotimes, nanotimes + count); };
        if (!Progress.is_none())
        {
            Sink.Progress = [this](std::uint64_t step) { ShowProgress(step); };
        }
        Lattice->Sink = &Sink;

        if (out)
        {
            Lattice->BaseDir = *out;
            try
            {
                Folder = Lattice->CreateOutputDir(Null);
            }
            catch (const COutputDirError& e)
            {
                Raise(PyExc_OSError, std::string("out: ") + e.what());
            }
        }
        Flow = std::make_unique<CRunFlow>(*Lattice, Folder, Null, Errors, Console);
        if (Flow->Prepare())
        {
            // The counts of a cycle cannot have memory; the folder is still empty.
            if (out)
            {
                std::error_code ignored;
                std::filesystem::remove(*out / Folder, ignored);
            }
            std::string why = ErrorText();
            if (why.starts_with("error: "))
            {
                why.erase(0, 7);
            }
            Raise(PyExc_MemoryError, source + ": " + why);
        }
        if (out)
        {
            WriteRunTomlFile(*Lattice, Folder, Settings);
        }
    }

    // The next cycle's counts, time tags (None without), each detector's
    // counts and the tags' detectors (None with one detector), the tags'
    // nanotimes (None unless pulsed), or None after the last cycle.
    py::object NextCycle(bool catchInterrupt)
    {
        if (Running)
        {
            Raise(PyExc_RuntimeError, "a cycle of this run is running in another thread");
        }
        if (Done || Flow->FinishedCycles() >= Settings.Cycles)
        {
            return py::none();
        }
        Counts = {};
        Tags = {};
        Channels = {};
        Nanotimes = {};
        bool finished = false;
        bool interrupted = false;
        Running = true;
        try
        {
            const py::gil_scoped_release unlocked;
            const CTurn turn(Bleached);
            const CInterruptCatch interrupt(catchInterrupt);
            Lattice->StopRequest = &Interrupted;
            finished = Flow->RunNextCycle();
            Lattice->StopRequest = nullptr;
            interrupted = Interrupted != 0;
        }
        catch (...)
        {
            // Out of memory for the next cycle's counts, say: the run cannot go on.
            Lattice->StopRequest = nullptr;
            Running = false;
            throw;
        }
        Running = false;
        if (!finished)
        {
            // Stopped: the folder keeps the finished cycles and a report of them.
            const bool writeFailed = Lattice->WriteFailed;
            FinishRun();
            if (writeFailed || !interrupted)
            {
                Raise(PyExc_OSError, ErrorText());
            }
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw py::error_already_set();
        }
        SayWarnings();
        py::object tags = py::none();
        if (Lattice->TimeTagMode)
        {
            tags = AdoptVector(std::move(Tags));
        }
        py::object detectorCounts = py::none();
        py::object channels = py::none();
        if (!Lattice->Detectors.empty())
        {
            py::list each;
            for (std::vector<std::int32_t>& counts : DetectorCounts)
            {
                each.append(AdoptVector(std::move(counts)));
                counts = {};
            }
            detectorCounts = each;
            if (Lattice->TimeTagMode)
            {
                channels = AdoptVector(std::move(Channels));
            }
        }
        py::object nanotimes = py::none();
        if (Lattice->Excitation.Pulsed)
        {
            nanotimes = AdoptVector(std::move(Nanotimes));
        }
        return py::make_tuple(AdoptVector(std::move(Counts)), tags, detectorCounts, channels,
                              nanotimes);
    }

    // The report's text; ends the run (the report file with out=).
    std::string Finish()
    {
        if (Running)
        {
            Raise(PyExc_RuntimeError, "a cycle of this run is running in another thread");
        }
        // Files that could not be written were warned of; the arrays are the
        // results and stay the caller's.
        FinishRun();
        return Report;
    }

    std::string SettingsToml() const
    {
        std::ostringstream text;
        WriteRunToml(text, Settings);
        return text.str();
    }
    double TimeStep() const { return Lattice->TimeStep; }
    std::optional<double> Clock() const
    {
        return Lattice->TimeTagMode ? std::optional<double>(Lattice->TimeTags.Clock) : std::nullopt;
    }
    std::optional<std::filesystem::path> FolderPath() const
    {
        if (Folder.empty())
        {
            return std::nullopt;
        }
        return Lattice->BaseDir / Folder;
    }
    std::uint32_t Cycles() const { return Settings.Cycles; }
    std::vector<std::string> Detectors() const
    {
        std::vector<std::string> names;
        for (const CNamedDetector& detector : Lattice->Detectors)
        {
            names.push_back(detector.Name);
        }
        return names;
    }
    std::uint64_t TotalSteps() const { return Lattice->TotalSteps; }
    std::uint32_t FinishedCycles() const { return Flow->FinishedCycles(); }

private:
    void ShowProgress(std::uint64_t step)
    {
        const py::gil_scoped_acquire locked;
        try
        {
            Progress(Flow->FinishedCycles(), step);
        }
        catch (py::error_already_set& e)
        {
            // The engine cannot take an exception; the bar's fault is said.
            e.discard_as_unraisable("velkadrimonta progress");
        }
    }

    void FinishRun()
    {
        if (Done)
        {
            return;
        }
        Done = true;
        {
            const py::gil_scoped_release unlocked;
            const CTurn turn(Bleached);
            Flow->Finish();
        }
        std::ostringstream report;
        Lattice->WriteReportText(report, Flow->OutputFiles());
        Report = report.str();
        if (!Lattice->WriteFailed && Flow->FinishedCycles() == Settings.Cycles)
        {
            SayWarnings();
        }
    }

    std::string ErrorText() const
    {
        std::string text = Errors.str();
        while (!text.empty() && text.back() == '\n')
        {
            text.pop_back();
        }
        return text;
    }

    // What the run said on its error stream (a saturated detector, a file
    // that could not be written) as Python warnings, each once.
    void SayWarnings()
    {
        const std::string text = Errors.str();
        std::istringstream lines(text.substr(Said));
        Said = text.size();
        for (std::string line; std::getline(lines, line);)
        {
            if (!line.empty() && PyErr_WarnEx(PyExc_RuntimeWarning, line.c_str(), 1) != 0)
            {
                throw py::error_already_set();
            }
        }
    }

    CRunSettings Settings;
    std::unique_ptr<CLattice> Lattice;
    CRunSink Sink;
    CNullBuffer NullBuffer;
    std::ostream Null{&NullBuffer};
    std::ostringstream Errors;
    std::size_t Said = 0;
    CConsoleWatch Console{Null, Errors};
    std::unique_ptr<CRunFlow> Flow;
    std::string Folder;
    std::vector<std::int32_t> Counts;
    std::vector<std::int64_t> Tags;
    std::vector<std::vector<std::int32_t>> DetectorCounts;
    std::vector<std::uint8_t> Channels;
    std::vector<std::uint16_t> Nanotimes;
    std::uint32_t Bleached = 0;
    py::object Progress;
    bool Done = false;
    std::string Report;
    bool Running = false; // a cycle runs, the GIL released
};

} // namespace

} // namespace vdm

PYBIND11_MODULE(_velkadrimonta, m)
{
    using vdm::CSimulation;
    m.doc() = "The simulator's engine; use the package velkadrimonta.";
    m.attr("__version__") = vdm::ProgramVersion;
    m.def(
        "schema",
        []
        {
            std::ostringstream text;
            vdm::WriteRunSchema(text);
            return text.str();
        },
        "The JSON Schema of the run file, as velkadrimonta --dump-schema prints it.");
    py::class_<CSimulation>(m, "Simulation")
        .def(py::init<const py::object&, std::optional<std::uint64_t>, unsigned,
                      std::optional<std::filesystem::path>, py::object>(),
             py::arg("settings"), py::arg("seed"), py::arg("threads"), py::arg("out"),
             py::arg("progress"))
        .def("next_cycle", &CSimulation::NextCycle, py::arg("catch_interrupt"))
        .def("finish", &CSimulation::Finish)
        .def_property_readonly("settings_toml", &CSimulation::SettingsToml)
        .def_property_readonly("time_step_s", &CSimulation::TimeStep)
        .def_property_readonly("clock_s", &CSimulation::Clock)
        .def_property_readonly("folder", &CSimulation::FolderPath)
        .def_property_readonly("cycles", &CSimulation::Cycles)
        .def_property_readonly("detectors", &CSimulation::Detectors)
        .def_property_readonly("total_steps", &CSimulation::TotalSteps)
        .def_property_readonly("finished_cycles", &CSimulation::FinishedCycles);
}
