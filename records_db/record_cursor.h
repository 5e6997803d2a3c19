// The uploader's place in a record file: how far the database has every record, kept in a file
// beside the record file (<record>.db-cursor) that is replaced whole or not at all.
#pragma once

#include <cstdint>
#include <string>

namespace recordsdb {

struct CRecordCursor {
    std::uint64_t offset = 0; // every line before this byte is in the database (or not a record)
    std::string lastId;       // the id of the line that ends at offset (to know the file again)
};

std::string CursorPath(const std::string& recordPath);

// Reads the cursor; a missing file is the start of the record file (true). False with the
// reason for a file that cannot be read or is not a cursor.
bool LoadCursor(const std::string& path, CRecordCursor& cursor, std::string& error);
// Writes a temporary file, flushes it, renames it over the cursor and flushes the folder, so
// that after a crash the cursor is the old one or the new one, never torn.
bool SaveCursor(const std::string& path, const CRecordCursor& cursor, std::string& error);

} // namespace recordsdb
