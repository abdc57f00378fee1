// What the tests that read real files share: a file's octets, and the bundled tables.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tables/table_choosers.hpp"

namespace quorvel::test_files {

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The package's bundled tables, loaded once for every test.
inline BundledTables& bundled_tables() {
    static std::unique_ptr<BundledTables> tables = [] {
        const std::string dir = std::string(QUORVEL_SOURCE_DIR) + "/python/quorvel/tables/";
        auto loaded = BundledTables::load(dir + "wmo_versions", dir + "wmo_bufr4_v45", dir + "local");
        if (!loaded.ok()) std::abort();
        return std::move(loaded).value();
    }();
    return *tables;
}

}  // namespace quorvel::test_files
