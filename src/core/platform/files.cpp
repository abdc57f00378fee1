#include "platform/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/utf8.hpp"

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


namespace quorvel {

Result<std::string> read_text_file(const std::string& path) {
    FileContents contents = read_whole_file(path);
    if (!contents.ok) return io_error(contents.failure);
    std::string text(contents.bytes.begin(), contents.bytes.end());
    if (!is_valid_utf8(text)) return io_error("stream did not contain valid UTF-8");
    return text;
}

namespace {

bool status_of(const std::string& path, struct stat& status) {
    if (path.find('\0') != std::string::npos) return false;
    return ::stat(path.c_str(), &status) == 0;
}

// Component-by-component comparison of the bytes of two paths.
bool path_less(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    for (;;) {
        while (i < a.size() && a[i] == '/') ++i;
        while (j < b.size() && b[j] == '/') ++j;
        if (i == a.size() || j == b.size()) return i == a.size() && j != b.size();
        const std::size_t ei = std::min(a.find('/', i), a.size());
        const std::size_t ej = std::min(b.find('/', j), b.size());
        const std::string_view ca(a.data() + i, ei - i), cb(b.data() + j, ej - j);
        if (ca != cb) return ca < cb;  // string_view compares as unsigned bytes
        i = ei;
        j = ej;
    }
}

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

bool entry_exists(const std::string& path) {
    struct stat status {};
    return status_of(path, status);
}

bool is_directory(const std::string& path) {
    struct stat status {};
    return status_of(path, status) && S_ISDIR(status.st_mode);
}

bool is_regular_file(const std::string& path) {
    struct stat status {};
    return status_of(path, status) && S_ISREG(status.st_mode);
}

Result<std::vector<std::string>> matching_files(const std::string& dir, std::string_view prefix,
                                                std::string_view suffix) {
    if (dir.find('\0') != std::string::npos) return io_error(nul_in_path_text);
    DirectoryHandle handle(::opendir(dir.empty() ? "." : dir.c_str()));
    if (handle.get() == nullptr) return io_error(os_error_text(errno));
    std::vector<std::string> paths;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(handle.get());
        if (entry == nullptr) {
            if (errno != 0) return io_error(os_error_text(errno));
            break;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        const std::string shown = utf8_lossy(name);
        const bool keep = shown.size() >= prefix.size() && shown.size() >= suffix.size() &&
                          shown.compare(0, prefix.size(), prefix) == 0 &&
                          shown.compare(shown.size() - suffix.size(), suffix.size(), suffix) == 0;
        if (keep) paths.push_back(join_path(dir, name));
    }
    std::stable_sort(paths.begin(), paths.end(), path_less);
    return paths;
}

std::string join_path(const std::string& dir, std::string_view name) {
    if (!name.empty() && name.front() == '/') return std::string(name);
    if (dir.empty()) return std::string(name);
    std::string path = dir;
    if (path.back() != '/') path += '/';
    path.append(name);
    return path;
}

std::optional<std::string> parent_path(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p.empty() || p == "/") return std::nullopt;
    const std::size_t slash = p.rfind('/');
    if (slash == std::string::npos) return std::string();  // a relative name: its parent is ""
    if (slash == 0) return std::string("/");
    return p.substr(0, slash);
}

std::optional<std::string> file_stem(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const std::size_t slash = p.rfind('/');
    const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

}  // namespace quorvel
