// The emulator program started by a test with its own arguments, its standard output read line by
// line, ended (SIGTERM) when the object goes unless it ended by itself.
#pragma once

#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace CardEmu::Bench
{

class EmulatorProgram
{
  public:
    // program and its arguments, as for execv.
    explicit EmulatorProgram(std::vector<std::string> args)
    {
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        lines_ = fdopen(out[0], "r");
    }
    ~EmulatorProgram()
    {
        if (pid_ > 0)
        {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (lines_ != nullptr)
            std::fclose(lines_);
    }
    EmulatorProgram(const EmulatorProgram&) = delete;
    EmulatorProgram& operator=(const EmulatorProgram&) = delete;

    // The next line of its output; empty at its end.
    std::string Line()
    {
        char line[256] = {};
        return lines_ != nullptr && std::fgets(line, sizeof line, lines_) != nullptr ? line : "";
    }
    // Ends the program (SIGTERM) unless it ended by itself; what it wrote until then.
    std::string Stop()
    {
        if (pid_ > 0)
            kill(pid_, SIGTERM);
        std::string out;
        for (std::string line = Line(); !line.empty(); line = Line())
            out += line;
        Wait();
        return out;
    }
    // Waits for the program to end by itself; its exit status, -1 otherwise.
    int Wait()
    {
        int status = 0;
        const bool ended = pid_ > 0 && waitpid(pid_, &status, 0) == pid_;
        pid_ = -1;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    FILE* lines_ = nullptr;
};

} // namespace CardEmu::Bench
