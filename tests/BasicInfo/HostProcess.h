#pragma once

// A norix-comhost child process for the control suites: lines in on its standard input, JSON
// lines out of its standard output, event lines kept apart from command replies.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "ControlCalls.h"

namespace ctltest {

// A norix-comhost child: lines in on its standard input, JSON lines out of its standard output.
class HostProcess {
public:
    explicit HostProcess(std::string program) : m_program(std::move(program)) {}
    bool start() {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
        m_pid = fork();
        if (m_pid < 0) return false;
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execl(m_program.c_str(), m_program.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
        return true;
    }
    ~HostProcess() {
        if (m_in >= 0) close(m_in);
        if (m_out >= 0) close(m_out);
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    void send(const std::string& line) {
        std::string l = line + "\n";
        ASSERT_EQ(write(m_in, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    // The next output line, or null when none comes in time.
    Json::Value next(int timeoutMs = 30000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const size_t eol = m_buffer.find('\n');
            if (eol != std::string::npos) {
                std::string line = m_buffer.substr(0, eol);
                m_buffer.erase(0, eol + 1);
                return parse(line);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Json::Value();
            pollfd p = {m_out, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = read(m_out, chunk, sizeof(chunk));
            if (n <= 0) return Json::Value();
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
    }
    // Sends a command and returns its reply line (event lines before it are kept in events).
    Json::Value command(const std::string& line) {
        send(line);
        for (;;) {
            Json::Value v = next();
            if (v.isNull() || v.isMember("op")) return v;
            events.push_back(v);
        }
    }
    // The method result of a call line, parsed.
    Json::Value result(const std::string& line) {
        Json::Value v = command(line);
        EXPECT_EQ(v["hr"].asInt64(), 0) << line << " " << v.toStyledString();
        return parse(v["result"].asString());
    }
    int finish() {
        close(m_in);
        m_in = -1;
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::vector<Json::Value> events;

private:
    std::string m_program;
    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
    std::string m_buffer;
};

}  // namespace ctltest
