// The local tables of originating centres, kept as ecCodes keeps them:
// {root}/{local version}/{centre}/{sub-centre}/ holding element.table,
// sequence.def and codetables/ (each optional). A message names its local
// tables by centre, sub-centre and local tables version; where that exact
// directory is not there, the sub-centre 0 tables of the same version stand in,
// then the centre's nearest local version (local tables of a centre grow from
// version to version, and keep the descriptors they had).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/bufr_error.hpp"
#include "tables/table_set.hpp"

namespace quorvel {

// One directory of local tables. `version` is its directory name: the local
// version ("1", "101"), or "19-1" for local version 1 read with master version 19.
struct LocalTablesEntry {
    std::string version;
    std::uint16_t centre = 0;
    std::uint16_t subcentre = 0;

    bool operator==(const LocalTablesEntry&) const = default;
};

// The directory name of the local tables a choice names.
std::string local_version_name(const TableChoice& choice);

// The entry of `available` whose tables a message of `choice` is read with, or
// none: local version 0 takes none; else the exact entry, the same version's
// sub-centre 0, then the centre's nearest plain local version (the newer on a
// tie), its sub-centre or else sub-centre 0.
std::optional<LocalTablesEntry> choose_local_tables(std::span<const LocalTablesEntry> available,
                                                    const TableChoice& choice);

// What is said of a centre when a message of it names a descriptor no table
// has: "bundled local tables of centre 98: 1, 2, 3 (sub-centre 0), ..." or
// "no bundled local tables for centre 74".
std::string describe_local_tables_of(std::span<const LocalTablesEntry> available, std::uint16_t centre);

// The local tables under one root, found once.
class LocalTablesIndex {
public:
    // Every {version}/{centre}/{sub-centre} directory under `root`; names that
    // are not numbers are passed over.
    static Result<LocalTablesIndex> scan(const std::string& root);

    const std::vector<LocalTablesEntry>& entries() const { return entries_; }
    std::string directory_of(const LocalTablesEntry& entry) const;

private:
    std::string root_;
    std::vector<LocalTablesEntry> entries_;
};

// Adds the tables of one local directory to `tables`; every file is optional.
Status load_local_tables(TableSet& tables, const std::string& dir);

}  // namespace quorvel
