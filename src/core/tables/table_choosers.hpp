// Which tables read a message: one fixed set, the sets an ecCodes-style
// definitions root names, or the bundled WMO versions.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "message/bufr_message.hpp"
#include "tables/local_tables.hpp"
#include "tables/table_set.hpp"
#include "tables/versioned_tables.hpp"
#include "tables/wmo_code_flag_tables.hpp"

namespace quorvel {

// Chooses the tables of a message. Called from several threads at once. The
// choice depends on the message's TableChoice only, so a caller may keep the
// answer for the next messages of the same choice.
class TableChooser {
public:
    virtual ~TableChooser() = default;
    virtual Result<const TableSet*> tables_for(const BufrMessage& message) = 0;
    // Said after the error of a message that names a descriptor its tables do not
    // have: which tables were looked in and where others may be. Empty: nothing.
    virtual std::string tables_looked_in(const BufrMessage&) const { return {}; }
};

// One fixed set for every message.
class FixedTables : public TableChooser {
public:
    explicit FixedTables(const TableSet& tables) : tables_(tables) {}
    Result<const TableSet*> tables_for(const BufrMessage&) override { return &tables_; }

private:
    const TableSet& tables_;
};

// The WMO and local tables a message names under an ecCodes-style definitions
// root, loaded once per distinct choice.
class DefinitionsTables : public TableChooser {
public:
    explicit DefinitionsTables(std::string root) : root_(std::move(root)) {}
    Result<const TableSet*> tables_for(const BufrMessage& message) override;

private:
    std::string root_;
    std::mutex mutex_;
    std::vector<std::pair<TableChoice, std::unique_ptr<TableSet>>> loaded_;
};

// The bundled WMO tables of the version each message declares (the oldest or
// newest bundled one outside their range), with the WMO code tables, and the
// bundled local tables of the message's centre (see choose_local_tables); one
// TableSet per version and local directory, made when first asked for.
class BundledTables : public TableChooser {
public:
    // `local_dir` empty: no local tables.
    static Result<std::unique_ptr<BundledTables>> load(const std::string& store_dir, const std::string& code_flag_dir,
                                                       const std::string& local_dir);
    Result<const TableSet*> tables_for(const BufrMessage& message) override;
    std::string tables_looked_in(const BufrMessage& message) const override;
    int oldest_version() const { return store_.oldest_version(); }
    int newest_version() const { return store_.newest_version(); }

private:
    BundledTables(VersionedTables store, CodeTables code_tables, LocalTablesIndex local)
        : store_(std::move(store)), code_tables_(std::move(code_tables)), local_(std::move(local)) {}
    std::optional<LocalTablesEntry> local_tables_for(const BufrMessage& message) const;

    struct Made {
        int version = 0;
        std::optional<LocalTablesEntry> local;
        std::unique_ptr<TableSet> tables;
    };

    VersionedTables store_;
    CodeTables code_tables_;
    LocalTablesIndex local_;
    std::mutex mutex_;
    std::vector<Made> made_;
};

}  // namespace quorvel
