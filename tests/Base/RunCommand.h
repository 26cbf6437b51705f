#pragma once

// Runs a shell command line for a test and keeps what it wrote on its standard output and how
// it ended. Suites outside tests/Base include it as "../Base/RunCommand.h".

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace testrun {

struct CommandResult {
    bool started = false;  // the shell could be started
    int status = -1;       // the wait status pclose gave
    std::string output;    // all of its standard output

    bool exited() const { return started && WIFEXITED(status); }
    // The exit code, or -1 when the command did not end normally.
    int exitCode() const { return exited() ? WEXITSTATUS(status) : -1; }
};

// Runs `command` through the shell and reads its standard output to the end.
inline CommandResult runCommand(const std::string& command) {
    CommandResult r;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return r;
    r.started = true;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.output.append(buffer, n);
    r.status = ::pclose(pipe);
    return r;
}

}  // namespace testrun
