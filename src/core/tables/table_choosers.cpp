#include "tables/table_choosers.hpp"

namespace quorvel {

Result<const TableSet*> DefinitionsTables::tables_for(const BufrMessage& message) {
    const TableChoice choice = table_choice(message);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [known, tables] : loaded_)
        if (known == choice) return static_cast<const TableSet*>(tables.get());
    QV_ASSIGN(TableSet tables, TableSet::from_eccodes_definitions(root_, choice));
    loaded_.emplace_back(choice, std::make_unique<TableSet>(std::move(tables)));
    return static_cast<const TableSet*>(loaded_.back().second.get());
}

Result<std::unique_ptr<BundledTables>> BundledTables::load(const std::string& store_dir,
                                                          const std::string& code_flag_dir) {
    QV_ASSIGN(VersionedTables store, VersionedTables::load(store_dir));
    QV_ASSIGN(CodeTables code_tables, read_wmo_code_flag_tables(code_flag_dir));
    return std::unique_ptr<BundledTables>(new BundledTables(std::move(store), std::move(code_tables)));
}

Result<const TableSet*> BundledTables::tables_for(const BufrMessage& message) {
    if (message.master_table_number != 0)
        return no_tables("master table " + std::to_string(message.master_table_number) +
                           " is not among the bundled tables (WMO master table 0); give a definitions root");
    const int version = store_.version_for(message.master_tables_version_number);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [known, tables] : made_)
        if (known == version) return static_cast<const TableSet*>(tables.get());
    auto tables = std::make_unique<TableSet>(store_.table_set(version));
    for (const auto& [code, table] : code_tables_) tables->insert_code_table(code, table);
    made_.emplace_back(version, std::move(tables));
    return static_cast<const TableSet*>(made_.back().second.get());
}

}  // namespace quorvel
