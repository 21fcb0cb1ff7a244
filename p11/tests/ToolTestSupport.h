// Outside programs run by tests: a command's output and status, and
// pkcs11-tool on the built module.
#pragma once

#include <cstdio>
#include <string>

namespace tooltest
{
// Standard output of the command (run by the shell); status as pclose gives it.
inline std::string RunCommand(const std::string& command, int& status)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
    {
        status = -1;
        return output;
    }
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    status = pclose(pipe);
    return output;
}

// pkcs11-tool with the module and the arguments, its standard error with the output.
inline std::string RunPkcs11Tool(const std::string& arguments, int& status)
{
    return RunCommand(
        std::string("pkcs11-tool --module '") + DUNVALE_MODULE_PATH + "' " + arguments + " 2>&1", status);
}
} // namespace tooltest
