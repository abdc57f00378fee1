// File access through the Win32 calls. Paths arrive as UTF-8 and are handed to the
// wide-character calls as UTF-16; names read from directories come back as UTF-8.
#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>

#include "platform/files.hpp"

namespace quorvel {

namespace {

// "<the system's description> (os error N)", N being the Win32 error code, as the
// POSIX side gives the C library's description of errno.
std::string windows_error_text(DWORD code) {
    // Running out of memory in a system call travels as an allocation failure, as on POSIX.
    if (code == ERROR_NOT_ENOUGH_MEMORY || code == ERROR_OUTOFMEMORY) throw std::bad_alloc();
    wchar_t* buffer = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string description;
    if (length > 0 && buffer != nullptr) {
        const int size = ::WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr, 0, nullptr,
                                               nullptr);
        description.resize(static_cast<std::size_t>(std::max(size, 0)));
        if (size > 0)
            ::WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), description.data(), size, nullptr,
                                  nullptr);
    }
    if (buffer != nullptr) ::LocalFree(buffer);
    // The system's messages end in a line break; the text is one line.
    while (!description.empty() && (description.back() == '\n' || description.back() == '\r' ||
                                    description.back() == ' '))
        description.pop_back();
    if (description.empty()) description = "Unknown error";
    return description + " (os error " + std::to_string(code) + ")";
}

std::string last_error_text() {
    return windows_error_text(::GetLastError());
}

// A UTF-8 path as the UTF-16 the wide calls take; nothing (the error left in
// GetLastError) when it is not valid UTF-8.
std::optional<std::wstring> wide_path(const std::string& path) {
    if (path.empty()) return std::wstring();
    const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()),
                                           nullptr, 0);
    if (size <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), wide.data(),
                          size);
    return wide;
}

// UTF-16 from the system as UTF-8 (an unpaired surrogate becomes U+FFFD).
std::string narrow_name(const wchar_t* name) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, name, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return std::string();
    std::string text(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, name, -1, text.data(), size, nullptr, nullptr);
    text.pop_back();  // the terminating NUL
    return text;
}

HANDLE handle_of(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

// A handle closed when the object goes.
class HandleCloser {
public:
    explicit HandleCloser(HANDLE handle) : handle_(handle) {}
    ~HandleCloser() { if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_); }
    HandleCloser(const HandleCloser&) = delete;
    HandleCloser& operator=(const HandleCloser&) = delete;
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

// Opens what a path names, links followed; FILE_FLAG_BACKUP_SEMANTICS lets a directory open too.
HANDLE open_for(const std::wstring& path, DWORD access) {
    return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

InputFile::InputFile(const std::string& path) {
    if (path.find('\0') != std::string::npos) {
        failure_ = nul_in_path_text;
        return;
    }
    const std::optional<std::wstring> wide = wide_path(path);
    if (!wide) {
        failure_ = last_error_text();
        return;
    }
    const HANDLE handle = ::CreateFileW(wide->c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        failure_ = last_error_text();
        return;
    }
    handle_ = reinterpret_cast<std::intptr_t>(handle);
    // Only disk files state a size; pipes and consoles are read as streams.
    if (::GetFileType(handle) != FILE_TYPE_DISK) return;
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle, &size)) {
        failure_ = last_error_text();
        return;
    }
    if (size.QuadPart > 0) stated_size_ = static_cast<std::uint64_t>(size.QuadPart);
}

InputFile::~InputFile() {
    if (handle_ != -1) ::CloseHandle(handle_of(handle_));
}

std::optional<std::size_t> InputFile::read_some(std::uint8_t* target, std::size_t room) {
    // ReadFile counts in DWORDs: a larger request is read in pieces by the caller's loop.
    const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(room, DWORD{1} << 30));
    DWORD got = 0;
    if (::ReadFile(handle_of(handle_), target, asked, &got, nullptr)) return static_cast<std::size_t>(got);
    const DWORD code = ::GetLastError();
    // A pipe whose writer has gone has ended, as a POSIX read returning 0 says.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return std::size_t{0};
    failure_ = windows_error_text(code);
    return std::nullopt;
}

EntryType entry_type(const std::string& path) {
    if (path.find('\0') != std::string::npos) return EntryType::none;
    const std::optional<std::wstring> wide = wide_path(path.empty() ? std::string(".") : path);
    if (!wide) return EntryType::none;
    const HandleCloser handle(open_for(*wide, 0));
    if (handle.get() == INVALID_HANDLE_VALUE) return EntryType::none;
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(handle.get(), &information)) return EntryType::none;
    if (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return EntryType::directory;
    return ::GetFileType(handle.get()) == FILE_TYPE_DISK ? EntryType::regular : EntryType::other;
}

namespace {

// A directory search closed when the object goes.
class SearchHandle {
public:
    explicit SearchHandle(HANDLE handle) : handle_(handle) {}
    ~SearchHandle() { if (handle_ != INVALID_HANDLE_VALUE) ::FindClose(handle_); }
    SearchHandle(const SearchHandle&) = delete;
    SearchHandle& operator=(const SearchHandle&) = delete;
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

}  // namespace

Result<std::vector<std::string>> directory_entries(const std::string& dir) {
    const std::optional<std::wstring> wide = wide_path(dir.empty() ? std::string(".") : dir);
    if (!wide) return io_error(last_error_text());
    std::wstring pattern = *wide;
    if (pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW found{};
    const SearchHandle search(::FindFirstFileW(pattern.c_str(), &found));
    std::vector<std::string> names;
    if (search.get() == INVALID_HANDLE_VALUE) {
        // An empty root directory has no entry at all, not even "." and "..".
        if (::GetLastError() == ERROR_FILE_NOT_FOUND) return names;
        return io_error(last_error_text());
    }
    do {
        const std::wstring_view name(found.cFileName);
        if (name != L"." && name != L"..") names.push_back(narrow_name(found.cFileName));
    } while (::FindNextFileW(search.get(), &found));
    if (::GetLastError() != ERROR_NO_MORE_FILES) return io_error(last_error_text());
    return names;
}

}  // namespace quorvel

#endif  // _WIN32
