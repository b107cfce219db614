// File-name operations on Linux.
#include "platform/FileUtils.h"

#include "platform/OsFile.h"

#include <filesystem>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <string_view>
#include <unistd.h>

bool FileExists(const std::string& name) { return OsFileLayer().Exists(name); }

bool DeleteFileName(const std::string& name) {
    try {
        OsFileLayer().Remove(name);
        return true;
    } catch (const EOSError&) {
        return false;
    }
}

std::string ScratchNameBeside(const std::string& target) {
    static std::atomic<unsigned> serial{0};
    // Each call in a process takes the next serial, so with target "db" in process 412 the third
    // call gives "db.~412.3"; the atomic keeps two threads from getting the same n.
    return target + ".~" + std::to_string(::getpid()) + "." + std::to_string(++serial);
}

namespace {
// The process that made a scratch name of target, or 0 when name is none.
pid_t ScratchOwner(std::string_view name, std::string_view target) {
    constexpr std::string_view Mark = ".~", Journal = "-journal";
    // Target must be followed at once by ".~", else the name is no scratch name.
    if (!name.starts_with(target) || name.substr(target.size(), Mark.size()) != Mark) return 0;
    std::string_view rest = name.substr(target.size() + Mark.size());
    // The journal of a scratch file belongs to the same process, so its suffix is dropped before
    // the numbers are read.
    if (rest.ends_with(Journal)) rest.remove_suffix(Journal.size());
    size_t dot = rest.find('.');
    auto isNumber = [](std::string_view digits) {
        // At most nine digits, so stol below cannot overflow and the value fits pid_t.
        return !digits.empty() && digits.size() < 10 &&
               std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (dot == std::string_view::npos || !isNumber(rest.substr(0, dot)) || !isNumber(rest.substr(dot + 1))) return 0;
    return pid_t(std::stol(std::string(rest.substr(0, dot))));
}

// EPERM: it lives, under another user.
bool ProcessLives(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }
} // namespace

void RemoveDeadScratchFiles(const std::string& target) {
    std::filesystem::path path(target);
    std::string base = path.filename().string();
    std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::error_code error;
    // A folder that cannot be read ends the loop quietly, as failures here are only clutter.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        pid_t owner = ScratchOwner(it->path().filename().string(), base);
        // Owner 0 is never passed to kill, where it would mean the whole process group.
        if (owner > 0 && !ProcessLives(owner)) DeleteFileName(it->path().string());
    }
}

std::string CompanionOf(const std::string& name) {
    constexpr std::string_view Journal = "-journal", Mark = ".~";
    // Checked first: "db.~412.3-journal" gives "db.~412.3", the scratch file, not "db".
    if (name.ends_with(Journal)) return name.substr(0, name.size() - Journal.size());
    // Marks are tried from the right, as the target itself may contain ".~"; mark > 0 keeps the
    // target non-empty.
    for (size_t mark = name.rfind(Mark); mark != std::string::npos && mark > 0; mark = name.rfind(Mark, mark - 1)) {
        std::string target = name.substr(0, mark);
        if (ScratchOwner(name, target) > 0) return target;
    }
    return {};
}

std::string ProgramFilePath(const std::string& argv0) {
    if (argv0.find('/') != std::string::npos) return argv0;
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    // Without /proc, argv0 is returned as given.
    return error ? argv0 : self.string();
}
