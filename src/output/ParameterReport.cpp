#include "model/Lattice.h"
#include "output/NanText.h"
#include "output/RoundTripText.h"

#include <cerrno>

namespace vdm
{

void CLattice::WriteParameterFile(const std::string& reportPath, const std::string& outputFileList)
{
    errno = 0;
    ReportStream = std::ofstream(reportPath, std::ios::out | std::ios::trunc);
    if (!ReportStream.is_open())
    {
        ReportOutputFailure(reportPath, "open", errno);
        return;
    }
    errno = 0;
    WriteReportText(ReportStream, outputFileList);
    // A write that failed before the flush (a report longer than the stream's
    // buffer) left its reason in errno; the writes after it did nothing.
    if (ReportStream)
    {
        errno = 0;
        ReportStream.flush();
    }
    if (!ReportStream)
    {
        ReportOutputFailure(reportPath, "write", errno);
        ReportStream.close();
        return;
    }
    errno = 0;
    ReportStream.close();
    if (!ReportStream)
    {
        ReportOutputFailure(reportPath, "close", errno);
    }
}

void CLattice::WriteReportText(std::ostream& r, const std::string& outputFileList) const
{
    WriteSettingsRows(r);
    r << "Bleich-Rate:\t\t" << NanText(BleachRate) << " s^(-1)"
      << "\n\n";
    WriteSpeciesBlocks(r, " um^(-2) s^(-1)\n", " cycles\n\n");
    r << "\nAusgabe-Dateien\n";
    r << "===============\n";
    r << outputFileList;
    r << "\n\n";
    r << "\nComputation time: " << ComputationSeconds() << " s\n";
    // A seeded run names its seed, so that the folder alone is enough to repeat it.
    if (RunSeed)
    {
        r << "Seed: " << *RunSeed << "\n";
    }
    if (TimeTagMode)
    {
        r << "Detector model: continuous (time tags)\n";
        // Both with every digit they need: the tags bin into the steps by
        // their quotient, which a reader must compute as the run did.
        r << "Clock: " << RoundTripText(TimeTags.Clock) << " s\n";
        r << "Time step: " << RoundTripText(TimeStep) << " s\n";
    }
    WriteDetectorLines(r);
    // Species S's dark state I (both from 1): T, tau, whether excitation-driven.
    for (std::size_t s = 0; s < DarkStates.size(); ++s)
    {
        for (std::size_t i = 0; i < DarkStates[s].size(); ++i)
        {
            const CDarkState& state = DarkStates[s][i];
            r << "Dark state " << s + 1 << "." << i + 1 << ": " << RoundTripText(state.Fraction)
              << "\t" << RoundTripText(state.Time) << "\t"
              << (state.ExcitationDriven ? "true" : "false") << "\n";
        }
    }
    for (std::size_t s = 0; s < SpeciesLifetime.size(); ++s)
    {
        if (SpeciesLifetime[s] > 0.0)
        {
            r << "Lifetime " << s + 1 << ": " << RoundTripText(SpeciesLifetime[s]) << "\n";
        }
    }
    if (Excitation.Pulsed)
    {
        r << "Excitation: pulsed\t" << RoundTripText(Excitation.RepetitionRate) << '\t'
          << RoundTripText(Excitation.IrfFwhm) << '\t' << RoundTripText(Excitation.TcspcBin)
          << "\n";
    }
}

void CLattice::WriteDetectorLines(std::ostream& r) const
{
    if (Detectors.empty())
    {
        return;
    }
    r << "Detectors: " << Detectors.size() << "\n";
    for (std::size_t d = 0; d < Detectors.size(); ++d)
    {
        const CNamedDetector& named = Detectors[d];
        const CDetector& detector = named.Detector;
        r << "Detector " << d + 1 << ": " << named.Name << '\t' << named.Channel << '\t'
          << RoundTripText(named.Split) << '\t' << RoundTripText(detector.DeadTime) << '\t'
          << RoundTripText(detector.ShotNoise) << '\t' << RoundTripText(detector.ApFraction) << '\t'
          << RoundTripText(detector.ApDecay) << "\n";
    }
    for (std::size_t s = 0; s < Emission.size(); ++s)
    {
        const CSpeciesEmission& emission = Emission[s];
        r << "Emission " << s + 1 << ": ";
        for (std::size_t c = 0; c < Channels.size(); ++c)
        {
            r << (c == 0 ? "" : "\t") << Channels[c] << '='
              << RoundTripText(c < emission.PerChannel.size() ? emission.PerChannel[c] : 0.0);
        }
        r << "\nRouting " << s + 1 << ": ";
        const std::vector<double>& probability = Routes[s].Probability;
        for (std::size_t d = 0; d < probability.size(); ++d)
        {
            r << (d == 0 ? "" : "\t") << RoundTripText(probability[d]);
        }
        r << "\n";
        if (const std::optional<CFret>& fret = emission.Fret)
        {
            r << "FRET " << s + 1 << ": " << RoundTripText(fret->Efficiency) << '\t' << fret->Donor
              << '\t' << fret->Acceptor << '\t' << RoundTripText(fret->Gamma) << '\t'
              << RoundTripText(fret->Leakage) << '\t' << RoundTripText(fret->DirectExcitation)
              << "\n";
        }
    }
}

} // namespace vdm
