// Reading and writing the engine's files (see file_io.h).
#include "file_io.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quadrel::file_io {

namespace {

constexpr const char *TEMP_INFIX = ".tmp.";

// A symbolic link is followed, so that the file it names gets the new data.
std::string resolve_target(const std::string &path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char *real = ::realpath(path.c_str(), nullptr);
    if (!real) return path;
    std::string resolved(real);
    std::free(real);
    return resolved;
}

// Temporary files are named `<target>.tmp.<pid>.<attempt>`.
std::string temporary_name(const std::string &target, unsigned attempt) {
    return target + TEMP_INFIX + std::to_string(::getpid()) + "." + std::to_string(attempt);
}

// The process id in the name of a temporary file of `base`, or 0.
pid_t temporary_owner(const std::string &name, const std::string &base) {
    const std::string prefix = base + TEMP_INFIX;
    if (name.compare(0, prefix.size(), prefix) != 0) return 0;
    const char *digits = name.c_str() + prefix.size();
    char *end = nullptr;
    const long pid = std::strtol(digits, &end, 10);
    if (end == digits || *end != '.' || pid <= 0 || pid > std::numeric_limits<pid_t>::max())
        return 0;
    const char *attempt = end + 1;
    if (*attempt == '\0' || std::strspn(attempt, "0123456789") != std::strlen(attempt)) return 0;
    return static_cast<pid_t>(pid);
}

// Removes the temporary files that saves of `target` left behind when their
// process was killed midway: those whose process no longer runs.
void remove_abandoned_temporaries(const std::string &target) {
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.empty()) return;
    std::unique_ptr<DIR, int (*)(DIR *)> listing(::opendir(dir.c_str()), ::closedir);
    if (!listing) return;
    while (const dirent *e = ::readdir(listing.get())) {
        const pid_t owner = temporary_owner(e->d_name, base);
        if (owner == 0 || owner == ::getpid()) continue;
        if (::kill(owner, 0) == 0 || errno != ESRCH) continue; // alive, or not ours to judge
        ::unlinkat(::dirfd(listing.get()), e->d_name, 0);
    }
}

int open_temporary(const std::string &target, std::string &name) {
    for (unsigned attempt = 0;; ++attempt) {
        name = temporary_name(target, attempt);
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST || attempt > 1000) return fd;
    }
}

FileStatus write_failed(int error) {
    return status_of(FileStatus::Kind::failed, error, std::strerror(error));
}

FileStatus refused(const char *why) { return status_of(FileStatus::Kind::failed, EPERM, why); }

// Why a rename could not replace the file `target` (none: it could, or there
// is no file), as its attributes tell: no rename replaces an immutable or
// append-only file (chattr +i, +a), whoever renames.
FileStatus replacing_refused(const std::string &target) {
    UniqueFd fd(::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    int attributes = 0;
    if (fd.fd < 0 || ::ioctl(fd.fd, FS_IOC_GETFLAGS, &attributes) != 0) return {};
    if (attributes & FS_IMMUTABLE_FL) return refused("the file is immutable (chattr +i)");
    if (attributes & FS_APPEND_FL) return refused("the file is append-only (chattr +a)");
    return {};
}

// Makes a rename in the directory of `path` durable. Returns errno of a
// failed sync, 0 otherwise; a directory that cannot be opened for it (no
// read permission) or a file system that cannot sync one is let be.
int sync_directory_of(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    const std::string directory = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : path.substr(0, slash);
    UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) return 0;
    return ::fsync(dir.fd) == 0 ? 0 : errno;
}

} // namespace

FileStatus open_for_reading(const std::string &path, UniqueFd &fd, struct stat &st) {
    fd.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd.fd < 0) {
        const int error = errno;
        const auto kind = error == ENOENT || error == ENOTDIR ? FileStatus::Kind::missing
                                                              : FileStatus::Kind::unusable;
        return status_of(kind, error, std::strerror(error));
    }
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return unusable("not a regular file");
    return {};
}

FileStatus write_safely(const std::string &path, Durability durability,
                        const std::function<void(FileWriter &)> &fill) {
    const std::string target = resolve_target(path);
    remove_abandoned_temporaries(target);
    std::string temp;
    UniqueFd fd(open_temporary(target, temp));
    if (fd.fd < 0) return write_failed(errno);

    struct stat old{};
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode))
        (void)::fchmod(fd.fd, old.st_mode & 07777);

    int error = 0;
    try {
        FileWriter out(fd.fd, durability);
        fill(out);
        error = out.flush();
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    const bool on_disk = durability == Durability::on_disk;
    if (error == 0 && on_disk && ::fsync(fd.fd) != 0) error = errno;
    if (::close(fd.release()) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        return write_failed(error);
    }
    if (on_disk && sync_directory_of(target) == EIO) return write_failed(EIO);
    return {};
}

} // namespace quadrel::file_io

namespace quadrel {

FileStatus check_replaceable(const std::string &path) {
    using namespace file_io;
    const std::string target = resolve_target(path);
    std::string temp;
    UniqueFd fd(open_temporary(target, temp));
    if (fd.fd < 0) {
        const int error = errno;
        const std::string why = error == ENAMETOOLONG
                                    ? "its name leaves no room for the name of the temporary "
                                      "file a save writes beside it"
                                    : "no file can be written in its directory";
        return status_of(FileStatus::Kind::failed, error, why + " (" + std::strerror(error) + ")");
    }
    ::close(fd.release());
    if (::unlink(temp.c_str()) != 0) return write_failed(errno);
    return replacing_refused(target);
}

} // namespace quadrel
