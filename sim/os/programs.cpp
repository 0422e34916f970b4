#include "programs.h"

#include <cerrno>
#include <unistd.h>

#include "platform.h"

namespace sim {

Programs::Programs(Platform &platform) : platform_(platform) {
    // insmod loads the module from its file (the bare module name on old kernels).
    on("/sbin/insmod", [this](const std::vector<std::string> &argv) {
        const std::string module_dir = "/lib/modules/" + platform_.config.kernel_release + "/kernel/drivers/net/";
        const std::string name = Driver::MODULE_NAME;
        if (argv.size() < 2) return 1;
        const std::string &module = argv.back();
        bool known = module == module_dir + name + ".ko" || module == module_dir + name + "/" + name + ".ko" || module == name;
        Driver &driver = platform_.driver;
        if (!known || driver.state() != DriverState::Loadable || driver.loader() != DriverLoader::Insmod) return 1;
        driver.load();
        return 0;
    });
    // modprobe finds the module by name.
    on("/sbin/modprobe", [this](const std::vector<std::string> &argv) {
        bool named = argv.size() >= 2 && argv.back() == Driver::MODULE_NAME;
        Driver &driver = platform_.driver;
        if (!named) return 1;
        if (driver.loaded()) return 0;
        if (driver.state() != DriverState::Loadable) return 1;
        driver.load();
        return 0;
    });
}

void Programs::on(const std::string &path, ProgramEffect effect) { effects_[path] = std::move(effect); }

int Programs::run(const char *path, const char *const argv[]) {
    if (path == nullptr || argv == nullptr) {
        errno = EFAULT;
        return -1;
    }
    ProgramRun run{path, {}};
    std::string event = std::string("run ") + path;
    for (size_t i = 0; argv[i] != nullptr; ++i) {
        run.argv.emplace_back(argv[i]);
        if (i > 0) event += std::string(" ") + argv[i];
    }
    runs_.push_back(run);
    platform_.trace(event);
    auto found = effects_.find(run.path);
    if (found == effects_.end()) return NOT_FOUND;
    // A module program the machine does not have cannot be started (errno as the failed start leaves it).
    if (platform_.vfs.access(path, X_OK) != 0) return -1;
    ProgramEffect effect = found->second;
    return effect(run.argv);
}

}  // namespace sim
