// Schema upkeep of APMSqliteStore: make a table fit its column lists at every open (create it,
// add the columns later versions introduced, accept nullable columns a newer version added,
// rebuild it where a declared type changed), and the table statements the rebuild uses.

#include <set>

#include "measurement/storage/apm_error.h"
#include "measurement/storage/apm_sqlite_store.h"

namespace {

// Cuts a type such as "INTEGER NOT NULL" down to "INTEGER". For a text without a space find gives
// npos, and substr then keeps the whole text.
std::string firstWord(const std::string& text) {
  return text.substr(0, text.find(' '));
}

}  // namespace

// Works in two passes: the first creates or completes the table with the lists as given, the
// second compares its types with the corrected lists and rebuilds it where they differ. A new
// table whose corrected type starts with another word is therefore created with the listed type
// and rebuilt right after.
bool APMSqliteStore::ensureTableWithName(const std::string& tableName,
                                         const APMColumnList& elementaryColumnInfo,
                                         const APMColumnList& addOnColumnInfo,
                                         const APMModifyColumnMap& modifyColumnInfo,
                                         platform::ErrorPtr* error) {
  if (!ensureTableWithName(tableName, elementaryColumnInfo, addOnColumnInfo, error)) return false;
  if (modifyColumnInfo.empty()) return true;
  return ensureSchemaOfTableWithName(
      tableName, APMCorrectedColumnInfo(elementaryColumnInfo, modifyColumnInfo),
      APMCorrectedColumnInfo(addOnColumnInfo, modifyColumnInfo), error);
}

// Turns the column lists into SQL for the overload that runs it. Add-on columns stay out of the
// CREATE text: a new table gets them through the same ALTER statements as an older one.
bool APMSqliteStore::ensureTableWithName(const std::string& tableName,
                                         const APMColumnList& elementaryColumnInfo,
                                         const APMColumnList& addOnColumnInfo,
                                         platform::ErrorPtr* error) {
  // In these checks code 1 stands for a bad argument and code 2 for the state of the database or
  // table.
  if (!APMAssertNotZero(tableName.size(), error, 1, "Received empty table name for ensure table") ||
      !APMAssertNotZero(elementaryColumnInfo.size(), error, 1,
                        "Received empty elementary column info for ensure table")) {
    return false;
  }
  std::string create = "CREATE TABLE IF NOT EXISTS " + tableName + " ( ";
  std::vector<std::string> required;
  for (const auto& [name, type] : elementaryColumnInfo) {
    create += name + " " + type + ", ";
    // The primary key entry is a table constraint: tag and type together read "PRIMARY KEY (a,
    // b)". It belongs in the CREATE text but must not be looked for among the table's columns.
    if (name != APMPrimaryKeyTag) required.push_back(name);
  }
  // Drops the last ", ". The check above guarantees at least one entry, so the text does end with
  // it.
  create.resize(create.size() - 2);
  create += ");";
  APMAddOnStatementList addOns;
  for (const auto& [name, type] : addOnColumnInfo) {
    if (name.empty()) continue;
    addOns.emplace_back(name, "ALTER TABLE " + tableName + " ADD COLUMN " + name + " " + type);
  }
  return ensureTableWithName(tableName, create, required, addOns, error);
}

bool APMSqliteStore::ensureTableWithName(const std::string& tableName, const std::string& createSQL,
                                         const std::vector<std::string>& requiredColumnNames,
                                         const APMAddOnStatementList& addOnColumns,
                                         platform::ErrorPtr* error) {
  checkSequence();
  if (!APMAssertNotZero(tableName.size(), error, 1, "Received empty table name for ensure table") ||
      !APMAssertNotZero(requiredColumnNames.size(), error, 1,
                        "Received no table columns for ensure table") ||
      !APMAssertNotZero(createSQL.size(), error, 1,
                        "Received empty create statement for ensure table") ||
      !APMAssertNotNull(connection(), error, 2, "Ensure table failed. Database not open.")) {
    return false;
  }
  // An empty optional means the lookup itself failed. It must not pass for a missing table and
  // lead to a CREATE.
  const auto exists = tableExists(tableName, error);
  if (!exists) return false;
  if (!*exists && !executeSQL(createSQL, error)) return false;
  // Runs on a table created just now as well, since this is the step that adds the add-on columns.
  const auto valid = validateTableWithName(tableName, requiredColumnNames, addOnColumns, error);
  return valid.value_or(false);
}

