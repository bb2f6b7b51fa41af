#include "detector/TimeTagDetector.h"

#include "detector/Detector.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace vdm
{

std::int64_t StepOfTick(std::int64_t tick, double ticksPerStep)
{
    // The steps of Python's float floor division: the remainder is exact, so
    // the quotient of what is left is within rounding of a whole number.
    const auto a = static_cast<double>(tick);
    const double mod = std::fmod(a, ticksPerStep);
    const double div = (a - mod) / ticksPerStep;
    if (div == 0.0)
    {
        return 0;
    }
    double floored = std::floor(div);
    if (div - floored > 0.5)
    {
        floored += 1.0;
    }
    return static_cast<std::int64_t>(floored);
}

CStepStarts::CStepStarts(double ticksPerStep) : TicksPerStep(ticksPerStep)
{
    int exponent = 0;
    const double mantissa = std::frexp(ticksPerStep, &exponent);
    Mantissa = static_cast<std::uint64_t>(std::ldexp(mantissa, 53));
    Shift = 53 - exponent;
    // Far outside any cycle that is allowed to run (no tick per step, or
    // 2^53 and more) the integer form does not hold.
    Exact = std::isfinite(ticksPerStep) && ticksPerStep >= 1.0 && Shift > 0 && Shift < 120;
}

std::int64_t CStepStarts::Outside(std::uint64_t k) const
{
    return static_cast<std::int64_t>(std::ceil(static_cast<double>(k) * TicksPerStep));
}

std::int64_t StepStartTick(std::uint64_t k, double ticksPerStep)
{
    return CStepStarts(ticksPerStep)(k);
}

double MinusLog(double u)
{
    int e = 0;
    const double m = std::frexp(u, &e);
    return MinusLogParts(m, e);
}

namespace
{

// DeadTime in ticks, rounded up to a whole tick, but to the nearest one where
// the quotient misses it by rounding only (50 ns at 1 ps is 50000 ticks).
std::int64_t DeadTimeTicks(double deadTime, double clock)
{
    const double q = deadTime / clock;
    if (!(q > 0.0))
    {
        return 0;
    }
    constexpr double Limit = 0x1p62; // beyond any cycle
    if (!(q < Limit))
    {
        return static_cast<std::int64_t>(Limit);
    }
    const double nearest = std::round(q);
    const double ticks = std::abs(q - nearest) <= q * 1e-9 ? nearest : std::ceil(q);
    return static_cast<std::int64_t>(ticks);
}

} // namespace

void CTimeTagDetector::Configure(const CDetector& detector, double clock)
{
    Clock = clock;
    TicksPerStep = detector.TimeStep / clock;
    StepStarts = CStepStarts(TicksPerStep);
    DeadTicks = DeadTimeTicks(detector.DeadTime, clock);
    const double perTick = (detector.ShotNoise * 1000.0) * clock; // kcps x 1000 = counts per s
    BackgroundPerTick = perTick > 0.0 ? perTick : 0.0;
    ApFraction = detector.ApFraction;
    // The step model's test "ApFraction < 100 x U means none" passes NaN.
    const double p = ApFraction < 100.0 ? (ApFraction > 0.0 ? ApFraction / 100.0 : 0.0) : 1.0;
    ApEvery = p >= 1.0;
    ApNever = !(p > 0.0);
    ApKeepRate = ApEvery || ApNever ? 0.0 : MinusLog(1.0 - p);
    ApDecayTicks = detector.ApDecay / clock;
    Tags.reserve(BlockTags);
    Chunk.reserve(static_cast<std::size_t>(ChunkPhotons));
    Spans.reserve(128);
    Due.reserve(1024);
}

void CTimeTagDetector::BeginCycle()
{
    Tags.clear();
    Stopped = false;
    Step = 0;
    StepStart = 0;
}

void CTimeTagDetector::Flush()
{
    if (!Tags.empty() && Sink != nullptr && !Sink(SinkContext, Tags.data(), Tags.size()))
    {
        Stopped = true;
    }
    Tags.clear();
}

void CTimeTagDetector::EndCycle()
{
    Flush();
    const std::int64_t cycleTicks = StepStart;
    // Subtracting one value from every entry keeps the heap a heap.
    for (std::int64_t& tick : Due)
    {
        tick -= cycleTicks;
    }
    DeadUntil = std::max<std::int64_t>(0, DeadUntil - cycleTicks);
    if (Pool != 0)
    {
        NextPool -= static_cast<double>(cycleTicks);
    }
    if (NextBackground >= 0.0)
    {
        NextBackground -= static_cast<double>(cycleTicks);
    }
    Step = 0;
    StepStart = 0;
    Later.clear();
}

void CTimeTagDetector::AddAfterpulse(std::int64_t tick, CRandom& random)
{
    // Which detections cause an afterpulse: the number of those passed over
    // before the next one is geometric, P(K >= k) = (1 - p)^k, drawn as
    // floor(E / -ln(1 - p)) for an exponential E; the same law as a test of
    // each detection, at one draw per afterpulse.
    if (ApNever)
    {
        return;
    }
    if (!ApEvery)
    {
        if (!ApArmed)
        {
            const double k = std::floor(ExponentialFromRaw(random.Next()) / ApKeepRate);
            ApCountdown = k < 0x1p63 ? static_cast<std::uint64_t>(k) : ~std::uint64_t{0};
            ApArmed = true;
        }
        if (ApCountdown != 0)
        {
            --ApCountdown;
            return;
        }
        ApArmed = false;
    }
    if (Due.size() >= DueLimit && ApDecayTicks > 0.0) [[unlikely]]
    {
        // No room for more ticks: the afterpulse joins the pool, whose next
        // one falls due after an exponential of mean ApDecay / Pool from now.
        ++Pool;
        NextPool = static_cast<double>(tick) + PoolGap(random);
        return;
    }
    const double delay = std::floor(ExponentialFromRaw(random.Next()) * ApDecayTicks);
    // No delay (ApDecay 0 or less, or not a number) or one beyond any cycle:
    // discarded.
    if (!(ApDecayTicks > 0.0) || !(delay < 0x1p62))
    {
        return;
    }
    Due.push_back(tick + static_cast<std::int64_t>(delay));
    std::push_heap(Due.begin(), Due.end(), std::greater<>());
}

void CTimeTagDetector::BeginSignal(std::int64_t low, std::int64_t high, std::uint32_t photons)
{
    Spans.clear();
    ChunkNext = 0;
    if (photons <= ChunkPhotons)
    {
        // The first look at the photons would place them now anyway.
        FillChunk(low, high, photons);
        return;
    }
    Chunk.clear();
    Spans.push_back({low, high, photons});
}

void CTimeTagDetector::SkipSignal(std::int64_t before)
{
    while (ChunkNext < Chunk.size() && Chunk[ChunkNext] < before)
    {
        ++ChunkNext;
    }
    if (ChunkNext == Chunk.size())
    {
        while (!Spans.empty() && Spans.back().High <= before)
        {
            Spans.pop_back();
        }
    }
}

// The leftmost span's photons at their ticks, in order, into Chunk; a span of
// more than ChunkPhotons is halved first, its photons shared out binomially.
void CTimeTagDetector::PlaceSpan()
{
    CSpan span = Spans.back();
    Spans.pop_back();
    while (span.Photons > ChunkPhotons && span.High - span.Low > 1)
    {
        const std::int64_t mid = span.Low + (span.High - span.Low) / 2;
        const double share =
            static_cast<double>(mid - span.Low) / static_cast<double>(span.High - span.Low);
        const std::uint64_t left = Arrivals.Binomial(span.Photons, share);
        if (left < span.Photons)
        {
            Spans.push_back({mid, span.High, span.Photons - left});
        }
        span = {span.Low, mid, left};
    }
    ChunkNext = 0;
    if (span.High - span.Low == 1 && span.Photons > ChunkPhotons)
    {
        // More photons at one tick than a chunk holds: the rest comes later.
        Spans.push_back({span.Low, span.High, span.Photons - ChunkPhotons});
        span.Photons = ChunkPhotons;
    }
    FillChunk(span.Low, span.High, span.Photons);
}

// Photons (at most ChunkPhotons) at uniform ticks of [low, high), in order.
void CTimeTagDetector::FillChunk(std::int64_t low, std::int64_t high, std::uint64_t photons)
{
    Chunk.clear();
    const std::int64_t width = high - low;
    const auto count = static_cast<std::size_t>(photons);
    if (width == 1)
    {
        Chunk.assign(count, low);
        return;
    }
    const auto w = static_cast<double>(width);
    for (std::size_t i = 0; i < count; ++i)
    {
        // 53 random bits scaled to the span; the rounding up to w is folded back.
        auto offset =
            static_cast<std::int64_t>(static_cast<double>(Arrivals.Next() >> 11) * 0x1p-53 * w);
        offset = std::min(offset, width - 1);
        Chunk.push_back(low + offset);
    }
    if (count <= 16)
    {
        // A step's few photons: insertion sort, the same order std::sort gives.
        for (std::size_t i = 1; i < count; ++i)
        {
            const std::int64_t tick = Chunk[i];
            std::size_t j = i;
            for (; j > 0 && Chunk[j - 1] > tick; --j)
            {
                Chunk[j] = Chunk[j - 1];
            }
            Chunk[j] = tick;
        }
    }
    else
    {
        std::sort(Chunk.begin(), Chunk.end());
    }
}

std::uint64_t CTimeTagDetector::RecordStep(std::uint32_t photons, CRandom& random)
{
    const std::int64_t high = StepStarts(++Step);
    // Most steps bring no photon, and the step before left none to place:
    // there is no signal to set up.
    if (photons != 0 || ChunkNext != Chunk.size() || !Spans.empty())
    {
        BeginSignal(StepStart, high, photons);
    }
    return DetectStep(high, photons != 0, random);
}

std::uint64_t CTimeTagDetector::RecordArrivals(const std::int64_t* ticks, std::size_t count,
                                               CRandom& random)
{
    const std::int64_t high = StepStarts(++Step);
    Spans.clear();
    Chunk.clear();
    ChunkNext = 0;
    // The step's arrivals: its own before its end, merged with those of
    // earlier steps that fall into it.
    std::size_t i = 0;
    const auto later = std::greater<>();
    while (!Later.empty() && Later.front() < high)
    {
        const std::int64_t held = Later.front();
        for (; i < count && ticks[i] < high && ticks[i] <= held; ++i)
        {
            Chunk.push_back(ticks[i]);
        }
        Chunk.push_back(held);
        std::pop_heap(Later.begin(), Later.end(), later);
        Later.pop_back();
    }
    for (; i < count && ticks[i] < high; ++i)
    {
        Chunk.push_back(ticks[i]);
    }
    for (; i < count; ++i)
    {
        Later.push_back(ticks[i]);
        std::push_heap(Later.begin(), Later.end(), later);
    }
    return DetectStep(high, !Chunk.empty(), random);
}

// The photons before the next afterpulse and up to the background count,
// each unless dead, and their afterpulses, which may come before it: the
// step's hot loop.
[[gnu::always_inline]] inline void CTimeTagDetector::DetectPhotonRun(std::int64_t& afterpulse,
                                                                     std::int64_t backgroundTick,
                                                                     std::uint64_t& count,
                                                                     CRandom& random)
{
    std::int64_t limit = std::min(afterpulse, backgroundTick + 1);
    for (;;)
    {
        if (ChunkNext == Chunk.size())
        {
            if (Spans.empty())
            {
                break;
            }
            PlaceSpan();
            continue;
        }
        const std::int64_t tick = Chunk[ChunkNext];
        if (tick >= limit)
        {
            break;
        }
        ++ChunkNext;
        if (tick < DeadUntil)
        {
            SkipSignal(DeadUntil);
            continue;
        }
        Emit(tick);
        ++count;
        DeadUntil = tick + DeadTicks;
        if (ApFraction != 0.0)
        {
            AddAfterpulse(tick, random);
            if (const std::int64_t next = NextAfterpulse(); next < afterpulse)
            {
                afterpulse = next;
                limit = std::min(afterpulse, backgroundTick + 1);
            }
        }
        if (Stopped) [[unlikely]]
        {
            break;
        }
    }
}

// The earlier of the next afterpulse and the next background count (the
// afterpulse first at one tick), taken from its process.
[[gnu::always_inline]] inline CTimeTagDetector::ERareEvent
CTimeTagDetector::TakeRareEvent(std::int64_t afterpulse, std::int64_t backgroundTick,
                                std::int64_t high, CRandom& random, std::int64_t& tick)
{
    if (afterpulse < high && afterpulse <= backgroundTick)
    {
        tick = afterpulse;
        if (!Due.empty() && Due.front() == tick)
        {
            std::pop_heap(Due.begin(), Due.end(), std::greater<>());
            Due.pop_back();
        }
        else
        {
            --Pool;
            if (Pool != 0)
            {
                NextPool += PoolGap(random);
            }
        }
        return tick < DeadUntil ? ERareEvent::Lost : ERareEvent::Afterpulse;
    }
    if (backgroundTick < high)
    {
        tick = backgroundTick;
        // A Poisson process has no memory: after a lost count the next
        // one is drawn from the end of the dead time.
        const bool lost = tick < DeadUntil;
        NextBackground =
            (lost ? static_cast<double>(DeadUntil) : NextBackground) + BackgroundGap(random);
        return lost ? ERareEvent::Lost : ERareEvent::Background;
    }
    return ERareEvent::None;
}

std::uint64_t CTimeTagDetector::DetectStep(std::int64_t high, bool signal, CRandom& random)
{
    const bool background = BackgroundPerTick > 0.0;
    if (background && NextBackground < 0.0)
    {
        NextBackground = BackgroundGap(random); // the first of the run, from tick 0
    }
    // Most steps of an ordinary run: nothing to detect.
    if (!signal && NextAfterpulse() >= high &&
        !(background && NextBackground < static_cast<double>(high)))
    {
        StepStart = high;
        return 0;
    }
    std::uint64_t count = 0;
    // The step's events in tick order; at one tick afterpulses come first,
    // then photons, then background. Photons come in runs between the other
    // events, which are rare. A stop ends even a step of 10^9 events within
    // one block of tags.
    while (!Stopped)
    {
        std::int64_t afterpulse = std::min(NextAfterpulse(), high);
        const std::int64_t backgroundTick = background && NextBackground < static_cast<double>(high)
                                                ? static_cast<std::int64_t>(NextBackground)
                                                : high;
        DetectPhotonRun(afterpulse, backgroundTick, count, random);
        std::int64_t tick = 0;
        const ERareEvent event = TakeRareEvent(afterpulse, backgroundTick, high, random, tick);
        if (event == ERareEvent::None)
        {
            break;
        }
        if (event == ERareEvent::Lost)
        {
            continue;
        }
        Emit(tick);
        ++count;
        DeadUntil = tick + DeadTicks;
        if (event == ERareEvent::Background && ApFraction != 0.0)
        {
            AddAfterpulse(tick, random);
        }
    }
    StepStart = high;
    return count;
}

} // namespace vdm
