#pragma once

#include <stdexcept>
#include <string>

namespace vdm
{

// The run's output folder could not be created: the run cannot go on.
class COutputDirError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

} // namespace vdm