// Answers true when the table fits, adding missing add-on columns on the way; false when it cannot
// be used or an ALTER failed; nullopt when an argument, the connection or a read failed. A missing
// required column is found before the first ALTER, so such a table is left unchanged.
std::optional<bool> APMSqliteStore::validateTableWithName(
    const std::string& tableName, const std::vector<std::string>& requiredColumnNames,
    const APMAddOnStatementList& addOnColumns, platform::ErrorPtr* error) {
  if (!APMAssertNotZero(tableName.size(), error, 1,
                        "Received empty table name for validate table") ||
      !APMAssertNotZero(requiredColumnNames.size(), error, 1,
                        "Received no table columns for validate table") ||
      !APMAssertNotNull(connection(), error, 2, "Validate table failed. Database not open.")) {
    return std::nullopt;
  }
  const auto columns = columnsForTableWithName(tableName, error);
  if (!columns) return std::nullopt;
  // Holds the columns not yet accounted for. What is left after both lists have been taken out is
  // unknown to this version.
  std::set<std::string> remaining(columns->begin(), columns->end());
  // Checking and erasing are separate loops, so a name listed twice is not taken for missing the
  // second time.
  for (const auto& name : requiredColumnNames) {
    if (!remaining.count(name)) {
      APMSetError(error, 2, "Table is missing required columns");
      return false;
    }
  }
  for (const auto& name : requiredColumnNames)
    remaining.erase(name);
  // In the order the columns were introduced, so a table's columns always stand in one order.
  for (const auto& [name, statement] : addOnColumns) {
    // erase returns 1 for a column the table has, which marks it as known and skips its ALTER; 0
    // means it has to be added.
    if (remaining.erase(name)) continue;
    if (!executeSQL(statement, error)) return false;
  }
  if (remaining.empty()) return true;

  // Columns this version does not know: a newer version's nullable ones are left alone.
  const std::string sql = "PRAGMA table_info(" + tableName + ")";
  platform::sqlite::Statement* statement = statementFor(sql, error);
  if (!statement) return std::nullopt;
  bool unknownRequired = false;
  int code;
  // Steps on to the end even after a match, because the last code is what tells a complete read
  // from one that broke off.
  while ((code = statement->step()) == platform::sqlite::kRow) {
    // In a table_info row, counted from 0, column 1 is the name and column 3 the NOT NULL flag.
    const auto name = statement->columnText(1);
    // Up to the first NUL, as a C string would be read.
    if (name && remaining.count(std::string(name->substr(0, name->find('\0')))) &&
        statement->columnInt64(3) != 0) {
      unknownRequired = true;
    }
  }
  cleanUpStatement(statement, sql);
  if (code != platform::sqlite::kDone) {
    setDatabaseError(error, "table info", code);
    return std::nullopt;
  }
  // The flag alone decides: an unknown NOT NULL column is refused even if it has a default.
  if (unknownRequired) {
    APMSetError(error, 2, "Table contains unknown non-optional columns");
    return false;
  }
  return true;
}

