// File-system access shared by the message functions and the table loaders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "error/bufr_error.hpp"

namespace quorvel {

// Text of a failed system call: "<C library description> (os error N)".
std::string os_error_text(int error_number);

// Refusal of a path holding a NUL byte, made before the system is asked.
inline constexpr const char* nul_in_path_text = "file name contained an unexpected NUL byte";

// A whole file in memory, or the text of the I/O failure.
struct FileContents {
    bool ok = false;
    std::vector<std::uint8_t> bytes;
    std::string failure;  // set when !ok
};

FileContents read_whole_file(const std::string& path);

}  // namespace quorvel
