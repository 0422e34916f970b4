// Runs several programs at once as child processes (two machines sharing a wire, for example) and collects what
// each printed and how it ended. See process.h for one program run to its end.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace testsupport {

struct Child {
    pid_t pid = -1;
    std::filesystem::path out, err;
    ProcessResult result;
    bool done = false;
};

// Starts `program` with `args` and exactly the environment `env` (plus PATH), in `workdir`; its output goes to
// files named after `name` there.
inline Child Start(const std::string &program, const std::vector<std::string> &args,
                   const std::map<std::string, std::string> &env, const std::filesystem::path &workdir,
                   const std::string &name) {
    Child child;
    child.out = workdir / (name + ".stdout");
    child.err = workdir / (name + ".stderr");
    child.pid = Spawn(program, args, env, workdir, child.out, child.err);
    return child;
}

// Takes the end of one child of `children` that has ended, if any; true when one did.
inline bool ReapOne(std::vector<Child> &children) {
    int status = 0;
    const pid_t ended = ::waitpid(-1, &status, WNOHANG);
    if (ended <= 0) return false;
    for (Child &child : children) {
        if (child.pid != ended) continue;
        child.done = true;
        child.result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        child.result.out = ReadFile(child.out);
        child.result.err = ReadFile(child.err);
    }
    return true;
}

// Kills every child of `children` still running (they then show exit status -1).
inline void KillRunning(std::vector<Child> &children) {
    for (Child &child : children) {
        if (!child.done && child.pid > 0) ::kill(child.pid, SIGKILL);
    }
}

inline size_t Running(const std::vector<Child> &children) {
    size_t running = 0;
    for (const Child &child : children) running += child.pid > 0 && !child.done ? 1 : 0;
    return running;
}

// Waits for every child, in whatever order they end; after `limit` the ones still running are killed (they then
// show exit status -1).
inline void WaitAll(std::vector<Child> &children, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (Running(children) > 0) {
        if (ReapOne(children)) continue;
        if (std::chrono::steady_clock::now() > give_up) KillRunning(children);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// One program of a pool: what Start takes.
struct Job {
    std::string program;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string name;  // its output files' name in the working folder
};

// Runs every job in `workdir`, at most `parallel` at a time, and returns their results in the jobs' order. Jobs
// still running `limit` after the pool started are killed (exit status -1); jobs not started by then are not run
// (exit status -1, no output).
inline std::vector<ProcessResult> RunPool(const std::vector<Job> &jobs, size_t parallel,
                                          const std::filesystem::path &workdir, std::chrono::seconds limit) {
    std::vector<Child> children(jobs.size());
    const auto give_up = std::chrono::steady_clock::now() + limit;
    size_t next = 0;
    bool killed = false;
    while ((!killed && next < jobs.size()) || Running(children) > 0) {
        while (!killed && next < jobs.size() && Running(children) < parallel) {
            const Job &job = jobs[next];
            children[next] = Start(job.program, job.args, job.env, workdir, job.name);
            ++next;
        }
        if (ReapOne(children)) continue;
        if (std::chrono::steady_clock::now() > give_up) {
            killed = true;
            KillRunning(children);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::vector<ProcessResult> results;
    for (const Child &child : children) results.push_back(child.result);
    return results;
}

}  // namespace testsupport