bool APMSqliteStore::ensureSchemaOfTableWithName(const std::string& tableName,
                                                 const APMColumnList& elementaryColumnInfo,
                                                 const APMColumnList& addOnColumnInfo,
                                                 platform::ErrorPtr* error) {
  checkSequence();
  if (!APMAssertNotZero(tableName.size(), error, 1,
                        "Received empty table name for ensure table schema") ||
      !APMAssertNotZero(elementaryColumnInfo.size(), error, 1,
                        "Received empty column info for ensure table schema")) {
    return false;
  }
  const auto actual = columnInfoForTableWithName(tableName, error);
  if (!actual) return false;
  if (!APMAssertNotZero(actual->size(), error, 2, "Table does not exist for ensure table schema")) {
    return false;
  }
  std::map<std::string, std::string> expected;
  for (const auto& [name, type] : elementaryColumnInfo) {
    if (name.empty() || type.empty() || name == APMPrimaryKeyTag) continue;
    // The listed type carries its constraints, while table_info reports NOT NULL apart from the
    // type, so the first word is what gets compared.
    expected[name] = firstWord(type);
  }
  for (const auto& [name, type] : addOnColumnInfo) {
    if (name.empty() || type.empty()) continue;
    expected[name] = type;
  }
  // Only the columns this version knows are compared: a newer version's extra nullable column
  // is no reason to rebuild (a rebuild keeps only the columns both tables share).
  bool fits = true;
  for (const auto& [name, type] : expected) {
    const auto found = actual->find(name);
    if (found == actual->end() || found->second != type) fits = false;
  }
  if (fits) return true;

  const std::string oldName = tableName + "_old";
  // Two errors are kept apart: the failing step's own and the transaction's general one, so that
  // the more telling one can be handed out below.
  platform::ErrorPtr stepError;
  platform::ErrorPtr transactionError;
  // The order matters: the rename frees the name for the new table, the rows are copied by name,
  // and the old table is dropped last. One transaction holds it all, so a failure at any step
  // brings the old table back under its own name.
  const bool rebuilt = performTransactionWithError(&transactionError, [&] {
    if (!renameTable(tableName, oldName, &stepError)) return false;
    if (!ensureTableWithName(tableName, elementaryColumnInfo, addOnColumnInfo, &stepError)) {
      return false;
    }
    const auto newColumns = columnsForTableWithName(tableName, &stepError);
    const auto oldColumns = columnsForTableWithName(oldName, &stepError);
    if (!newColumns || !oldColumns) return false;
    const std::set<std::string> old(oldColumns->begin(), oldColumns->end());
    std::vector<std::string> shared;
    for (const auto& name : *newColumns) {
      if (old.count(name)) shared.push_back(name);
    }
    if (!copyContentsFromTable(oldName, tableName, &stepError, &shared)) return false;
    return dropTableWithName(oldName, &stepError);
  });
  // stepError is empty when no step failed, for instance when the transaction could not begin; the
  // transaction's error is given then.
  if (!rebuilt && error) *error = stepError ? stepError : transactionError;
  return rebuilt;
}

bool APMSqliteStore::renameTable(const std::string& oldName, const std::string& toName,
                                 platform::ErrorPtr* error) {
  if (!APMAssertNotZero(oldName.size(), error, 1, "Received empty old name for rename table") ||
      !APMAssertNotZero(toName.size(), error, 1, "Received empty new name for rename table") ||
      !APMAssertTrue(oldName != toName, error, 1, "Received duplicate name for rename table")) {
    return false;
  }
  return executeSQL("ALTER TABLE " + oldName + " RENAME TO " + toName, error);
}

// Without `columns` rows are copied by position, which needs tables with equal column counts. With
// it the listed columns are copied by name; an empty list means nothing is shared, and the call
// succeeds without copying a row.
bool APMSqliteStore::copyContentsFromTable(const std::string& source, const std::string& toTable,
                                           platform::ErrorPtr* error,
                                           const std::vector<std::string>* columns) {
  if (!APMAssertNotZero(source.size(), error, 1, "Received empty source name for copy table") ||
      !APMAssertNotZero(toTable.size(), error, 1,
                        "Received empty destination name for copy table") ||
      !APMAssertTrue(source != toTable, error, 1, "Received duplicate name for copy table")) {
    return false;
  }
  if (!columns) return executeSQL("INSERT INTO " + toTable + " SELECT * FROM " + source, error);
  // By name: the two tables need not hold their columns in the same order.
  if (columns->empty()) return true;
  std::string list;
  for (const auto& name : *columns)
    list += (list.empty() ? "" : ", ") + name;
  return executeSQL("INSERT INTO " + toTable + " (" + list + ") SELECT " + list + " FROM " + source,
                    error);
}

// CREATE TABLE AS takes over column names and basic types but no key, NOT NULL or default; INTEGER
// becomes INT. "WHERE false" keeps the rows out. A destination that already exists is left as it
// is, rows included.
bool APMSqliteStore::createEmptyTable(const std::string& destination, const std::string& fromTable,
                                      platform::ErrorPtr* error) {
  if (!APMAssertNotZero(fromTable.size(), error, 1,
                        "Received empty source name for create empty copy") ||
      !APMAssertNotZero(destination.size(), error, 1,
                        "Received empty destination name for create empty copy") ||
      !APMAssertTrue(fromTable != destination, error, 1,
                     "Received duplicate name for create empty copy")) {
    return false;
  }
  return executeSQL("CREATE TABLE IF NOT EXISTS " + destination + " AS SELECT * FROM " + fromTable +
                        " WHERE false",
                    error);
}

// There is no IF EXISTS, so dropping a table that is not there is an error.
bool APMSqliteStore::dropTableWithName(const std::string& tableName, platform::ErrorPtr* error) {
  if (!APMAssertNotZero(tableName.size(), error, 1, "Received empty table name for drop table")) {
    return false;
  }
  return executeSQL("DROP TABLE " + tableName, error);
}
