// Programs the library runs. None runs for real: each run is recorded and its scripted effect applied.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sim {

class Platform;

// The effect of running a program with `argv` (argv[0] included); returns its exit status.
using ProgramEffect = std::function<int(const std::vector<std::string> &argv)>;

struct ProgramRun {
    std::string path;
    std::vector<std::string> argv;
};

class Programs {
public:
    static constexpr int NOT_FOUND = 127;  // the status of a program without an effect

    explicit Programs(Platform &platform);
    Programs(const Programs &) = delete;
    Programs &operator=(const Programs &) = delete;

    // Registers (or replaces) the effect of the program at `path`.
    void on(const std::string &path, ProgramEffect effect);
    int run(const char *path, const char *const argv[]);
    const std::vector<ProgramRun> &runs() const { return runs_; }

private:
    Platform &platform_;
    std::map<std::string, ProgramEffect> effects_;
    std::vector<ProgramRun> runs_;
};

}  // namespace sim
