// The file system of the simulated machine: files, directories, symbolic links, device nodes, generated
// files and the descriptor table, answering the file calls of the seam with Linux's results and errno.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace sim {

struct OpenFile;

// How descriptors of a generated file, a device node or a socket behave. Members left empty take the
// defaults noted.
struct FileOps {
    // Called on every open; returns 0 or the errno that refuses the open. May fill OpenFile::snapshot.
    std::function<int(OpenFile &)> open;
    // Default: reads OpenFile::snapshot from the descriptor's offset.
    std::function<ssize_t(OpenFile &, void *, size_t)> read;
    // Writes at OpenFile::offset (pwrite sets it for the call; the function advances it). Default: fails
    // with EINVAL.
    std::function<ssize_t(OpenFile &, const void *, size_t)> write;
    // Returns 0 or -1 with errno. Default: fails with ENOTTY.
    std::function<int(OpenFile &, unsigned long, void *)> ioctl;
    // The same as a plain function called with `direct_target`, for a node that answers millions of requests
    // (the driver's): when set it is called instead of `ioctl`, without std::function's indirections.
    int (*direct_ioctl)(void *target, unsigned long request, void *argument) = nullptr;
    void *direct_target = nullptr;
    bool seekable = true;   // lseek/pread/pwrite over the snapshot; otherwise they fail with ESPIPE
    bool mappable = false;  // mmap may map the descriptor
};

enum class NodeKind { Regular, Directory, Symlink, CharDevice, Special };

struct Node {
    NodeKind kind = NodeKind::Regular;
    mode_t mode = 0644;                   // permission bits
    std::string content;                  // regular file
    std::vector<std::string> children;    // directory: entry names in the order they were made
    std::string target;                   // symbolic link
    unsigned major = 0, minor = 0;        // character device
    std::shared_ptr<const FileOps> ops;   // generated file
    std::string export_path;              // regular file mirrored to this host file on every change
};

struct OpenFile {
    bool socket = false;
    std::string path;  // the path the node had when it was opened (symbolic links followed)
    int flags = 0;
    off_t offset = 0;
    std::shared_ptr<Node> node;  // null for sockets
    std::shared_ptr<const FileOps> ops;  // null for regular files and directories
    std::string snapshot;  // contents of a generated file as of its open
    size_t record = 0;     // position of a record-oriented device

    bool readable() const;
    bool writable() const;
};

class Vfs {
public:
    static constexpr int FIRST_DESCRIPTOR = 1000;
    // Each machine numbers its descriptors from its own base, so a descriptor kept from an earlier machine in
    // the same process never names a file of this one.
    static constexpr int DESCRIPTORS_PER_MACHINE = 1000;

    Vfs();
    int first_descriptor() const { return first_descriptor_; }
    Vfs(const Vfs &) = delete;
    Vfs &operator=(const Vfs &) = delete;

    // Building the machine. Missing parent directories are made; an existing node is replaced.
    void add_directory(const std::string &path, mode_t mode = 0755);
    void add_file(const std::string &path, const std::string &contents, mode_t mode = 0644);
    void add_symlink(const std::string &path, const std::string &target);
    void add_char_device(const std::string &path, unsigned major, unsigned minor, mode_t mode = 0600);
    void add_special(const std::string &path, std::shared_ptr<const FileOps> ops, mode_t mode = 0444);
    // Removes a node (a directory with everything in it). Returns false when there was none.
    bool remove(const std::string &path);
    // The node at `path`, or null.
    std::shared_ptr<Node> find(const std::string &path, bool follow = true) const;
    // Contents as a reader would see them (generated files are generated); false when not readable so.
    bool contents(const std::string &path, std::string &out);

    // Opens and accesses of `path` fail with `error`.
    void set_fault(const std::string &path, int error);
    // A regular file made at `path` is mirrored to `host_path`.
    void set_export(const std::string &path, const std::string &host_path);

    // What a character device node opens: `minor` < 0 matches every minor of `major`.
    void register_char_device(unsigned major, int minor, std::shared_ptr<const FileOps> ops);
    void unregister_char_device(unsigned major, int minor);
    // What a socket descriptor does.
    void set_socket_ops(std::shared_ptr<const FileOps> ops) { socket_ops_ = std::move(ops); }

