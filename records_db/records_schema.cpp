// Schema migrations: a table of the versions applied, and the versions this program brings.
#include "records_schema.h"

namespace recordsdb {

namespace {

// Any number of our own, the same for every station: one station migrates, the others wait.
constexpr char kMigrationLock[] = "SELECT pg_advisory_xact_lock(7319004611)";

// IF NOT EXISTS lets this run at every start, and the primary key admits one row per version.
constexpr char kMigrationsTable[] = "CREATE TABLE IF NOT EXISTS schema_migrations ("
                                    " version integer PRIMARY KEY,"
                                    " name text NOT NULL,"
                                    " applied_at timestamptz NOT NULL DEFAULT now())";

// Returns true on failure, so calls chain with || and the first one that fails stops the rest.
// error is written only then, as "what: message".
bool Failed(const CPgResult& result, const char* what, std::string& error) {
    if (result.ok) {
        return false;
    }
    error = std::string(what) + ": " + result.message;
    return true;
}

} // namespace

// One transaction spans the whole loop: a failure in a later migration also takes back the earlier
// ones of this call, so a migration's SQL must not commit by itself.
bool EnsureSchema(CPgConnection& db, CPgConnection::Limit limit, std::string& error) {
    const std::vector<CMigration>& migrations = Migrations();
    if (Failed(db.ExecScript("BEGIN", limit), "schema", error) ||
        Failed(db.ExecScript(kMigrationLock, limit), "schema lock", error) ||
        Failed(db.ExecScript(kMigrationsTable, limit), "schema_migrations", error)) {
        // error already holds the reason; the result of the rollback is ignored so that it stays.
        db.ExecScript("ROLLBACK", limit);
        return false;
    }
    for (const CMigration& m : migrations) {
        const std::string version = std::to_string(m.version);
        const CPgResult there = db.Exec("SELECT count(*) FROM schema_migrations WHERE version = $1",
                                        {version.c_str()}, {23}, limit);
        if (Failed(there, "schema_migrations", error)) {
            db.ExecScript("ROLLBACK", limit);
            return false;
        }
        // count(*) yields one row even when nothing matches, so "0" means not applied yet.
        if (there.firstValue != "0") {
            continue;
        }
        if (Failed(db.ExecScript(m.sql, limit), m.name, error) ||
            Failed(db.Exec("INSERT INTO schema_migrations (version, name) VALUES ($1, $2)",
                           {version.c_str(), m.name}, {23, 25}, limit),
                   m.name, error)) {
            db.ExecScript("ROLLBACK", limit);
            return false;
        }
    }
    // The end of the transaction also releases the advisory lock, and a waiting station then finds
    // the rows written here.
    if (Failed(db.ExecScript("COMMIT", limit), "schema", error)) {
        return false;
    }
    // to_regclass gives NULL for an unknown table instead of an error, so a missing table arrives
    // as a value, not as a failed query.
    const CPgResult table = db.ExecScript("SELECT to_regclass('stb_records') IS NOT NULL", limit);
    if (Failed(table, "schema", error)) {
        return false;
    }
    if (table.firstValue != "t") {
        error = "schema: schema_migrations says the records table is there, but stb_records is "
                "missing";
        return false;
    }
    return true;
}

} // namespace recordsdb
