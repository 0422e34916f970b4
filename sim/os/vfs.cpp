/*
 * Keeps a whole file tree in memory and answers file calls on it with Linux's results, returning
 * -1 and setting errno on failure. The tree is a map from normalized path to shared node, and
 * directories also list their children's names; insert() and remove() keep the two in step. Calls
 * that take a path go through resolve(), which follows links and "..". open() turns the node into
 * an entry of the descriptor table, and calls on descriptors then go either to the node's FileOps
 * or to its content. Changes to a regular file with an export path are also written to the host.
 */
#include "vfs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace sim {

namespace {

// Links followed in one resolution; the 41st ends it with ELOOP, which is what stops links that
// point at each other.
constexpr int MAX_LINKS = 40;

// Empty parts are dropped, so "/a//b/" gives "a" and "b". Whether the path was absolute is lost
// here, and callers look at the first character themselves.
std::deque<std::string> split(const std::string &path) {
    std::deque<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Directory keys: "/" for the root and "." for the working directory; relative paths live below ".".
std::string join(const std::string &dir, const std::string &name) {
    if (dir == "/") return "/" + name;
    if (dir == ".") return name;
    return dir + "/" + name;
}

// Works on the text of the key alone: "/a" gives "/", "a/b" gives "a" and "a" gives ".". The root
// and the working directory are their own parents, so ".." cannot climb above them.
std::string parent_of(const std::string &key) {
    if (key == "/" || key == ".") return key;
    size_t slash = key.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return key.substr(0, slash);
}

std::string name_of(const std::string &key) {
    size_t slash = key.rfind('/');
    return slash == std::string::npos ? key : key.substr(slash + 1);
}

int fail(int error) {
    errno = error;
    return -1;
}

// Copies at most what is left after the offset and advances it. An offset at or past the end reads
// as end of file.
ssize_t read_snapshot(OpenFile &file, void *buffer, size_t count) {
    const std::string &data = file.snapshot;
    if (static_cast<size_t>(file.offset) >= data.size()) return 0;
    size_t n = std::min(count, data.size() - static_cast<size_t>(file.offset));
    std::memcpy(buffer, data.data() + file.offset, n);
    file.offset += static_cast<off_t>(n);
    return static_cast<ssize_t>(n);
}

}  // namespace

// "./a//b/" becomes "a/b", and an empty path stays empty. A ".." is kept like any other name,
// since only resolve() steps up on it.
std::string normalize_path(const std::string &path) {
    if (path.empty()) return path;
    std::string key = path[0] == '/' ? "/" : ".";
    for (const std::string &part : split(path)) {
        if (part != ".") key = join(key, part);
    }
    return key;
}

// The access mode is a value to compare, not a set of bits: O_RDONLY is 0 and could not be found
// by a bit test.
bool OpenFile::readable() const { return (flags & O_ACCMODE) == O_RDONLY || (flags & O_ACCMODE) == O_RDWR; }
bool OpenFile::writable() const { return (flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR; }

namespace {
int g_machines_made = 0;
}  // namespace

Vfs::Vfs() : socket_ops_(std::make_shared<FileOps>()) {
    // The third machine of a process starts at 1000 + 2 * 1000 = 3000. The modulo bounds the
    // numbers, so the bases repeat after 1000 machines.
    first_descriptor_ = FIRST_DESCRIPTOR + (g_machines_made++ % 1000) * DESCRIPTORS_PER_MACHINE;
    auto root = std::make_shared<Node>();
    root->kind = NodeKind::Directory;
    root->mode = 0755;
    nodes_["/"] = root;
    // A copy, not a second name for the root: absolute and relative paths form two separate trees,
    // each with its own list of children.
    nodes_["."] = std::make_shared<Node>(*root);
}

std::shared_ptr<Node> Vfs::lookup(const std::string &key) const {
    auto found = nodes_.find(key);
    return found == nodes_.end() ? nullptr : found->second;
}

// Takes the components from a queue while `current` holds the directory reached so far, already
// free of links. There are three outcomes: an error, a node with its key, or a key without a node
// when only the last component is missing.
Vfs::Resolved Vfs::resolve(const char *path, bool follow_last) const {
    Resolved result;
    if (path == nullptr) {
        result.error = EFAULT;
        return result;
    }
    if (*path == '\0') {
        result.error = ENOENT;
        return result;
    }
    std::string current = path[0] == '/' ? "/" : ".";
    std::deque<std::string> parts = split(path);
    int links = 0;
    while (!parts.empty()) {
        std::string part = std::move(parts.front());
        parts.pop_front();
        if (part == ".") continue;
        // Because `current` has its links resolved, ".." after a link steps up from the link's
        // target, not from the directory that holds the link.
        if (part == "..") {
            current = parent_of(current);
            continue;
        }
        std::string next = join(current, part);
        std::shared_ptr<Node> node = lookup(next);
        bool last = parts.empty();
        if (node == nullptr) {
            if (!last) {
                result.error = ENOENT;
                return result;
            }
            // Not an error, so that open() with O_CREAT and mknod() learn where to put the new
            // node. For a followed link whose target is missing, this is the target's key, and the
            // target gets created.
            result.key = next;
            return result;
        }
        if (node->kind == NodeKind::Symlink && (!last || follow_last)) {
            if (++links > MAX_LINKS) {
                result.error = ELOOP;
                return result;
            }
            std::deque<std::string> target = split(node->target);
            // The target's parts go in front of what is left. With /a/l pointing to "b/c", the
            // path /a/l/d continues from "/a" with b, c, d and ends at /a/b/c/d; an absolute
            // target restarts from the root.
            parts.insert(parts.begin(), target.begin(), target.end());
            // Not `= "/"`: g++ 12 at -O3 reports a false -Wrestrict overlap for that assignment.
            if (!node->target.empty() && node->target[0] == '/') current = std::string(1, '/');
            continue;
        }
        if (!last && node->kind != NodeKind::Directory) {
            result.error = ENOTDIR;
            return result;
        }
        current = next;
    }
    result.key = current;
    result.node = lookup(current);
    return result;
}

void Vfs::insert(const std::string &key, std::shared_ptr<Node> node) {
    std::string parent = parent_of(key);
    // add_directory() comes back here for its own parent, so the chain of missing directories is
    // made from the top down. It ends at "/" or ".", which are present from the constructor on.
    if (lookup(parent) == nullptr) add_directory(parent);
    std::shared_ptr<Node> dir = lookup(parent);
    // Removing the old node first also drops its name from the parent and, for a directory,
    // everything below it. Without this the name would be listed twice.
    if (nodes_.count(key) != 0) remove(key);
    dir->children.push_back(name_of(key));
    nodes_[key] = std::move(node);
}

void Vfs::add_directory(const std::string &path, mode_t mode) {
    std::string key = normalize_path(path);
    std::shared_ptr<Node> existing = lookup(key);
    // An existing directory keeps its mode and its children; a node of another kind is replaced.
    if (existing != nullptr && existing->kind == NodeKind::Directory) return;
    auto node = std::make_shared<Node>();
    node->kind = NodeKind::Directory;
    node->mode = mode;
    insert(key, std::move(node));
}

void Vfs::add_file(const std::string &path, const std::string &contents, mode_t mode) {
    std::string key = normalize_path(path);
    auto node = std::make_shared<Node>();
    node->mode = mode;
    node->content = contents;
    // The export is looked up only when the file is made, so set_export() has to come before
    // add_file() or the creating open().
    auto exported = exports_.find(key);
    if (exported != exports_.end()) node->export_path = exported->second;
    insert(key, node);
    mirror(*node);
}

void Vfs::add_symlink(const std::string &path, const std::string &target) {
    auto node = std::make_shared<Node>();
    node->kind = NodeKind::Symlink;
    node->mode = 0777;
    // The text is stored as given and read only when a path is resolved, so the target may be made
    // later or be missing.
    node->target = target;
    insert(normalize_path(path), std::move(node));
}

void Vfs::add_char_device(const std::string &path, unsigned major, unsigned minor, mode_t mode) {
    auto node = std::make_shared<Node>();
    node->kind = NodeKind::CharDevice;
    node->mode = mode;
    // Only the numbers are stored. open() looks up the behaviour by them, so the driver can be
    // registered after the node is made.
    node->major = major;
    node->minor = minor;
    insert(normalize_path(path), std::move(node));
}

void Vfs::add_special(const std::string &path, std::shared_ptr<const FileOps> ops, mode_t mode) {
    auto node = std::make_shared<Node>();
    node->kind = NodeKind::Special;
    node->mode = mode;
    node->ops = std::move(ops);
    insert(normalize_path(path), std::move(node));
}

bool Vfs::remove(const std::string &path) {
    std::string key = normalize_path(path);
    if (key == "/" || key == ".") return false;
    auto found = nodes_.find(key);
    if (found == nodes_.end()) return false;
    if (found->second->kind == NodeKind::Directory) {
        // A copy is needed because each nested remove() erases its name from the very list being
        // walked.
        std::vector<std::string> children = found->second->children;
        for (const std::string &child : children) remove(join(key, child));
    }
    nodes_.erase(key);
    std::vector<std::string> &siblings = lookup(parent_of(key))->children;
    // Relies on insert() having listed each node once in its parent; the result of the search is
    // not checked. Descriptors still open hold the node themselves and go on using it.
    siblings.erase(std::find(siblings.begin(), siblings.end(), name_of(key)));
    return true;
}

// A missing node and a failed resolution both give null. Faults set with set_fault() are not
// consulted, nor are permission bits.
std::shared_ptr<Node> Vfs::find(const std::string &path, bool follow) const {
    Resolved resolved = resolve(path.c_str(), follow);
    return resolved.error == 0 ? resolved.node : nullptr;
}

bool Vfs::contents(const std::string &path, std::string &out) {
    std::shared_ptr<Node> node = find(path);
    if (node == nullptr) return false;
    if (node->kind == NodeKind::Regular) {
        out = node->content;
        return true;
    }
    if (node->kind == NodeKind::Special) {
        // Runs the open function on a temporary OpenFile that never gets a descriptor and hands
        // out the snapshot it made. The read function is not called, so data served only through
        // it does not show up here.
        OpenFile file;
        file.path = normalize_path(path);
        file.node = node;
        file.ops = node->ops;
        if (node->ops->open && node->ops->open(file) != 0) return false;
        out = file.snapshot;
        return true;
    }
    return false;
}

void Vfs::set_fault(const std::string &path, int error) { faults_[normalize_path(path)] = error; }

void Vfs::set_export(const std::string &path, const std::string &host_path) {
    exports_[normalize_path(path)] = host_path;
}

void Vfs::register_char_device(unsigned major, int minor, std::shared_ptr<const FileOps> ops) {
    char_devices_[{major, minor}] = std::move(ops);
}

void Vfs::unregister_char_device(unsigned major, int minor) { char_devices_.erase({major, minor}); }

std::shared_ptr<const FileOps> Vfs::char_device(unsigned major, unsigned minor) const {
    auto found = char_devices_.find({major, static_cast<int>(minor)});
    // An exact minor wins over the entry for the whole major, which is searched for under minor
    // -1.
    if (found == char_devices_.end()) found = char_devices_.find({major, -1});
    return found == char_devices_.end() ? nullptr : found->second;
}

int Vfs::fault_for(const char *path, const std::string &resolved) const {
    if (faults_.empty() || path == nullptr) return 0;
    // The path is tried as the caller spelled it and then as resolved, so a fault set on a link or
    // on its target takes effect either way.
    auto found = faults_.find(normalize_path(path));
    if (found == faults_.end() && !resolved.empty()) found = faults_.find(resolved);
    return found == faults_.end() ? 0 : found->second;
}

void Vfs::mirror(const Node &node) const { mirror_range(node, 0, node.content.size(), true); }

void Vfs::mirror_range(const Node &node, size_t from, size_t to, bool whole) const {
    if (node.export_path.empty()) return;
    // A change writes only its own bytes: a log appended to line by line costs each line once, not the whole
    // file again.
    int fd = ::open(node.export_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (whole ? O_TRUNC : 0), 0644);
    bool ok = fd >= 0;
    size_t done = from;
    while (ok && done < to) {
        // Short writes continue from `done` and interrupted ones are repeated. Other failures are
        // only reported on stderr, and the simulated write succeeds all the same.
        ssize_t n = ::pwrite(fd, node.content.data() + done, to - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    if (fd >= 0) ::close(fd);
    if (!ok) std::fprintf(stderr, "vek-sim: cannot write %s: %s\n", node.export_path.c_str(), std::strerror(errno));
}

int Vfs::allocate(OpenFile file) {
    // Finds the lowest free number, as Linux does: files_ is sorted, so the first mismatch is a
    // gap. With 1000, 1001 and 1003 open, the result is 1002.
    int fd = first_descriptor_;
    for (const auto &entry : files_) {
        if (entry.first != fd) break;
        ++fd;
    }
    OpenFile &opened = files_.emplace(fd, std::move(file)).first->second;
    const size_t index = static_cast<size_t>(fd - first_descriptor_);
    if (index >= by_number_.size()) by_number_.resize(index + 1, nullptr);
    // The pointer stays good until the descriptor is closed, because a std::map does not move its
    // entries.
    by_number_[index] = &opened;
    direct_fd_ = -1;
    return fd;
}

int Vfs::open(const char *path, int flags, mode_t mode) {
    int access_mode = flags & O_ACCMODE;
    if (access_mode != O_RDONLY && access_mode != O_WRONLY && access_mode != O_RDWR) return fail(EINVAL);
    bool writing = access_mode != O_RDONLY;
    Resolved resolved = resolve(path, (flags & O_NOFOLLOW) == 0);
    // Comes before the resolution error, so a fault can be set on a path that does not exist and
    // its error wins over ENOENT.
    if (int error = fault_for(path, resolved.key)) return fail(error);
    if (resolved.error != 0) return fail(resolved.error);
    std::shared_ptr<Node> node = resolved.node;
    if (node == nullptr) {
        if ((flags & O_CREAT) == 0) return fail(ENOENT);
        std::shared_ptr<Node> dir = lookup(parent_of(resolved.key));
        if (dir == nullptr) return fail(ENOENT);
        if (dir->kind != NodeKind::Directory) return fail(ENOTDIR);
        node = std::make_shared<Node>();
        // Acts as a fixed umask of 022: a requested 0666 becomes 0644. The permission checks below
        // are skipped for a new file, so one made with mode 0444 can still be written through this
        // descriptor.
        node->mode = mode & 0777 & ~0022;
        auto exported = exports_.find(resolved.key);
        if (exported != exports_.end()) node->export_path = exported->second;
        insert(resolved.key, node);
        mirror(*node);
    } else {
        if ((flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) return fail(EEXIST);
        if (node->kind == NodeKind::Symlink) return fail(ELOOP);  // O_NOFOLLOW on a link
        if ((flags & O_DIRECTORY) != 0 && node->kind != NodeKind::Directory) return fail(ENOTDIR);
        if (node->kind == NodeKind::Directory && writing) return fail(EISDIR);
        // Only the owner's bits count, here and in access().
        if (access_mode != O_WRONLY && (node->mode & 0400) == 0) return fail(EACCES);
        if (writing && (node->mode & 0200) == 0) return fail(EACCES);
        if ((flags & O_TRUNC) != 0 && writing && node->kind == NodeKind::Regular) {
            node->content.clear();
            mirror(*node);
        }
    }
    OpenFile file;
    file.path = resolved.key;
    file.flags = flags;
    file.node = node;
    if (node->kind == NodeKind::Special) file.ops = node->ops;
    if (node->kind == NodeKind::CharDevice) {
        file.ops = char_device(node->major, node->minor);
        if (file.ops == nullptr) return fail(ENXIO);
    }
    if (file.ops != nullptr && file.ops->open) {
        // The function sees a local object that is moved into the table afterwards, so it must not
        // keep the address. A nonzero result refuses the open before a descriptor is used up.
        if (int error = file.ops->open(file)) return fail(error);
    }
    return allocate(std::move(file));
}

int Vfs::close(int fd) {
    // extract() unlinks the entry without destroying or moving the OpenFile. A request still
    // running on it can therefore keep its reference while the handle waits in closed_in_ioctl_.
    auto node = files_.extract(fd);
    if (node.empty()) return fail(EBADF);
    by_number_[static_cast<size_t>(fd - first_descriptor_)] = nullptr;
    // The number can be handed out again, and a remembered one would send requests to the old
    // node's function.
    direct_fd_ = -1;
    if (ioctl_depth_ > 0) closed_in_ioctl_.push_back(std::move(node));
    return 0;
}

ssize_t Vfs::read(int fd, void *buffer, size_t count) {
    OpenFile *file = descriptor(fd);
    if (file == nullptr || !file->readable()) return fail(EBADF);
    if (buffer == nullptr && count != 0) return fail(EFAULT);
    // Sockets have no node but do have ops, so they are turned away before either is used.
    if (file->socket) return fail(ENOTCONN);
    if (file->ops != nullptr) return file->ops->read ? file->ops->read(*file, buffer, count) : read_snapshot(*file, buffer, count);
    if (file->node->kind == NodeKind::Directory) return fail(EISDIR);
    const std::string &data = file->node->content;
    if (static_cast<size_t>(file->offset) >= data.size()) return 0;
    size_t n = std::min(count, data.size() - static_cast<size_t>(file->offset));
    std::memcpy(buffer, data.data() + file->offset, n);
    file->offset += static_cast<off_t>(n);
    return static_cast<ssize_t>(n);
}

ssize_t Vfs::write_at(OpenFile &file, const void *buffer, size_t count, off_t offset) {
    std::string &data = file.node->content;
    size_t at = static_cast<size_t>(offset);
    const size_t before = data.size();
    // Zeros fill a gap before the offset. Writing 3 bytes at offset 10 of a 4-byte file makes it
    // 13 bytes long, and bytes 4 to 12 are mirrored.
    if (data.size() < at + count) data.resize(at + count, '\0');
    if (count != 0) std::memcpy(data.data() + at, buffer, count);
    // What changed: the bytes written and the zeros of a gap before them.
    mirror_range(*file.node, std::min(at, before), at + count, false);
    return static_cast<ssize_t>(count);
}

ssize_t Vfs::write(int fd, const void *buffer, size_t count) {
    OpenFile *file = descriptor(fd);
    if (file == nullptr || !file->writable()) return fail(EBADF);
    if (buffer == nullptr && count != 0) return fail(EFAULT);
    if (file->socket) return fail(ENOTCONN);
    if (file->ops != nullptr) return file->ops->write ? file->ops->write(*file, buffer, count) : fail(EINVAL);
    // The end is looked up for each write, so two appending descriptors on one file do not
    // overwrite each other.
    if ((file->flags & O_APPEND) != 0) file->offset = static_cast<off_t>(file->node->content.size());
    ssize_t n = write_at(*file, buffer, count, file->offset);
    file->offset += n;
    return n;
}

ssize_t Vfs::pread(int fd, void *buffer, size_t count, off_t offset) {
    OpenFile *file = descriptor(fd);
    if (file == nullptr || !file->readable()) return fail(EBADF);
    if (file->socket || (file->ops != nullptr && !file->ops->seekable)) return fail(ESPIPE);
    if (offset < 0) return fail(EINVAL);
    // Borrows the descriptor's offset so that read() does the work for every kind of file, then
    // puts it back even if the read failed.
    off_t saved = file->offset;
    file->offset = offset;
    ssize_t n = read(fd, buffer, count);
    file->offset = saved;
    return n;
}

ssize_t Vfs::pwrite(int fd, const void *buffer, size_t count, off_t offset) {
    OpenFile *file = descriptor(fd);
    if (file == nullptr || !file->writable()) return fail(EBADF);
    if (file->socket || (file->ops != nullptr && !file->ops->seekable)) return fail(ESPIPE);
    if (offset < 0) return fail(EINVAL);
    if (buffer == nullptr && count != 0) return fail(EFAULT);
    if (file->ops != nullptr) {
        if (!file->ops->write) return fail(EINVAL);
        // The write function works at the descriptor's offset and advances it, so the old value is
        // restored afterwards: pwrite must not move the position.
        off_t saved = file->offset;
        file->offset = offset;
        std::shared_ptr<const FileOps> ops = file->ops;
        ssize_t n = ops->write(*file, buffer, count);
        file->offset = saved;
        return n;
    }
    // Like Linux, pwrite on a file opened with O_APPEND appends.
    if ((file->flags & O_APPEND) != 0) offset = static_cast<off_t>(file->node->content.size());
    return write_at(*file, buffer, count, offset);
}

off_t Vfs::lseek(int fd, off_t offset, int whence) {
    OpenFile *file = descriptor(fd);
    if (file == nullptr) return fail(EBADF);
    if (file->socket || (file->ops != nullptr && !file->ops->seekable)) return fail(ESPIPE);
    // Generated files are measured by the snapshot taken at their open, other files by their
    // current content, so SEEK_END follows a regular file as it grows.
    off_t size = static_cast<off_t>(file->ops != nullptr ? file->snapshot.size() : file->node->content.size());
    off_t base = 0;
    switch (whence) {
        case SEEK_SET: base = 0; break;
        case SEEK_CUR: base = file->offset; break;
        case SEEK_END: base = size; break;
        default: return fail(EINVAL);
    }
    // Positions past the end are allowed: reading there gives 0 bytes, and a write fills the gap
    // with zeros.
    if (base + offset < 0) return fail(EINVAL);
    file->offset = base + offset;
    return file->offset;
}

int Vfs::access(const char *path, int mode) {
    if ((mode & ~(F_OK | R_OK | W_OK | X_OK)) != 0) return fail(EINVAL);
    Resolved resolved = resolve(path, true);
    if (int error = fault_for(path, resolved.key)) return fail(error);
    if (resolved.error != 0) return fail(resolved.error);
    if (resolved.node == nullptr) return fail(ENOENT);
    mode_t bits = resolved.node->mode;
    // F_OK is 0 and skips all three tests, so an existing node is enough for it.
    if (((mode & R_OK) != 0 && (bits & 0400) == 0) || ((mode & W_OK) != 0 && (bits & 0200) == 0) ||
        ((mode & X_OK) != 0 && (bits & 0100) == 0)) {
        return fail(EACCES);
    }
    return 0;
}

int Vfs::unlink(const char *path) {
    // The last link is not followed, so the link itself is removed and its target stays.
    Resolved resolved = resolve(path, false);
    if (resolved.error != 0) return fail(resolved.error);
    if (resolved.node == nullptr) return fail(ENOENT);
    if (resolved.node->kind == NodeKind::Directory) return fail(EISDIR);
    if (!resolved.node->export_path.empty()) {
        ::unlink(resolved.node->export_path.c_str());
        // The entry in exports_ remains, so a file made again at this path is mirrored again.
        resolved.node->export_path.clear();  // descriptors still open write to the unlinked node only
    }
    remove(resolved.key);
    return 0;
}

int Vfs::mknod(const char *path, mode_t mode, dev_t device) {
    if ((mode & S_IFMT) != S_IFCHR) return fail(EINVAL);
    Resolved resolved = resolve(path, false);
    if (resolved.error != 0) return fail(resolved.error);
    // The last link is not followed, so even a link with a missing target counts as existing.
    if (resolved.node != nullptr) return fail(EEXIST);
    std::shared_ptr<Node> dir = lookup(parent_of(resolved.key));
    if (dir == nullptr) return fail(ENOENT);
    if (dir->kind != NodeKind::Directory) return fail(ENOTDIR);
    add_char_device(resolved.key, major(device), minor(device), mode & 07777 & ~0022);
    return 0;
}

ssize_t Vfs::readlink(const char *path, char *buffer, size_t size) {
    Resolved resolved = resolve(path, false);
    if (resolved.error != 0) return fail(resolved.error);
    if (resolved.node == nullptr) return fail(ENOENT);
    if (resolved.node->kind != NodeKind::Symlink || size == 0) return fail(EINVAL);
    if (buffer == nullptr) return fail(EFAULT);
    // As on Linux, a long target is cut without an error and no terminating zero is added:
    // "/dev/null" with a size of 4 gives "/dev" and returns 4.
    size_t n = std::min(size, resolved.node->target.size());
    std::memcpy(buffer, resolved.node->target.data(), n);
    return static_cast<ssize_t>(n);
}

int Vfs::list_directory(const char *path, std::vector<std::string> &names) {
    // Cleared first, so the list is empty after any failure. On success it holds names in the
    // order they were made, without "." and "..".
    names.clear();
    Resolved resolved = resolve(path, true);
    if (resolved.error != 0) return fail(resolved.error);
    if (resolved.node == nullptr) return fail(ENOENT);
    if (resolved.node->kind != NodeKind::Directory) return fail(ENOTDIR);
    if ((resolved.node->mode & 0400) == 0) return fail(EACCES);
    names = resolved.node->children;
    return 0;
}

// ioctl() comes here for nodes without a plain function and also for bad descriptors, which arrive
// as null.
int Vfs::ioctl_by_function(OpenFile *file, unsigned long request, void *argument) {
    if (file == nullptr) return fail(EBADF);
    const FileOps *ops = file->ops.get();
    if (ops == nullptr || !ops->ioctl) return fail(ENOTTY);
    // The call may close its own descriptor: close() then keeps the open file alive until the call is over,
    // so nothing is copied for the call.
    struct Depth {
        Vfs &vfs;
        explicit Depth(Vfs &owner) : vfs(owner) { ++vfs.ioctl_depth_; }
        ~Depth() {
            // Requests can nest, and an outer one may still be using a closed file, so only the
            // outermost releases them. Destroying the files may change errno, which the caller
            // must see as the request left it.
            if (--vfs.ioctl_depth_ == 0 && !vfs.closed_in_ioctl_.empty()) {
                const int saved = errno;
                vfs.closed_in_ioctl_.clear();
                errno = saved;
            }
        }
    } depth(*this);
    return ops->ioctl(*file, request, argument);
}

int Vfs::socket(int domain, int type, int protocol) {
    if (domain != AF_INET) return fail(EAFNOSUPPORT);
    // The two flags are accepted but not kept: the descriptor is always O_RDWR.
    if ((type & ~(SOCK_CLOEXEC | SOCK_NONBLOCK)) != SOCK_DGRAM) return fail(EPROTONOSUPPORT);
    if (protocol != 0 && protocol != IPPROTO_UDP) return fail(EPROTONOSUPPORT);
    OpenFile file;
    file.socket = true;
    file.path = "socket:[udp]";
    file.flags = O_RDWR;
    // Taken at creation, so a later set_socket_ops() affects only sockets made after it. The
    // default is an empty FileOps, with which requests fail with ENOTTY.
    file.ops = socket_ops_;
    return allocate(std::move(file));
}

}  // namespace sim
