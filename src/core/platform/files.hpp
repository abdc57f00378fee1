// File-system access shared by the message functions and the table loaders.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <memory>
#include <utility>
#include <vector>

#include "error/bufr_error.hpp"

namespace quorvel {

// Text of a failed system call: "<C library description> (os error N)".
std::string os_error_text(int error_number);

// Refusal of a path holding a NUL byte, made before the system is asked.
inline constexpr const char* nul_in_path_text = "file name contained an unexpected NUL byte";

// Leaves new elements uninitialised, so a buffer about to be filled by read()
// is not zeroed first.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind { using other = DefaultInitAllocator<U>; };
    using std::allocator<T>::allocator;
    template <class U>
    void construct(U* p) { ::new (static_cast<void*>(p)) U; }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) { ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...); }
};

using FileBytes = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

// Every file read is bounded, so a device or pipe without end (/dev/zero) cannot
// hold a caller or its memory.
inline constexpr std::uint64_t table_file_limit = std::uint64_t{1} << 26;    // 64 MiB: a table file
inline constexpr std::uint64_t unsized_file_limit = std::uint64_t{1} << 28;  // 256 MiB: a pipe or device

// Text of a read refused because the file holds more than `limit` octets.
std::string file_too_large_text(std::uint64_t limit);

// A whole file in memory, or the text of the I/O failure.
struct FileContents {
    bool ok = false;
    FileBytes bytes;
    std::string failure;  // set when !ok
};

// A whole file, refused past `limit` octets (a regular file larger than that is
// refused before anything is read).
FileContents read_whole_file(const std::string& path, std::uint64_t limit = table_file_limit);

// A whole file of messages: a regular file is held once, in one allocation of its
// size; a file whose size the system does not state is refused past unsized_file_limit.
FileContents read_message_file(const std::string& path);

// A file opened for reading from its start; closed when the object goes.
class InputFile {
public:
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Empty while all is well; the text of the failure of opening or reading.
    const std::string& failure() const { return failure_; }
    // The size a regular file states; nothing for pipes, devices and the like.
    std::optional<std::uint64_t> stated_size() const { return stated_size_; }
    // Appends octets to `out` until the file ends or `out` holds `limit`; false on failure.
    bool read_into(FileBytes& out, std::uint64_t limit);
    // Reads the rest of the file without keeping it: the number of octets, or
    // nothing past `limit` octets or on failure (failure() tells which).
    std::optional<std::uint64_t> skip_rest(std::uint64_t limit);

private:
    // Up to `room` octets into `target` (interrupted reads retried): how many, 0 at
    // the end of the file, or nothing on failure (failure_ then says why).
    std::optional<std::size_t> read_some(std::uint8_t* target, std::size_t room);

    std::intptr_t handle_ = -1;  // a file descriptor, or a Windows HANDLE; -1 when not open
    std::optional<std::uint64_t> stated_size_;
    std::string failure_;
};

}  // namespace quorvel

namespace quorvel {

// A whole file as UTF-8 text, or an Io error ("stream did not contain valid UTF-8").
Result<std::string> read_text_file(const std::string& path);

// The file-system queries of the table loaders. Status queries follow symbolic links.
bool entry_exists(const std::string& path);      // a status can be obtained
bool is_directory(const std::string& path);
bool is_regular_file(const std::string& path);

// Paths of the entries of `dir` whose names (as UTF-8, invalid octets replaced)
// begin with `prefix` and end with `suffix`, sorted by component bytes. Io errors.
Result<std::vector<std::string>> matching_files(const std::string& dir, std::string_view prefix,
                                                std::string_view suffix);

// What a path names, links followed; `none` when its status cannot be obtained.
enum class EntryType { none, directory, regular, other };
EntryType entry_type(const std::string& path);

// The names of the entries of `dir` ("" is the current directory) as the system
// gives them (UTF-16 names as UTF-8 on Windows), without "." and "..". Io errors.
Result<std::vector<std::string>> directory_entries(const std::string& dir);

std::string join_path(const std::string& dir, std::string_view name);
// The parent of a path, or nothing for a path without one ("" or "/").
std::optional<std::string> parent_path(const std::string& path);
// The file name without its final extension; nothing when the path has no file name.
std::optional<std::string> file_stem(const std::string& path);

}  // namespace quorvel