    // The seam's file calls (results and errno as on Linux).
    int open(const char *path, int flags, mode_t mode);
    int close(int fd);
    ssize_t read(int fd, void *buffer, size_t count);
    ssize_t write(int fd, const void *buffer, size_t count);
    ssize_t pread(int fd, void *buffer, size_t count, off_t offset);
    ssize_t pwrite(int fd, const void *buffer, size_t count, off_t offset);
    off_t lseek(int fd, off_t offset, int whence);
    int access(const char *path, int mode);
    int unlink(const char *path);
    int mknod(const char *path, mode_t mode, dev_t device);
    ssize_t readlink(const char *path, char *buffer, size_t size);
    int list_directory(const char *path, std::vector<std::string> &names);
    // Every request to the driver comes here: a plain function of the node is called at once (it gets no open
    // file, so the call may close its own descriptor); the rest below.
    // The last descriptor whose node has a plain function is remembered with it until a descriptor is opened or
    // closed: a program sends millions of requests on one descriptor.
    int ioctl(int fd, unsigned long request, void *argument) {
        if (fd == direct_fd_) return direct_ioctl_(direct_target_, request, argument);
        OpenFile *file = descriptor(fd);
        const FileOps *ops = file != nullptr ? file->ops.get() : nullptr;
        if (ops != nullptr && ops->direct_ioctl != nullptr) {
            direct_fd_ = fd;
            direct_ioctl_ = ops->direct_ioctl;
            direct_target_ = ops->direct_target;
            return ops->direct_ioctl(ops->direct_target, request, argument);
        }
        return ioctl_by_function(file, request, argument);
    }
    int socket(int domain, int type, int protocol);

    // The open descriptor `fd`, or null.
    OpenFile *descriptor(int fd) {
        const size_t index = static_cast<size_t>(fd) - static_cast<size_t>(first_descriptor_);
        return fd >= first_descriptor_ && index < by_number_.size() ? by_number_[index] : nullptr;
    }
    size_t open_descriptors() const { return files_.size(); }

private:
    struct Resolved {
        int error = 0;
        std::string key;              // normalized path of the (possibly missing) final node
        std::shared_ptr<Node> node;   // null when missing
    };
    Resolved resolve(const char *path, bool follow_last) const;
    std::shared_ptr<Node> lookup(const std::string &key) const;
    void insert(const std::string &key, std::shared_ptr<Node> node);
    int fault_for(const char *path, const std::string &resolved) const;
    int ioctl_by_function(OpenFile *file, unsigned long request, void *argument);
    std::shared_ptr<const FileOps> char_device(unsigned major, unsigned minor) const;
    int allocate(OpenFile file);
    ssize_t write_at(OpenFile &file, const void *buffer, size_t count, off_t offset);
    // Writes a node's whole content to its host file (`export_path`), or only bytes [from, to) of it.
    void mirror(const Node &node) const;
    void mirror_range(const Node &node, size_t from, size_t to, bool whole) const;

    std::map<std::string, std::shared_ptr<Node>> nodes_;
    std::map<std::string, int> faults_;
    std::map<std::string, std::string> exports_;
    std::map<std::pair<unsigned, int>, std::shared_ptr<const FileOps>> char_devices_;
    std::shared_ptr<const FileOps> socket_ops_;
    std::map<int, OpenFile> files_;
    std::vector<OpenFile *> by_number_;  // files_ by descriptor less first_descriptor_, for calls on one
    // ioctl()'s remembered descriptor (-1: none) and its node's plain function; every open and close forgets it.
    int direct_fd_ = -1;
    decltype(FileOps::direct_ioctl) direct_ioctl_ = nullptr;
    decltype(FileOps::direct_target) direct_target_ = nullptr;
    // A descriptor closed while one of its own requests runs stays here until the outermost request returns.
    unsigned ioctl_depth_ = 0;
    std::vector<std::map<int, OpenFile>::node_type> closed_in_ioctl_;
    int first_descriptor_ = FIRST_DESCRIPTOR;
};

// Lexical normal form of a path: repeated and trailing slashes and "." components dropped.
std::string normalize_path(const std::string &path);

}  // namespace sim
