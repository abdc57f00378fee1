// The parts of file access every system shares; what each system does differently
// (opening, reading, status, directory listing) is in files_posix.cpp and
// files_windows.cpp.
#include "platform/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <system_error>

#include "platform/utf8.hpp"

namespace quorvel {

std::string os_error_text(int error_number) {
    // A system call that ran out of memory (opendir's buffer, a kernel structure) failed
    // as an allocation would: it travels the same way, as bad_alloc, so callers see one
    // out-of-memory failure wherever it arose.
    if (error_number == ENOMEM) throw std::bad_alloc();
    // The C library's description of the number, as strerror gives it.
    return std::generic_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

std::string file_too_large_text(std::uint64_t limit) {
    return "file is larger than " + std::to_string(limit) + " bytes";
}

namespace {

constexpr std::size_t probe_size = 65536;

std::size_t clamp_size(std::uint64_t n) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(n, SIZE_MAX));
}

// Appends through a growth that never reserves past `limit`, so that a stream read up
// to the limit holds no more than the limit (and the old block while moving).
void append_bounded(FileBytes& out, const std::uint8_t* data, std::size_t n, std::uint64_t limit) {
    if (out.capacity() - out.size() < n)
        out.reserve(clamp_size(std::min<std::uint64_t>(limit, std::max(out.capacity() * 2, out.size() + n))));
    out.insert(out.end(), data, data + n);
}

}  // namespace

bool InputFile::read_into(FileBytes& out, std::uint64_t limit) {
    if (!failure_.empty()) return false;
    std::size_t filled = out.size();
    // The stated size is only a hint: room for it is made at once, so a regular file
    // is read without reallocation; files that grow read on through the probe.
    if (stated_size_) out.resize(clamp_size(std::min(limit, std::max<std::uint64_t>(filled, *stated_size_))));
    std::uint8_t probe[probe_size];
    while (filled < limit) {
        const bool full = filled == out.size();
        std::uint8_t* target = full ? probe : out.data() + filled;
        const std::size_t room = full ? clamp_size(std::min<std::uint64_t>(probe_size, limit - filled))
                                      : out.size() - filled;
        const std::optional<std::size_t> n = read_some(target, room);
        if (!n) {
            out.resize(filled);
            return false;
        }
        if (*n == 0) break;
        if (full) append_bounded(out, probe, *n, limit);
        filled += *n;
    }
    out.resize(filled);
    return true;
}

std::optional<std::uint64_t> InputFile::skip_rest(std::uint64_t limit) {
    if (!failure_.empty()) return std::nullopt;
    std::uint64_t count = 0;
    std::uint8_t probe[probe_size];
    while (count <= limit) {
        const std::optional<std::size_t> n = read_some(probe, sizeof probe);
        if (!n) return std::nullopt;
        if (*n == 0) return count;
        count += *n;
    }
    return std::nullopt;
}

namespace {

FileContents failed(std::string text) {
    FileContents result;
    result.failure = std::move(text);
    return result;
}

// The whole of an open file, refused past `limit` octets.
FileContents read_all(InputFile& file, std::uint64_t limit) {
    if (!file.failure().empty()) return failed(file.failure());
    if (file.stated_size() && *file.stated_size() > limit) return failed(file_too_large_text(limit));
    FileContents result;
    if (!file.read_into(result.bytes, limit)) return failed(file.failure());
    if (!file.skip_rest(0)) return failed(file.failure().empty() ? file_too_large_text(limit) : file.failure());
    result.ok = true;
    return result;
}

}  // namespace

FileContents read_whole_file(const std::string& path, std::uint64_t limit) {
    InputFile file(path);
    return read_all(file, limit);
}

FileContents read_message_file(const std::string& path) {
    InputFile file(path);
    // A regular file may be as large as it states (it is held once); only a file of
    // unknown size, which could be endless, gets the fixed bound.
    return read_all(file, std::max(file.stated_size().value_or(0), unsized_file_limit));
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

}  // namespace

bool entry_exists(const std::string& path) {
    return entry_type(path) != EntryType::none;
}

bool is_directory(const std::string& path) {
    return entry_type(path) == EntryType::directory;
}

bool is_regular_file(const std::string& path) {
    return entry_type(path) == EntryType::regular;
}

Result<std::vector<std::string>> matching_files(const std::string& dir, std::string_view prefix,
                                                std::string_view suffix) {
    if (dir.find('\0') != std::string::npos) return io_error(nul_in_path_text);
    QV_ASSIGN(const std::vector<std::string> names, directory_entries(dir));
    std::vector<std::string> paths;
    for (const std::string& name : names) {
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
