/*
 * Joins two processes through a mapped file that holds a block of state and a ring of frames for
 * each end. The constructor claims an end under a file lock; after that the ends work without it,
 * through atomic fields and futex wake-ups. A frame goes from push into the sender's ring, from
 * there by take_ring into the reader's held_ queue, and out through drain. The owner must call
 * sync once per period, as that is where an end too far ahead waits for the other. Both waits keep
 * emptying the incoming ring, so two blocked ends cannot hold each other up.
 */
#include "wire_shared.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <stdexcept>

namespace sim {

namespace {

constexpr char kMagic[8] = {'V', 'E', 'K', 'W', 'I', 'R', 'E', '1'};
// Never joined must be 0, because a new wire's end blocks are simply zeroed.
constexpr uint32_t kNeverJoined = 0, kAttached = 1, kLeft = 2;
// Bounds how long a dead process can go unnoticed, since a process that dies wakes nobody.
constexpr long kWaitSliceNs = 20'000'000;  // one futex wait at most; the other end's death is checked between

// The fields are plain integers in shared memory. Access goes through atomic references with the
// default sequentially consistent order, on which the sleep and wake handshake relies.
template <typename T>
std::atomic_ref<T> at(T &value) {
    return std::atomic_ref<T>(value);
}

std::mutex &live_lock() {
    static std::mutex lock;
    return lock;
}
std::set<SharedWire *> &live() {
    static std::set<SharedWire *> all;
    return all;
}

}  // namespace

// Both processes map these bytes directly, so a change of field order, size or alignment changes
// the file format.
struct SharedWire::EndBlock {
    alignas(8) uint32_t state;  // never joined, attached, left
    int32_t pid;
    uint32_t up;
    uint32_t speeds;
    uint64_t now_ns;        // the time it last published
    uint64_t waiting_for;   // the time it waits for the other end to reach; 0: not waiting
    uint64_t head;          // frames it wrote into its ring
    uint64_t taken;         // frames it took from the other end's ring
    uint32_t wake;          // its futex word: bumped whenever the other end wants it to look again
    uint32_t sleeping;      // it waits on `wake`
    uint8_t reserved[64];
};

struct SharedWire::Layout {
    char magic[8];
    uint32_t slots;
    uint32_t max_frame;
    EndBlock ends[2];
    struct Slot {
        uint64_t at_ns;
        uint32_t length;
        uint32_t bad_fcs;
        uint8_t bytes[MAX_FRAME];
    };
    Slot ring[2][SLOTS];  // ring[i]: the frames end i wrote
};

// A bound of at least 4 keeps the period, a quarter of it, from becoming 0.
SharedWire::SharedWire(const std::string &path, Clock &clock, uint64_t bound_ns)
    : path_(path), clock_(clock), bound_(std::max<uint64_t>(bound_ns, 4)) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::runtime_error("cannot open the shared wire " + path + ": " + std::strerror(errno));
    ::flock(fd_, LOCK_EX);
    // The exclusive lock is held from here until this end is marked attached, so two processes
    // joining together cannot claim the same end.
    struct stat info {};
    ::fstat(fd_, &info);
    bool fresh = static_cast<size_t>(info.st_size) < sizeof(Layout);
    if (!fresh) {
        char magic[8] = {};
        fresh = ::pread(fd_, magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic) ||
                std::memcmp(magic, kMagic, sizeof magic) != 0;
    }
    // Cutting to 0 first throws the old contents away; growing again then gives zeroed bytes.
    if (fresh && (::ftruncate(fd_, 0) != 0 || ::ftruncate(fd_, static_cast<off_t>(sizeof(Layout))) != 0)) {
        // Saved first, because unlocking and closing may change errno.
        const int error = errno;
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        throw std::runtime_error("cannot size the shared wire " + path + ": " + std::strerror(error));
    }
    void *memory = ::mmap(nullptr, sizeof(Layout), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (memory == MAP_FAILED) {
        const int error = errno;
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        throw std::runtime_error("cannot map the shared wire " + path + ": " + std::strerror(error));
    }
    map_ = static_cast<Layout *>(memory);
    auto in_use = [](const EndBlock &end) {
        // Signal 0 only tests whether the process exists. An error other than ESRCH, such as
        // lacking permission, still means that it does.
        return end.state == kAttached && end.pid > 0 && (::kill(end.pid, 0) == 0 || errno != ESRCH);
    };
    auto refuse = [&](const std::string &problem) {
        ::munmap(map_, sizeof(Layout));
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        throw std::runtime_error("the shared wire " + path + " " + problem);
    };
    if (!fresh) {
        // A wire with no end running is laid anew; one running end leaves the other place to a newcomer.
        const bool first = in_use(map_->ends[0]), second = in_use(map_->ends[1]);
        if (first && second) refuse("has both its ends in use");
        if (!first && !second) {
            fresh = true;
        } else {
            end_ = first ? 1 : 0;
            // The free place must be unused so far. Once an end has left, its place cannot be
            // taken again while the other end still runs.
            if (map_->ends[end_].state != kNeverJoined) refuse("has an end still running beside one that left");
        }
    }
    if (fresh) {
        // The rings need no clearing: with head and taken at 0, no slot is read before it is
        // written.
        std::memset(static_cast<void *>(map_), 0, offsetof(Layout, ring));
        map_->slots = SLOTS;
        map_->max_frame = MAX_FRAME;
        std::memcpy(map_->magic, kMagic, sizeof kMagic);
        end_ = 0;
    }
    EndBlock &me = mine();
    at(me.pid).store(static_cast<int32_t>(::getpid()));
    at(me.up).store(1);
    at(me.speeds).store(0xFFFFFFFFu);
    at(me.waiting_for).store(0);
    at(me.head).store(0);
    at(me.taken).store(0);
    // Joining a machine that ran ahead: take its time.
    EndBlock &other = theirs();
    // The clock moves before this end's time is published, so the other end does not see the older
    // time and wait for it.
    if (at(other.state).load() == kAttached) {
        const uint64_t far = at(other.now_ns).load();
        if (far > clock_.now_ns()) clock_.advance_ns(far - clock_.now_ns());
    }
    at(me.now_ns).store(clock_.now_ns());
    // Stored last, so an other end that sees this one attached also finds its counters and time
    // ready.
    at(me.state).store(kAttached);
    ::flock(fd_, LOCK_UN);
    notify_far();
    {
        // The set exists before the exit handler is registered, so that it is still there when that runs.
        std::lock_guard<std::mutex> guard(live_lock());
        std::set<SharedWire *> &all = live();
        static const bool registered = [] { return std::atexit(&SharedWire::leave_all) == 0; }();
        (void)registered;
        all.insert(this);
    }
}

SharedWire::~SharedWire() {
    {
        // Removed under the lock first, so that leave_all cannot reach an object being destroyed.
        std::lock_guard<std::mutex> guard(live_lock());
        live().erase(this);
    }
    leave();
    if (map_ != nullptr) ::munmap(map_, sizeof(Layout));
    if (fd_ >= 0) ::close(fd_);
}

void SharedWire::leave_all() {
    std::lock_guard<std::mutex> guard(live_lock());
    for (SharedWire *wire : live()) wire->leave();
}

void SharedWire::leave() {
    // Runs once even when leave_all is followed by the destructor.
    if (left_ || map_ == nullptr) return;
    left_ = true;
    at(mine().waiting_for).store(0);
    at(mine().state).store(kLeft);
    notify_far();
}

SharedWire::EndBlock &SharedWire::mine() const { return map_->ends[end_]; }
SharedWire::EndBlock &SharedWire::theirs() const { return map_->ends[1 - end_]; }

bool SharedWire::far_gone() const {
    EndBlock &other = theirs();
    const uint32_t state = at(other.state).load();
    if (state == kLeft) return true;
    // An end that has yet to join is not gone: sync goes on waiting for it, and push still fills
    // the ring for it.
    if (state == kNeverJoined) return false;
    const int32_t pid = at(other.pid).load();
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

bool SharedWire::far_joined() const { return at(theirs().state).load() == kAttached && !far_gone(); }
bool SharedWire::far_up() const { return at(theirs().up).load() != 0; }
uint32_t SharedWire::far_speeds() const { return at(theirs().speeds).load(); }
uint64_t SharedWire::far_now_ns() const { return at(theirs().now_ns).load(); }
uint64_t SharedWire::far_waiting_for_ns() const {
    if (at(theirs().state).load() != kAttached) return 0;
    return at(theirs().waiting_for).load();
}

void SharedWire::advertise(bool up, uint32_t speeds) {
    at(mine().up).store(up ? 1 : 0);
    at(mine().speeds).store(speeds);
    notify_far();
}

void SharedWire::notify_far() {
    EndBlock &other = theirs();
    // Skips the system call when nobody sleeps. Callers store their news before this check, and a
    // sleeper sets its flag before looking again, so one of the two notices the other.
    if (at(other.sleeping).load() == 0) return;
    at(other.wake).fetch_add(1);
    ::syscall(SYS_futex, &other.wake, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// The kernel sleeps only if the word still equals `seen`, so a wake-up between reading it and this
// call is not lost.
void SharedWire::wait_woken(uint32_t seen) {
    timespec slice{0, kWaitSliceNs};
    ::syscall(SYS_futex, &mine().wake, FUTEX_WAIT, seen, &slice, nullptr, 0);
}

void SharedWire::publish() {
    if (left_) return;
    at(mine().now_ns).store(clock_.now_ns());
    notify_far();
}

void SharedWire::sync() {
    if (left_) return;
    publish();
    take_ring();
    const uint64_t now = clock_.now_ns();
    for (;;) {
        if (far_gone()) break;
        const bool joined = at(theirs().state).load() == kAttached;
        const uint64_t far = joined ? at(theirs().now_ns).load() : Clock::START_NS;
        // The next check comes one period later, so that period is counted now. With bound 4000,
        // period 1000 and the far end at 10000, this end goes on up to 13000.
        if (now + period_ns() <= far + bound_) break;
        EndBlock &me = mine();
        // The far time that would satisfy the test above: at 13500 with those numbers, 10500. It
        // cannot wrap, since the failed test means the result is greater than `far`.
        at(me.waiting_for).store(now + period_ns() - bound_);
        at(me.sleeping).store(1);
        const uint32_t seen = at(me.wake).load();
        // Looks again after the sleeping flag is set: the other end may have published just before
        // it could see the flag, and then woken nobody.
        const uint64_t again = joined ? at(theirs().now_ns).load() : Clock::START_NS;
        const bool still = at(theirs().state).load() == (joined ? kAttached : kNeverJoined) && again == far;
        if (still) {
            notify_far();
            wait_woken(seen);
        }
        at(me.sleeping).store(0);
        // Frees slots in each round, as the other end may be blocked on a full ring and unable to
        // move its clock.
        take_ring();
    }
    at(mine().waiting_for).store(0);
    if (far_joined()) {
        const uint64_t far = far_now_ns();
        if (now > far) largest_lead_ = std::max(largest_lead_, now - far);
    }
}

void SharedWire::push(const Frame &frame, bool bad_fcs, uint64_t at_ns) {
    // An oversized frame is dropped without notice, as is one sent after either end has gone.
    if (left_ || frame.size() > MAX_FRAME || far_gone()) return;
    EndBlock &me = mine();
    const uint64_t head = at(me.head).load();
    // Both counters only grow while attached, and their difference is the number of frames
    // waiting: head 70 and taken 6 make 64, a full ring. Frame 70 would use slot 6.
    while (head - at(theirs().taken).load() >= SLOTS) {
        if (far_gone()) return;
        // The other end may itself be waiting for room in its ring, so its frames are taken before
        // sleeping.
        take_ring();
        at(me.sleeping).store(1);
        const uint32_t seen = at(me.wake).load();
        if (head - at(theirs().taken).load() >= SLOTS) {
            notify_far();
            wait_woken(seen);
        }
        at(me.sleeping).store(0);
    }
    Layout::Slot &slot = map_->ring[end_][head % SLOTS];
    slot.at_ns = at_ns;
    slot.length = static_cast<uint32_t>(frame.size());
    slot.bad_fcs = bad_fcs ? 1 : 0;
    std::memcpy(slot.bytes, frame.data(), frame.size());
    // Raised only once the slot is filled, so the reader cannot see a half-written frame.
    at(me.head).store(head + 1);
    publish();
}

void SharedWire::take_ring() {
    if (left_) return;
    EndBlock &me = mine();
    const uint64_t head = at(theirs().head).load();
    uint64_t taken = at(me.taken).load();
    if (taken == head) return;
    for (; taken < head; ++taken) {
        const Layout::Slot &slot = map_->ring[1 - end_][taken % SLOTS];
        // The length is read from the shared file; the limit keeps the copy inside the slot.
        const uint32_t length = std::min<uint32_t>(slot.length, MAX_FRAME);
        held_.push_back(Held{Frame(slot.bytes, slot.bytes + length), slot.bad_fcs != 0, slot.at_ns});
        // Stored after the copy, because it hands the slot back to the writer for reuse.
        at(me.taken).store(taken + 1);
    }
    // A sender waiting on a full ring can now go on.
    notify_far();
}

void SharedWire::drain(const std::function<void(Frame, bool, uint64_t)> &take) {
    take_ring();
    while (!held_.empty()) {
        Held held = std::move(held_.front());
        // Removed before the callback runs, as the callback may lead to a push that adds to held_;
        // the loop then hands out those frames too.
        held_.pop_front();
        take(std::move(held.frame), held.bad_fcs, held.at);
    }
}

}  // namespace sim
