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

// Whether two units are one unit written two ways: "CODE TABLE" and "Code table",
// "deg" and "degree true", "m2 rad-1 s" and "m2 s rad-1", "log (m-2)" and "log(m-2)".
// Units of different kinds (unit_kind_of) never are.
bool same_unit(std::string_view a, std::string_view b);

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

    // Gives each element the name and unit of the newest version reached from it
    // through versions that hold it without a break and with the same width, scale
    // and unit (spelled any way: see same_unit). So version 14's "TEMPERATURE/DRY-BULB
    // TEMPERATURE" reads as version 45's "Temperature/air temperature", and a group-by
    // over an archive of several versions finds one text per element. Keys stay as
    // each version gives them. The package's bundled tables are read so; the store
    // as loaded keeps each version's own texts.
    void give_newest_texts();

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
