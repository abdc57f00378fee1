/*
 * Indexes the local-table directories under a root and picks the one a message is read with. scan
 * walks three levels of directory names and keeps only version, centre and sub-centre names that
 * parse. choose_local_tables tries the exact version, then that version at sub-centre 0, then the
 * nearest plain numeric version. describe_local_tables_of formats a centre's entries for messages.
 * load_local_tables loads whichever of the three table sources a chosen directory holds.
 */
#include "tables/local_tables.hpp"

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include "platform/files.hpp"
#include "tables/text_fields.hpp"

namespace quorvel {

namespace {

// The local version a plain version name stands for ("19-1" is not plain).
std::optional<int> plain_version(const std::string& name) {
    const auto number = parse_u16(name);
    if (!number.ok()) return std::nullopt;
    return number.value();
}

bool is_version_name(const std::string& name) {
    if (plain_version(name)) return true;
    // "19-1" passes; "19-" and "19-x" do not, because what follows the prefix must itself be
    // plain.
    return name.rfind("19-", 0) == 0 && plain_version(name.substr(3)).has_value();
}

const LocalTablesEntry* find_entry(std::span<const LocalTablesEntry> available, const std::string& version,
                                   std::uint16_t centre, std::uint16_t subcentre) {
    for (const LocalTablesEntry& e : available)
        if (e.version == version && e.centre == centre && e.subcentre == subcentre) return &e;
    return nullptr;
}

// The centre's plain local version nearest to `wanted` that has tables for
// `subcentre` or sub-centre 0; the newer of two equally near.
const LocalTablesEntry* nearest_version(std::span<const LocalTablesEntry> available, int wanted,
                                        std::uint16_t centre, std::uint16_t subcentre) {
    const LocalTablesEntry* best = nullptr;
    // Smaller is better: distance, then the older version, then not the message's own sub-centre.
    auto rank = [&](const LocalTablesEntry& e) {
        // rank is only applied to entries that passed the plain-version filter below, so the
        // optional always holds a value here.
        const int version = *plain_version(e.version);
        // Negating the version makes the larger number rank first: with wanted 5, versions 4 and 6
        // are both at distance 1, and -6 < -4 picks 6. At equal versions, false (the message's own
        // sub-centre) ranks before sub-centre 0.
        return std::make_tuple(std::abs(version - wanted), -version, e.subcentre != subcentre);
    };
    for (const LocalTablesEntry& e : available) {
        if (e.centre != centre || (e.subcentre != subcentre && e.subcentre != 0) || !plain_version(e.version))
            continue;
        // The strict < keeps the earliest of entries that rank equal, in the order scan found
        // them.
        if (best == nullptr || rank(e) < rank(*best)) best = &e;
    }
    return best;
}

}  // namespace

std::string local_version_name(const TableChoice& choice) {
    const std::string local = std::to_string(choice.local_version);
    // Local version 1 under master version 19 gives "19-1"; under any other master version it
    // gives "1".
    if (choice.master_version == 19) return "19-" + local;
    return local;
}

std::optional<LocalTablesEntry> choose_local_tables(std::span<const LocalTablesEntry> available,
                                                    const TableChoice& choice) {
    // Local version 0 means the message uses no local tables.
    if (choice.local_version == 0) return std::nullopt;
    const std::string version = local_version_name(choice);
    // When the message's sub-centre is already 0, the second try repeats the first.
    for (const std::uint16_t subcentre : {choice.subcentre, std::uint16_t{0}})
        if (const LocalTablesEntry* e = find_entry(available, version, choice.centre, subcentre)) return *e;
    // The fallback considers only plain names, so a master-19 message may be given a plain-version
    // directory.
    if (const LocalTablesEntry* e = nearest_version(available, choice.local_version, choice.centre, choice.subcentre))
        return *e;
    return std::nullopt;
}

std::string describe_local_tables_of(std::span<const LocalTablesEntry> available, std::uint16_t centre) {
    std::vector<LocalTablesEntry> of_centre;
    for (const LocalTablesEntry& e : available)
        if (e.centre == centre) of_centre.push_back(e);
    if (of_centre.empty()) return "no bundled local tables for centre " + std::to_string(centre);
    // By sub-centre, then versions in numeric order with "19-N" after the plain ones.
    const auto order = [](const LocalTablesEntry& e) {
        const auto plain = plain_version(e.version);
        // "19-N" names have no plain value and sort after the plain ones; plain names sort by
        // number, so "2" comes before "10", and the name breaks the remaining ties.
        return std::make_tuple(e.subcentre, !plain.has_value(), plain.value_or(0), e.version);
    };
    std::sort(of_centre.begin(), of_centre.end(),
              [&](const LocalTablesEntry& a, const LocalTablesEntry& b) { return order(a) < order(b); });
    std::string text = "bundled local tables of centre " + std::to_string(centre) + ":";
    for (std::size_t i = 0; i < of_centre.size(); ++i) {
        const bool new_subcentre = i == 0 || of_centre[i].subcentre != of_centre[i - 1].subcentre;
        // Sub-centre 0 with versions 1 and 2 plus sub-centre 5 with version 1 gives ": sub-centre
        // 0 versions 1 2, sub-centre 5 versions 1".
        if (new_subcentre) text += (i == 0 ? " sub-centre " : ", sub-centre ") +
                                   std::to_string(of_centre[i].subcentre) + " versions ";
        else text += " ";
        text += of_centre[i].version;
    }
    return text;
}

Result<LocalTablesIndex> LocalTablesIndex::scan(const std::string& root) {
    LocalTablesIndex index;
    index.root_ = root;
    QV_ASSIGN(const std::vector<std::string> versions, directory_entries(root));
    for (const std::string& version : versions) {
        const std::string version_dir = join_path(root, version);
        // Names are checked before the directory test, so non-version entries are skipped without
        // touching the file system.
        if (!is_version_name(version) || !is_directory(version_dir)) continue;
        QV_ASSIGN(const std::vector<std::string> centres, directory_entries(version_dir));
        for (const std::string& centre : centres) {
            const auto centre_number = parse_u16(centre);
            const std::string centre_dir = join_path(version_dir, centre);
            if (!centre_number.ok() || !is_directory(centre_dir)) continue;
            QV_ASSIGN(const std::vector<std::string> subcentres, directory_entries(centre_dir));
            for (const std::string& subcentre : subcentres) {
                const auto subcentre_number = parse_u16(subcentre);
                if (!subcentre_number.ok() || !is_directory(join_path(centre_dir, subcentre))) continue;
                index.entries_.push_back({version, centre_number.value(), subcentre_number.value()});
            }
        }
    }
    return index;
}

std::string LocalTablesIndex::directory_of(const LocalTablesEntry& entry) const {
    // Centre and sub-centre are written back as plain decimal, so a directory that scan accepted
    // as "098" would be looked for as "98".
    return join_path(join_path(join_path(root_, entry.version), std::to_string(entry.centre)),
                     std::to_string(entry.subcentre));
}

Status load_local_tables(TableSet& tables, const std::string& dir) {
    const std::string element = join_path(dir, "element.table");
    const std::string sequence = join_path(dir, "sequence.def");
    const std::string codetables = join_path(dir, "codetables");
    // Files load in this order, element table first; the first load that fails stops the rest.
    if (entry_exists(element)) QV_TRY(tables.load_eccodes_element_table(element));
    if (entry_exists(sequence)) QV_TRY(tables.load_eccodes_sequence_def(sequence));
    if (entry_exists(codetables)) QV_TRY(tables.load_eccodes_code_tables(codetables));
    return {};
}

}  // namespace quorvel
