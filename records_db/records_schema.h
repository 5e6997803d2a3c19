// The records table's schema: our migrations, built into the program, applied in order once per
// database and checked at every start.
#pragma once

#include "pg_connection.h"

#include <string>
#include <vector>

namespace recordsdb {

struct CMigration {
    int version;
    const char* name; // the file's name, "001_records"
    const char* sql;
};

// Every migration this program knows, oldest first (generated from packaging/records_db/*.sql).
const std::vector<CMigration>& Migrations();

// Applies the migrations the database does not have yet, each in one transaction with the
// schema_migrations row that tells it is there, under a lock so that stations starting at once
// do not race; then checks that the records table is there. False with the reason.
bool EnsureSchema(CPgConnection& db, CPgConnection::Limit limit, std::string& error);

} // namespace recordsdb
