#pragma once

#include "random/Random.h"

namespace vdm::test
{

// The engine of a source after n further raw outputs, to check how many
// outputs a draw consumed.
inline CMersenneTwister64 Advanced(const CRandom& random, unsigned long long n)
{
    CMersenneTwister64 engine = random.State();
    engine.discard(n);
    return engine;
}

} // namespace vdm::test
