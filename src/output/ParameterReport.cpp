#include "model/Lattice.h"
#include "output/NanText.h"
#include "output/ReportLines.h"
#include "output/RoundTripText.h"
#include "output/RunFiles.h"

#include <cerrno>

namespace vdm
{

void CRunFiles::WriteParameterFile(const std::string& reportPath, const std::string& outputFileList)
{
    errno = 0;
    ReportStream = std::ofstream(reportPath, std::ios::out | std::ios::trunc);
    if (!ReportStream.is_open())
    {
        ReportOutputFailure(reportPath, "open", errno);
        return;
    }
    errno = 0;
    Lattice.WriteReportText(ReportStream, outputFileList);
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
    r << BleachRateRow.Label << NanText(BleachRate) << BleachRateRow.Unit << "\n\n";
    WriteSpeciesBlocks(r, true);
    r << "\n" << FilesHeading << "\n";
    r << FilesRule << "\n";
    r << outputFileList;
    r << "\n\n";
    r << "\n" << ComputationTimeLabel << ": " << ComputationSeconds() << " s\n";
    // A seeded run names its seed, so that the folder alone is enough to repeat it.
    if (RunSeed)
    {
        r << SeedLine.Label << ": " << *RunSeed << "\n";
    }
    if (TimeTagMode)
    {
        r << ModelLine.Label << ": " << ContinuousModel << "\n";
        // Both with every digit they need: the tags bin into the steps by
        // their quotient, which a reader must compute as the run did.
        r << ClockLine.Label << ": " << RoundTripText(TimeTags.Clock) << ClockLine.Unit << "\n";
        r << StepLine.Label << ": " << RoundTripText(TimeStep) << StepLine.Unit << "\n";
    }
    WriteDetectorLines(r);
    // Species S's dark state I (both from 1): T, tau, whether excitation-driven.
    for (std::size_t s = 0; s < DarkStates.size(); ++s)
    {
        for (std::size_t i = 0; i < DarkStates[s].size(); ++i)
        {
            const CDarkState& state = DarkStates[s][i];
            r << DarkStateLine.Label << " " << s + 1 << "." << i + 1 << ": "
              << RoundTripText(state.Fraction) << "\t" << RoundTripText(state.Time) << "\t"
              << (state.ExcitationDriven ? "true" : "false") << "\n";
        }
    }
    for (std::size_t s = 0; s < SpeciesLifetime.size(); ++s)
    {
        if (SpeciesLifetime[s] > 0.0)
        {
            r << LifetimeLine.Label << " " << s + 1 << ": " << RoundTripText(SpeciesLifetime[s])
              << "\n";
        }
    }
    if (Excitation.Pulsed)
    {
        r << ExcitationLine.Label << ": " << PulsedExcitation << '\t'
          << RoundTripText(Excitation.RepetitionRate) << '\t' << RoundTripText(Excitation.IrfFwhm)
          << '\t' << RoundTripText(Excitation.TcspcBin) << "\n";
    }
}

void CLattice::WriteDetectorLines(std::ostream& r) const
{
    if (Detectors.empty())
    {
        return;
    }
    r << DetectorsLine.Label << ": " << Detectors.size() << "\n";
    for (std::size_t d = 0; d < Detectors.size(); ++d)
    {
        const CNamedDetector& named = Detectors[d];
        const CDetector& detector = named.Detector;
        r << DetectorLine.Label << " " << d + 1 << ": " << named.Name << '\t' << named.Channel
          << '\t' << RoundTripText(named.Split) << '\t' << RoundTripText(detector.DeadTime) << '\t'
          << RoundTripText(detector.ShotNoise) << '\t' << RoundTripText(detector.ApFraction) << '\t'
          << RoundTripText(detector.ApDecay) << "\n";
    }
    for (std::size_t s = 0; s < Emission.size(); ++s)
    {
        const CSpeciesEmission& emission = Emission[s];
        r << EmissionLine.Label << " " << s + 1 << ": ";
        for (std::size_t c = 0; c < Channels.size(); ++c)
        {
            r << (c == 0 ? "" : "\t") << Channels[c] << '='
              << RoundTripText(c < emission.PerChannel.size() ? emission.PerChannel[c] : 0.0);
        }
        r << "\n" << RoutingLine.Label << " " << s + 1 << ": ";
        const std::vector<double>& probability = Routes[s].Probability;
        for (std::size_t d = 0; d < probability.size(); ++d)
        {
            r << (d == 0 ? "" : "\t") << RoundTripText(probability[d]);
        }
        r << "\n";
        if (const std::optional<CFret>& fret = emission.Fret)
        {
            r << FretLine.Label << " " << s + 1 << ": " << RoundTripText(fret->Efficiency) << '\t'
              << fret->Donor << '\t' << fret->Acceptor << '\t' << RoundTripText(fret->Gamma) << '\t'
              << RoundTripText(fret->Leakage) << '\t' << RoundTripText(fret->DirectExcitation)
              << "\n";
        }
    }
}

} // namespace vdm
