// A child process with its standard input and output on pipes: tests drive
// tonvexa-cmd (or tonvexa-emulate ... -- tonvexa-cmd) through it line by
// line. Every read waits at most the time given.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.hpp"

extern char** environ;

namespace tonvexa::test {

class RunnerProcess {
public:
    using Millis = std::chrono::milliseconds;

    // Starts `argv` (argv[0] a path) with this process's environment, `env`
    // ("NAME=value" each) added or put in place of the same names.
    explicit RunnerProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> envs;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('=') + 1);
            bool replaced = false;
            for (const auto& mine : env) replaced = replaced || mine.starts_with(name);
            if (!replaced) envs.push_back(entry);
        }
        envs.insert(envs.end(), env.begin(), env.end());
        std::vector<char*> cargv, cenv;
        for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
        cargv.push_back(nullptr);
        for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
        cenv.push_back(nullptr);
        const int r = posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_child_ = in[1];
        from_child_ = out[0];
        if (r != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + argv[0]);
        }
    }
    ~RunnerProcess() {
        close_input();
        if (from_child_ >= 0) ::close(from_child_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    RunnerProcess(const RunnerProcess&) = delete;
    RunnerProcess& operator=(const RunnerProcess&) = delete;

    void send(const std::string& line) {
        const std::string text = line + "\n";
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(to_child_, text.data() + done, text.size() - done);
            if (n <= 0) throw std::runtime_error("the runner does not take input");
            done += static_cast<std::size_t>(n);
        }
    }
    void send(const Json& line) { send(json_text(line)); }
    void close_input() {
        if (to_child_ >= 0) ::close(to_child_);
        to_child_ = -1;
    }

    // The next output line, or nullopt at the end of the output or when
    // nothing came within `timeout`.
    std::optional<std::string> next_line(Millis timeout = Millis(10000)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            if (eof_) return std::nullopt;
            const auto left = std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{from_child_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            const ssize_t n = ::read(from_child_, chunk, sizeof chunk);
            if (n <= 0) eof_ = true;
            else buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // The next line that is a JSON object (other lines are kept in
    // `other_lines`), or nullopt.
    std::optional<Json> next_json(Millis timeout = Millis(10000)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now());
            auto line = next_line(std::max(left, Millis(0)));
            if (!line) return std::nullopt;
            Json j = Json::parse(*line, nullptr, false);
            if (!j.is_discarded() && j.is_object()) return j;
            other_lines.push_back(*line);
        }
    }

    // Every JSON line up to the end of the output (at most `timeout`).
    std::vector<Json> all_json(Millis timeout = Millis(30000)) {
        std::vector<Json> lines;
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now());
            auto j = next_json(std::max(left, Millis(0)));
            if (!j) return lines;
            lines.push_back(std::move(*j));
        }
    }

    // The exit code, or nullopt when the process did not end within `timeout`.
    std::optional<int> wait_exit(Millis timeout = Millis(10000)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                if (WIFEXITED(status)) return WEXITSTATUS(status);
                return 128 + WTERMSIG(status);
            }
            ::usleep(10000);
        }
        return std::nullopt;
    }

    std::vector<std::string> other_lines;

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string buffer_;
    bool eof_ = false;
};

}  // namespace tonvexa::test
