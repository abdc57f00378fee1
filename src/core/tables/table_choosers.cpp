/*
 * Implements two table choosers over a shared pattern: each keeps the TableSets it has built in a
 * vector guarded by a mutex and hands out pointers into it. DefinitionsTables loads a set from a
 * definitions root once per distinct TableChoice. BundledTables builds a set from the bundled
 * versioned WMO store, the WMO code tables and an optional local tables index, once per clamped
 * version and local entry. Sets are held by unique_ptr, so a pointer already handed out stays
 * valid when the vector grows. tables_looked_in turns the same choice into a sentence for error
 * messages.
 */
#include "tables/table_choosers.hpp"

namespace quorvel {

Result<const TableSet*> DefinitionsTables::tables_for(const BufrMessage& message) {
    const TableChoice choice = table_choice(message);
    // The lock is held across the load from disk. Callers with a new choice therefore load it one
    // at a time and never twice, and other callers wait meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [known, tables] : loaded_)
        if (known == choice) return static_cast<const TableSet*>(tables.get());
    // A failed load returns its error and caches nothing, so the next message with the same choice
    // tries the load again.
    QV_ASSIGN(TableSet tables, TableSet::from_eccodes_definitions(root_, choice));
    loaded_.emplace_back(choice, std::make_unique<TableSet>(std::move(tables)));
    return static_cast<const TableSet*>(loaded_.back().second.get());
}

Result<std::unique_ptr<BundledTables>> BundledTables::load(const std::string& store_dir,
                                                          const std::string& code_flag_dir,
                                                          const std::string& local_dir) {
    QV_ASSIGN(VersionedTables store, VersionedTables::load(store_dir));
    // One text per element and definition, whatever version a message declares.
    store.give_newest_texts();
    QV_ASSIGN(CodeTables code_tables, read_wmo_code_flag_tables(code_flag_dir));
    LocalTablesIndex local;
    if (!local_dir.empty()) {
        QV_ASSIGN(local, LocalTablesIndex::scan(local_dir));
    }
    return std::unique_ptr<BundledTables>(
        new BundledTables(std::move(store), std::move(code_tables), std::move(local)));
}

std::optional<LocalTablesEntry> BundledTables::local_tables_for(const BufrMessage& message) const {
    return choose_local_tables(local_.entries(), table_choice(message));
}

Result<const TableSet*> BundledTables::tables_for(const BufrMessage& message) {
    // Only master table 0 is bundled. Any other master table is an error that points the user to a
    // definitions root.
    if (message.master_table_number != 0)
        return no_tables("master table " + std::to_string(message.master_table_number) +
                           " is not among the bundled tables (WMO master table 0); give a definitions root");
    // The declared version is clamped into the bundled range. For example, if the store covers 20
    // to 40, a declared 45 reads as 40 and a declared 10 reads as 20.
    const int version = store_.version_for(message.master_tables_version_number);
    // Worked out before taking the lock, since it only reads the index.
    const std::optional<LocalTablesEntry> local = local_tables_for(message);
    std::lock_guard<std::mutex> lock(mutex_);
    // The cache key is the clamped version plus the local entry. Messages declaring 45 and 46 that
    // both clamp to 40 therefore share one set.
    for (const Made& made : made_)
        if (made.version == version && made.local == local) return static_cast<const TableSet*>(made.tables.get());
    // The code tables go in after the versioned elements and sequences. Each insert_code_table
    // replaces its whole key.
    auto tables = std::make_unique<TableSet>(store_.table_set(version));
    for (const auto& [code, table] : code_tables_) tables->insert_code_table(code, table);
    // Local entries come last: where a centre's table gives a code the WMO
    // tables also have, the centre's entry is the one its messages were written with.
    if (local) QV_TRY(load_local_tables(*tables, local_.directory_of(*local)));
    made_.push_back({version, local, std::move(tables)});
    return static_cast<const TableSet*>(made_.back().tables.get());
}

// Repeats the choice tables_for makes (clamped version and local entry) without building anything,
// for the message shown after a missing descriptor.
std::string BundledTables::tables_looked_in(const BufrMessage& message) const {
    const std::optional<LocalTablesEntry> local = local_tables_for(message);
    std::string text = "centre " + std::to_string(message.originating_centre) + ", sub-centre " +
                       std::to_string(message.originating_subcentre) + ", local tables version " +
                       std::to_string(message.local_tables_version_number) + ": read with the bundled WMO tables version " +
                       std::to_string(store_.version_for(message.master_tables_version_number));
    if (local)
        text += " and the bundled local tables " + local->version + "/" + std::to_string(local->centre) + "/" +
                std::to_string(local->subcentre);
    else
        text += " and no local tables";
    return text + "; " + describe_local_tables_of(local_.entries(), message.originating_centre) +
           "; a definitions root of your own (definitions=, --definitions) can give other tables";
}

}  // namespace quorvel
