// The WMO tables of every bundled master table version, held once in memory.
// The store (python/quorvel/tables/wmo_versions/, written by
// tools/build_versioned_tables.py) keeps each Table B and Table D entry once,
// with the range of versions it holds for:
//   elements.tsv   first last code key type name unit scale reference width
//   sequences.tsv  first last code members   (members: codes separated by spaces)
// An empty type is derived from the unit, as for the WMO CSV tables.
#pragma once

#include <string>
#include <vector>

#include "error/bufr_error.hpp"
#include "tables/table_set.hpp"

namespace quorvel {

// Versions `first` to `last`, both included.
struct VersionRange {
    int first = 0;
    int last = 0;

    bool holds(int version) const { return first <= version && version <= last; }
};

class VersionedTables {
public:
    // Reads elements.tsv and sequences.tsv of `dir`.
    static Result<VersionedTables> load(const std::string& dir);

    int oldest_version() const { return oldest_; }
    int newest_version() const { return newest_; }

    // The bundled version that stands in for `requested`: itself when bundled,
    // the oldest for older ones, the newest for newer ones (the caller warns).
    int version_for(int requested) const;

    // Table B and Table D of version_for(requested); no code tables.
    TableSet table_set(int requested) const;

private:
    struct Element {
        VersionRange versions;
        ElementDefinition definition;
    };
    struct Sequence {
        VersionRange versions;
        SequenceDefinition definition;
    };

    VersionedTables() = default;
    Status read_elements(const std::string& path);
    Status read_sequences(const std::string& path);

    std::vector<Element> elements_;
    std::vector<Sequence> sequences_;
    int oldest_ = 0;
    int newest_ = 0;
};

// One version read straight from the store: for a single use; a decoder that
// needs several versions keeps a VersionedTables.
Result<TableSet> load_wmo_version(const std::string& dir, int version);

}  // namespace quorvel
