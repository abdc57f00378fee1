#include "platform/files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel {

std::string os_error_text(int error_number) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in buffer.
    const char* text = strerror_r(error_number, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

namespace {

FileContents failed(std::string text) {
    FileContents result;
    result.failure = std::move(text);
    return result;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { if (fd_ >= 0) ::close(fd_); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

FileContents read_whole_file(const std::string& path) {
    if (path.find('\0') != std::string::npos) return failed(nul_in_path_text);
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return failed(os_error_text(errno));

    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return failed(os_error_text(errno));

    FileContents result;
    // The size is only a hint: files that grow or report 0 (such as /proc) still read whole,
    // through a probe buffer, so a file of the stated size is read without reallocation.
    result.bytes.resize(status.st_size > 0 ? static_cast<std::size_t>(status.st_size) : 0);
    std::size_t filled = 0;
    std::uint8_t probe[65536];
    for (;;) {
        const bool full = filled == result.bytes.size();
        std::uint8_t* target = full ? probe : result.bytes.data() + filled;
        const std::size_t room = full ? sizeof probe : result.bytes.size() - filled;
        const ssize_t n = ::read(fd.get(), target, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(os_error_text(errno));
        }
        if (n == 0) break;
        if (full) result.bytes.insert(result.bytes.end(), probe, probe + n);
        filled += static_cast<std::size_t>(n);
    }
    result.bytes.resize(filled);
    result.ok = true;
    return result;
}

}  // namespace quorvel
