// The engine side of the Python module velkadrimonta (velkadrimonta/__init__.py
// is the side users call): a run from a settings dictionary or a run file, read
// and checked by the run file's own reader, run one cycle at a time through
// the run flow, with each cycle's counts and time tags handed to NumPy without
// a copy. The module's files (src/python/) are the only code that includes
// pybind11.

#include "Version.h"
#include "app/RunFile.h"
#include "app/RunFlow.h"
#include "kernels/Kernel.h"
#include "model/Lattice.h"
#include "output/OutputErrors.h"
#include "python/RunTurn.h"
#include "python/SettingsDict.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace py = pybind11;

namespace vdm
{

namespace
{

using namespace module;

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
        std::string source;
        Settings = ResolveSeed(ReadSettings(settings, source), seed);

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
        Refuse(source, out.has_value());
        // VDM_KERNEL forces a step kernel, as for the program.
        const char* const request = std::getenv("VDM_KERNEL");
        const CKernelChoice kernel = ChooseKernel(request != nullptr ? request : "");
        if (!kernel.Kernel)
        {
            throw py::value_error("VDM_KERNEL: " + kernel.Error);
        }
        Lattice->Kernel = *kernel.Kernel;
        Lattice->EngineThreads = threads;
        Files = std::make_unique<CRunFiles>(*Lattice, Errors);
        ConnectSink(out.has_value());

        if (out)
        {
            Files->BaseDir = *out;
            try
            {
                Folder = Lattice->CreateOutputDir(Null);
            }
            catch (const COutputDirError& e)
            {
                Raise(PyExc_OSError, std::string("out: ") + e.what());
            }
        }
        Flow = std::make_unique<CRunFlow>(*Lattice, *Files, Folder, Null, Errors, Console);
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
            WriteRunTomlFile(*Files, Folder, Settings);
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
            const bool writeFailed = Files->WriteFailed;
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
        return Files->BaseDir / Folder;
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
    // What the program refuses of these settings, and traces without a folder.
    void Refuse(const std::string& source, bool toFolder) const
    {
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
        if (Lattice->SaveTrace && !toFolder)
        {
            throw py::value_error(source +
                                  ": save_trace: the trace files are written only with out=, "
                                  "the folder to write them in");
        }
    }

    // Counts, tags and progress come here instead of into files (and into
    // them as well with writeFiles).
    void ConnectSink(bool writeFiles)
    {
        Sink.WriteFiles = writeFiles;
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
        Files->Sink = &Sink;
    }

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
        if (!Files->WriteFailed && Flow->FinishedCycles() == Settings.Cycles)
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
    // The run's results: its files with out=, the arrays through Sink.
    std::unique_ptr<CRunFiles> Files;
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
