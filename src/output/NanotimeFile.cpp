#include "model/Lattice.h"
#include "output/RunFiles.h"

#include <bit>

namespace vdm
{

void CRunFiles::WriteNanotimes(const std::int64_t* tags, std::size_t count)
{
    // Each tag's bin since the latest pulse: a function of its tick alone.
    Nanotimes.resize(count);
    NanotimesOfTicks(tags, count, Lattice.PulseGrid, Nanotimes.data());
    if (Sink != nullptr && Sink->Nanotimes)
    {
        Sink->Nanotimes(Nanotimes.data(), count);
    }
    if (Nanotime.Failed || !Nanotime.Stream.is_open())
    {
        return;
    }
    if constexpr (std::endian::native != std::endian::little)
    {
        for (std::uint16_t& v : Nanotimes)
        {
            v = static_cast<std::uint16_t>((v >> 8) | (v << 8));
        }
    }
    WriteCycleBytes(*this, Nanotime, Nanotimes.data(), count * sizeof(std::uint16_t));
}

} // namespace vdm
