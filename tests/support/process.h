// Runs a program as a child process and collects what it printed and how it ended.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
    int exit_status = -1;  // -1 when it did not exit normally
    std::string out;
    std::string err;
};

inline std::string ReadFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::filesystem::path &path, const std::string &contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vek-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Starts `program` with `args` and exactly the environment `env` (plus PATH, and the run's MAP_USER_MODE when `env`
// names none), in `workdir`, its standard input
// /dev/null and its output in `out_file` and `err_file`; `uid`, when not -1, is the user the child runs as.
// Returns the child's pid (-1 when it could not be started).
inline pid_t Spawn(const std::string &program, const std::vector<std::string> &args,
                   const std::map<std::string, std::string> &env, const std::filesystem::path &workdir,
                   const std::filesystem::path &out_file, const std::filesystem::path &err_file, int uid = -1) {
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    for (const auto &[key, value] : env) env_text.push_back(key + "=" + value);
    // The run's register access mode (accessmode.h) reaches every program that does not pin its own.
    if (const char *mode = std::getenv("MAP_USER_MODE"); mode != nullptr && env.count("MAP_USER_MODE") == 0)
        env_text.push_back(std::string("MAP_USER_MODE=") + mode);
    std::vector<char *> argv, envp;
    for (auto &text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);
    for (auto &text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);

    const pid_t child = ::fork();
    if (child == 0) {
        if (::chdir(workdir.c_str()) != 0) ::_exit(126);
        const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null_in = ::open("/dev/null", O_RDONLY);
        ::dup2(null_in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (uid != -1 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(125);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    return child;
}

// Runs `program` with `args` and exactly the environment `env` (plus PATH), in `workdir`.
// `uid`, when not -1, is the user the child runs as.
inline ProcessResult Run(const std::string &program, const std::vector<std::string> &args,
                         const std::map<std::string, std::string> &env, const std::filesystem::path &workdir,
                         int uid = -1) {
    ProcessResult result;
    const std::filesystem::path out_file = workdir / ".stdout";
    const std::filesystem::path err_file = workdir / ".stderr";
    const pid_t child = Spawn(program, args, env, workdir, out_file, err_file, uid);
    int status = 0;
    ::waitpid(child, &status, 0);
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = ReadFile(out_file);
    result.err = ReadFile(err_file);
    return result;
}

inline std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace testsupport
