// The system's file layer: open(2) with O_CLOEXEC, flock(2), pread/pwrite, fsync, and the
// replaceable pointer to the layer in use.
#include "platform/OsFile.h"

#include "platform/FileUtils.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

EOSError::EOSError(int code, const std::string& call)
    : Exception(StrFormat("System error %d in %s: %s", code, call.c_str(), OsErrorText(code).c_str())), Code(code) {}

std::string OsErrorText(int code) { return std::strerror(code); }

std::string FullPathOf(const std::string& name) {
    std::error_code error;
    auto path = std::filesystem::absolute(name, error);
    return error ? name : path.string();
}

namespace {
// The views of the system's layer, for the bus-error handler below: a fault in one of them is a
// read that found its page gone. A slot holds a view's start and end (0 when free) under a
// sequence number, odd while the slot changes. Threads register and drop views at once: a view
// takes a free slot by moving its number from even to odd, so no two take one slot, and the
// handler, which may not lock, reads a slot only when its number is even and the same before and
// after. A slot being changed is never the faulting view's: that view stays registered while
// its reader reads it.
struct TViewSlot {
    std::atomic<uint64_t> Sequence{0};
    std::atomic<uintptr_t> Start{0};
    std::atomic<uintptr_t> End{0};
};
constexpr size_t MostViews = 64;
TViewSlot ViewSlots[MostViews];
std::atomic<uint64_t> ViewFaultCount{0};
struct sigaction PreviousBusAction;
// The system's page size, read before the handler is installed (sysconf is not for handlers).
uintptr_t SystemPageSize = 4096;

bool InSomeView(uintptr_t address) {
    for (const TViewSlot& slot : ViewSlots) {
        uint64_t before = slot.Sequence.load(std::memory_order_acquire);
        uintptr_t start = slot.Start.load(std::memory_order_relaxed);
        uintptr_t end = slot.End.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (before % 2 == 0 && slot.Sequence.load(std::memory_order_relaxed) == before && address >= start &&
            address < end)
            return true;
    }
    return false;
}

// A zero page takes the place of the one that could not be read, and the read goes on.
// Anything else is the previous handler's, or kills the process as before.
void OnBusError(int signal, siginfo_t* info, void* context) {
    uintptr_t address = uintptr_t(info->si_addr);
    if (InSomeView(address)) {
        uintptr_t page = address & ~(SystemPageSize - 1);
        if (::mmap(reinterpret_cast<void*>(page), SystemPageSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                   -1, 0) != MAP_FAILED) {
            ViewFaultCount.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    if (PreviousBusAction.sa_flags & SA_SIGINFO) {
        PreviousBusAction.sa_sigaction(signal, info, context);
    } else if (PreviousBusAction.sa_handler != SIG_DFL && PreviousBusAction.sa_handler != SIG_IGN) {
        PreviousBusAction.sa_handler(signal);
    } else {
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        ::sigaction(SIGBUS, &standard, nullptr); // the read is made again, and the fault ends the process
    }
}

// Writes a slot this thread holds (its number odd), then lets it go.
void FillSlot(TViewSlot& slot, uint64_t held, uintptr_t start, uintptr_t end) {
    std::atomic_thread_fence(std::memory_order_release);
    slot.Start.store(start, std::memory_order_relaxed);
    slot.End.store(end, std::memory_order_relaxed);
    slot.Sequence.store(held + 1, std::memory_order_release);
}

// A slot for the view, the handler in place first; false when every slot is taken (the caller
// then makes no view).
bool RegisterView(const uint8_t* view, size_t length) {
    static const bool installed = [] {
        long pageSize = ::sysconf(_SC_PAGESIZE);
        if (pageSize > 0) SystemPageSize = uintptr_t(pageSize);
        struct sigaction action {};
        action.sa_sigaction = OnBusError;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        return ::sigaction(SIGBUS, &action, &PreviousBusAction) == 0;
    }();
    if (!installed) return false;
    for (TViewSlot& slot : ViewSlots) {
        uint64_t free = slot.Sequence.load(std::memory_order_acquire);
        // Free at that number: taken only if the number has not moved since.
        if (free % 2 != 0 || slot.End.load(std::memory_order_relaxed) != 0 ||
            !slot.Sequence.compare_exchange_strong(free, free + 1, std::memory_order_acquire))
            continue;
        FillSlot(slot, free + 1, uintptr_t(view), uintptr_t(view) + length);
        return true;
    }
    return false;
}

// A view is dropped once, by its handle: no other thread writes its slot meanwhile.
void UnregisterView(const uint8_t* view) {
    for (TViewSlot& slot : ViewSlots) {
        uint64_t held = slot.Sequence.load(std::memory_order_relaxed);
        if (held % 2 != 0 || slot.Start.load(std::memory_order_relaxed) != uintptr_t(view) ||
            slot.End.load(std::memory_order_relaxed) == 0)
            continue;
        slot.Sequence.store(held + 1, std::memory_order_relaxed);
        FillSlot(slot, held + 1, 0, 0);
        return;
    }
}

template <class F> auto RetryOnInterrupt(F call) {
    decltype(call()) rc;
    do {
        rc = call();
    } while (rc < 0 && errno == EINTR);
    return rc;
}

class TSystemFileHandle final : public IOsFileHandle {
public:
    explicit TSystemFileHandle(int fd) : fd_(fd) {}
    ~TSystemFileHandle() override {
        DropView();
        ::close(fd_); // also drops the flock
    }

    size_t ReadAt(std::span<uint8_t> buffer, uint64_t position) override {
        size_t done = 0;
        while (done < buffer.size()) {
            ssize_t n = ::pread(fd_, buffer.data() + done, buffer.size() - done, off_t(position + done));
            if (n > 0)
                done += size_t(n);
            else if (n == 0)
                break;
            else if (errno != EINTR)
                throw EOSError(errno, "pread");
        }
        return done;
    }

    size_t WriteAt(std::span<const uint8_t> bytes, uint64_t position) override {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = RetryOnInterrupt(
                [&] { return ::pwrite(fd_, bytes.data() + done, bytes.size() - done, off_t(position + done)); });
            if (n < 0) throw EOSError(errno, "pwrite");
            if (n == 0) break;
            done += size_t(n);
        }
        return done;
    }

    void SetEnd(uint64_t length) override {
        DropView(); // a shorter file would leave mapped pages that fault when read
        if (length > uint64_t(LLONG_MAX)) throw EOSError(EFBIG, "ftruncate");
        if (RetryOnInterrupt([&] { return ::ftruncate(fd_, off_t(length)); }) < 0) throw EOSError(errno, "ftruncate");
    }

    uint64_t Size() override {
        struct stat info;
        if (::fstat(fd_, &info) < 0) throw EOSError(errno, "fstat");
        return uint64_t(info.st_size);
    }

    void Sync() override {
        if (RetryOnInterrupt([&] { return ::fdatasync(fd_); }) < 0) throw EOSError(errno, "fdatasync");
    }

    const uint8_t* ViewAt(uint64_t position, size_t size) override {
        if (const uint8_t* at = window_.Holding(position, size)) return at;
        return ViewAfterMaking(position, size);
    }

    void DropView() override {
        if (view_) {
            UnregisterView(view_);
            ::munmap(view_, viewLength_);
        }
        view_ = nullptr;
        viewLength_ = 0;
        viewFailed_ = false;
        touched_.clear();
        untouched_ = 0;
        Publish();
    }

    // A batch of many runs is judged by a sample spread over it: when the cache holds all of
    // the sample, nothing is asked for (a warm request pays LookedRuns looks, however large the
    // batch); else every run is asked for without looking further (a file the cache lost).
    // A small batch is looked at run by run.
    uint64_t WillNeed(std::span<const TPageRun> runs) noexcept override {
        if (!view_) MakeView(); // to look with
        const uint64_t systemPage = SystemPageSize();
        std::vector<unsigned char> resident;
        auto bytesOf = [&](const TPageRun& run, uint64_t& start, uint64_t& end) {
            if (run.Count == 0 || run.First > UINT64_MAX / PageSize / 2 || run.Count > UINT64_MAX / PageSize / 2)
                return false;
            start = run.First * PageSize / systemPage * systemPage;
            end = ((run.First + run.Count) * PageSize + systemPage - 1) / systemPage * systemPage;
            return true;
        };
        uint64_t asked = 0, start, end;
        if (runs.size() <= LookedRuns) {
            for (const TPageRun& run : runs)
                if (bytesOf(run, start, end)) asked += AskForMissing(start, end, systemPage, resident, false);
            return (asked + PageSize - 1) / PageSize;
        }
        bool missing = false;
        for (size_t i = 0; i < LookedRuns && !missing; ++i)
            if (bytesOf(runs[i * runs.size() / LookedRuns], start, end))
                missing = AskForMissing(start, end, systemPage, resident, true) > 0;
        if (!missing) return 0;
        for (const TPageRun& run : runs)
            if (bytesOf(run, start, end))
                asked += ::posix_fadvise(fd_, off_t(start), off_t(end - start), POSIX_FADV_WILLNEED) == 0 ? end - start : 0;
        return (asked + PageSize - 1) / PageSize;
    }

private:
    void Publish() { window_ = {view_, viewLength_, touched_.data(), untouched_}; }
    bool IsTouched(size_t g) const { return TOsViewWindow::IsSet(touched_.data(), g); }

    // Reading the file through a view saves a system call and a copy per read: the view is a
    // shared mapping of the page cache, so that it costs no memory of its own and shows every
    // write at once. The kernel's read-around is off: at a fault it would read up to the
    // device's read-ahead (megabytes) wherever an atom lies, and the atoms a list page reads lie
    // scattered. A fault reads the page it needs, and maps the system's pages around it. Failing
    // to make the view is no error.
    bool MakeView() {
        if (viewFailed_) return false;
        struct stat info;
        if (::fstat(fd_, &info) < 0 || info.st_size <= 0 || uint64_t(info.st_size) > SIZE_MAX / 2) {
            viewFailed_ = true;
            return false;
        }
        size_t length = size_t(info.st_size);
        void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd_, 0);
        if (mapped == MAP_FAILED) {
            viewFailed_ = true;
            return false;
        }
        if (!RegisterView(static_cast<uint8_t*>(mapped), length)) {
            ::munmap(mapped, length);
            viewFailed_ = true;
            return false;
        }
        ::madvise(mapped, length, MADV_RANDOM);
        view_ = static_cast<uint8_t*>(mapped);
        viewLength_ = length;
        untouched_ = (length + ViewGranule - 1) / ViewGranule;
        touched_.assign((untouched_ + 63) / 64, 0);
        Publish();
        return true;
    }

    [[gnu::noinline]] const uint8_t* ViewAfterMaking(uint64_t position, size_t size) {
        if (!view_ && !MakeView()) return nullptr;
        if (position > viewLength_ || viewLength_ - position < size) return nullptr;
        if (size != 0 && untouched_ != 0) Touch(position, size);
        return view_ + position;
    }

    void Touch(uint64_t position, size_t size) {
        for (size_t g = size_t(position / ViewGranule); g <= (position + size - 1) / ViewGranule; ++g)
            if (!IsTouched(g)) {
                touched_[g / 64] |= uint64_t(1) << (g % 64);
                --untouched_;
            }
        Publish();
    }

    static constexpr size_t LookedRuns = 32;

    static uint64_t SystemPageSize() {
        static const uint64_t size = [] {
            long page = ::sysconf(_SC_PAGESIZE);
            return page > 0 ? uint64_t(page) : uint64_t(4096);
        }();
        return size;
    }

    // posix_fadvise(WILLNEED) over the pages of [start, end) (whole system pages) that the
    // system's cache lacks, as mincore over the view tells them: a run of missing pages in one
    // call (only counted when lookOnly). Without a view over the range, the range in one call.
    // The bytes missing.
    uint64_t AskForMissing(uint64_t start, uint64_t end, uint64_t systemPage, std::vector<unsigned char>& resident,
                           bool lookOnly) {
        auto ask = [&](uint64_t from, uint64_t to) -> uint64_t {
            if (lookOnly) return to - from;
            return ::posix_fadvise(fd_, off_t(from), off_t(to - from), POSIX_FADV_WILLNEED) == 0 ? to - from : 0;
        };
        if (!view_ || end > viewLength_ + systemPage - 1) return ask(start, end);
        size_t pages = size_t((end - start) / systemPage);
        resident.resize(pages);
        if (::mincore(view_ + start, size_t(end - start), resident.data()) != 0) return ask(start, end);
        uint64_t asked = 0;
        for (size_t i = 0; i < pages;) {
            if (resident[i] & 1) {
                ++i;
                continue;
            }
            size_t j = i + 1;
            while (j < pages && !(resident[j] & 1)) ++j;
            asked += ask(start + i * systemPage, start + j * systemPage);
            i = j;
        }
        return asked;
    }

    static constexpr size_t ViewGranule = TOsViewWindow::Granule;

    int fd_;
    uint8_t* view_ = nullptr; // the mapping
    size_t viewLength_ = 0;
    bool viewFailed_ = false;
    std::vector<uint64_t> touched_; // a bit per granule: asked for through ViewAt
    size_t untouched_ = 0;
};

// Who may use a file this process makes: the owner alone, unless it is made beside a file of its
// own (a journal or a scratch file beside the database) that allows more; then what that file
// allows, so that whoever may open the database may open its journal too.
mode_t CreationModeOf(const std::string& name) {
    struct stat info {};
    std::string companion = CompanionOf(name);
    if (!companion.empty() && ::stat(companion.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        return (info.st_mode & 0666) | 0600;
    return 0600;
}

// A new file under Name with CreationModeOf exactly, whatever the umask. O_EXCL and O_NOFOLLOW: a
// file or link that appeared under the name is never taken or followed. -1 with errno on failure.
int CreateExclusively(const std::string& name, int flags) {
    mode_t mode = CreationModeOf(name);
    int fd = RetryOnInterrupt([&] { return ::open(name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW, mode); });
    if (fd >= 0 && ::fchmod(fd, mode) != 0) {
        int error = errno;
        ::close(fd);
        ::unlink(name.c_str());
        errno = error;
        return -1;
    }
    return fd;
}

// Opens Name as Disposition asks. Every open that may create does so through CreateExclusively,
// and takes a file that is there only when it is no link, so that a link planted under a name the
// program creates never leads its writes elsewhere. An existing file is opened as it is (a
// database may be a link). -1 with errno on failure.
int OpenOrCreatePrivately(const std::string& name, int flags, TOsDisposition disposition) {
    if (disposition == TOsDisposition::OpenExisting)
        return RetryOnInterrupt([&] { return ::open(name.c_str(), flags); });
    if (disposition == TOsDisposition::CreateNew) return CreateExclusively(name, flags);
    // Between the two opens another process may make or remove the file: a few rounds settle it.
    for (int round = 0; round < 8; ++round) {
        int fd = RetryOnInterrupt([&] { return ::open(name.c_str(), flags | O_NOFOLLOW); });
        if (fd >= 0 || errno != ENOENT) return fd;
        fd = CreateExclusively(name, flags);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

class TSystemFileLayer final : public IOsFileLayer {
public:
    int Open(const std::string& name, bool writable, TOsDisposition disposition, bool writeThrough,
             std::unique_ptr<IOsFileHandle>& handle) override {
        int flags = O_CLOEXEC | (writable ? O_RDWR : O_RDONLY);
        if (writeThrough) flags |= O_DSYNC;
        int fd = OpenOrCreatePrivately(name, flags, disposition);
        if (fd < 0) return errno;
        auto opened = std::make_unique<TSystemFileHandle>(fd);
        if (RetryOnInterrupt([&] { return ::flock(fd, (writable ? LOCK_EX : LOCK_SH) | LOCK_NB); }) < 0) return errno;
        // Emptied only under the lock, so that a file another open holds is never cut.
        if (disposition == TOsDisposition::CreateAlways && RetryOnInterrupt([&] { return ::ftruncate(fd, 0); }) < 0)
            return errno;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
        handle = std::move(opened);
        return 0;
    }

    bool Exists(const std::string& name) override {
        struct stat info {};
        return ::stat(name.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    }

    void Remove(const std::string& name) override {
        if (::unlink(name.c_str()) != 0 && errno != ENOENT) throw EOSError(errno, "unlink " + name);
    }

    bool RenameNoReplace(const std::string& from, const std::string& to) override {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
        if (errno == EEXIST) return false;
        if (errno != EINVAL && errno != ENOSYS) throw EOSError(errno, "rename " + from);
        // File systems without the flag: a hard link fails when To exists, which is what we need.
        if (::link(from.c_str(), to.c_str()) != 0) {
            if (errno == EEXIST) return false;
            throw EOSError(errno, "link " + from);
        }
        Remove(from);
        return true;
    }

    void SyncFolderOf(const std::string& name) override {
        std::string folder = std::filesystem::path(FullPathOf(name)).parent_path().string();
        int fd = RetryOnInterrupt([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
        if (fd < 0) throw EOSError(errno, "open " + folder);
        int rc = RetryOnInterrupt([&] { return ::fsync(fd); });
        int error = errno;
        ::close(fd);
        if (rc < 0) throw EOSError(error, "fsync " + folder);
    }
};

TSystemFileLayer systemLayer;
IOsFileLayer* currentLayer = &systemLayer;
} // namespace

IOsFileLayer& OsFileLayer() { return *currentLayer; }

uint64_t ViewFaults() { return ViewFaultCount.load(std::memory_order_relaxed); }

TOsFileLayerScope::TOsFileLayerScope(IOsFileLayer& layer) : previous_(currentLayer) { currentLayer = &layer; }

TOsFileLayerScope::~TOsFileLayerScope() { currentLayer = previous_; }

namespace {
thread_local std::chrono::milliseconds LockPatience{0};
}

TOsLockPatience::TOsLockPatience(std::chrono::milliseconds bound) : previous_(LockPatience) { LockPatience = bound; }

TOsLockPatience::~TOsLockPatience() { LockPatience = previous_; }

std::chrono::milliseconds TOsLockPatience::Current() { return LockPatience; }

// A held file is tried again until the patience is spent, a few milliseconds apart at most, so
// that the waiter has it soon after the holder lets go (a web request holds it for a few). It
// holds nothing while it waits: no open file, no place in a queue.
int TOsFile::Open(const std::string& name, bool writable, TOsDisposition disposition, bool writeThrough) {
    using TClock = std::chrono::steady_clock;
    Close();
    int error = OsFileLayer().Open(name, writable, disposition, writeThrough, handle_);
    if (error != EWOULDBLOCK || LockPatience.count() <= 0) return error;
    const TClock::time_point deadline = TClock::now() + LockPatience;
    constexpr std::chrono::microseconds LongestPause{4000};
    std::chrono::microseconds pause{250};
    while (error == EWOULDBLOCK) {
        TClock::time_point now = TClock::now();
        if (now >= deadline) break;
        std::this_thread::sleep_for(std::min<TClock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, LongestPause);
        error = OsFileLayer().Open(name, writable, disposition, writeThrough, handle_);
    }
    return error;
}
