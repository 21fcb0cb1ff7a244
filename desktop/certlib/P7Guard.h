// The CMS classes report what fails inside a method as a new error that begins with the method's
// prefix, so nested failures read as a chain of prefixes.
#pragma once

#include <stdexcept>
#include <string>

namespace P7
{

template <class Work> auto Guarded(const char* prefix, Work&& work) -> decltype(work())
{
    try
    {
        return work();
    }
    catch (const std::exception& e)
    {
        throw std::runtime_error(std::string(prefix) + "Exception: " + e.what());
    }
    catch (...)
    {
        throw std::runtime_error(std::string(prefix) + "Unknown exception");
    }
}

} // namespace P7
