/*
 * Lets a test replace the current machine, inspect it and move its time. Loading builds a whole
 * Platform and hands it to set_platform(); the other functions ask platform() afresh on each call,
 * so they act on whatever machine is current then and build one if there is none. Results are
 * returned as copies: they outlive a replaced machine but do not follow later changes.
 */
#include "simapi.h"

#include "platform.h"

namespace sim {

void load_machine(const std::string &json_text, const std::string &base_dir, const std::string &source) {
    // Parsing and building finish before set_platform() is entered, so an exception from either
    // leaves the current machine untouched.
    set_platform(std::make_unique<Platform>(parse_machine(json_text, base_dir, source)));
}

void load_machine_file(const std::string &path) { set_platform(std::make_unique<Platform>(read_machine_file(path))); }

void load_default_machine() { set_default_platform_pending(); }

bool file_exists(const std::string &path) { return platform().vfs.find(path) != nullptr; }

std::string file_contents(const std::string &path) {
    std::string contents;
    if (!platform().vfs.contents(path, contents)) throw std::runtime_error("vek-sim: no readable file " + path);
    return contents;
}

void write_file(const std::string &path, const std::string &contents) { platform().vfs.add_file(path, contents); }

std::vector<std::string> trace() { return platform().trace_events(); }
void clear_trace() { platform().clear_trace(); }

DriverStatus driver() {
    const Platform &machine = platform();
    const Driver &module = machine.driver;
    DriverStatus status;
    status.present = module.state() != DriverState::Absent;
    status.loaded = module.loaded();
    std::shared_ptr<Node> node = machine.vfs.find("/dev/vek");
    // Something else at that path, such as a regular file, does not count as the node.
    status.node = node != nullptr && node->kind == NodeKind::CharDevice;
    status.major = module.major();
    status.references = module.references();
    status.version = module.version();
    status.run_domain = module.run_domain();
    status.requests = module.requests();
    status.delete_module_flags = module.delete_module_flags();
    return status;
}

uint64_t now_ns() { return platform().clock.now_ns(); }
void advance_ns(uint64_t ns) { platform().clock.advance_ns(ns); }

std::vector<std::string> syslog_lines() {
    std::vector<std::string> lines;
    for (const SyslogRecord &record : platform().syslog_records) lines.push_back(record.text);
    return lines;
}

SyslogOpen syslog_open() { return platform().syslog_open; }

}  // namespace sim
