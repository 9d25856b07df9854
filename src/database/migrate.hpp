#pragma once
// Brings the schema of every record up to date: creates missing tables, adds missing columns,
// widens column types and creates indexes. Never drops anything (apart from the legacy
// constraints below) and is idempotent.
#include "database/db.hpp"
#include "database/record.hpp"

#include <string>
#include <vector>

namespace korvane::database {

// The tables in migration order.
std::vector<TableSpec> AllTables();

// CREATE TABLE text for a table (exposed for tests).
std::string CreateTableSQL(const TableSpec& t);

// Migrates one table.
Status MigrateTable(Executor& ex, const TableSpec& t);

// Start-up migration: the legacy clean-up statements, every table, then the country dictionary.
// Takes the pool, not a transaction: the legacy statements are allowed to fail on their own.
Status AutoMigrate(DB& db);

}  // namespace korvane::database
