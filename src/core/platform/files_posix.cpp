// File access through the POSIX calls (Linux, macOS and the other Unix systems).
#ifndef _WIN32

#include <cerrno>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.hpp"

namespace quorvel {

// A path holding a NUL is refused here, since c_str() would cut it short and open a different
// file.
InputFile::InputFile(const std::string& path) {
    if (path.find('\0') != std::string::npos) {
        failure_ = nul_in_path_text;
        return;
    }
    // O_CLOEXEC keeps the descriptor from passing to programs this process executes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        failure_ = os_error_text(errno);
        return;
    }
    // The descriptor is stored before fstat, so the destructor still closes it if fstat fails.
    handle_ = fd;
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        failure_ = os_error_text(errno);
        return;
    }
    // Files such as those of /proc are regular but state 0: they are read as streams.
    if (S_ISREG(status.st_mode) && status.st_size > 0) stated_size_ = static_cast<std::uint64_t>(status.st_size);
}

InputFile::~InputFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// A read of 0 octets is the end of the file, which read_into and skip_rest take as the end of
// their loops; EINTR is retried, not reported.
std::optional<std::size_t> InputFile::read_some(std::uint8_t* target, std::size_t room) {
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(handle_), target, room);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        failure_ = os_error_text(errno);
        return std::nullopt;
    }
}

// stat follows symbolic links, so a link reports what it points at; a NUL in the path or a failed
// stat gives none.
EntryType entry_type(const std::string& path) {
    struct stat status {};
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &status) != 0) return EntryType::none;
    if (S_ISDIR(status.st_mode)) return EntryType::directory;
    return S_ISREG(status.st_mode) ? EntryType::regular : EntryType::other;
}

namespace {

// Closes the directory on every return from directory_entries, error returns included.
class DirectoryHandle {
public:
    explicit DirectoryHandle(DIR* dir) : dir_(dir) {}
    ~DirectoryHandle() { if (dir_ != nullptr) ::closedir(dir_); }
    DirectoryHandle(const DirectoryHandle&) = delete;
    DirectoryHandle& operator=(const DirectoryHandle&) = delete;
    DIR* get() const { return dir_; }

private:
    DIR* dir_;
};

}  // namespace

Result<std::vector<std::string>> directory_entries(const std::string& dir) {
    DirectoryHandle handle(::opendir(dir.empty() ? "." : dir.c_str()));
    if (handle.get() == nullptr) return io_error(os_error_text(errno));
    std::vector<std::string> names;
    for (;;) {
        // readdir returns nullptr both at the end and on failure; only errno, cleared first, tells
        // them apart.
        errno = 0;
        const dirent* entry = ::readdir(handle.get());
        if (entry == nullptr) {
            if (errno != 0) return io_error(os_error_text(errno));
            return names;
        }
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
}

}  // namespace quorvel

#endif  // !_WIN32
