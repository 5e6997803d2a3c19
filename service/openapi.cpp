// The API's description. Kept beside the routes; the tests check live answers against it.
#include "openapi.h"

#include "record_fields.h"

namespace service {

namespace {

// This text is a template, not yet JSON: the value of Record is a marker that OpenApiDocument
// replaces, so nothing else should serve it. The raw string ends at the first )json" and needs no
// escapes before that. Schemas and answers are shared by $ref, so renaming one means changing its
// references too. The bearer requirement at the top holds for each path unless the path sets its
// own, as /openapi.json does with an empty list. Limits such as 4194304 and 16384, patterns and
// state names are plain text here, so a change to a route has to be repeated by hand.
const char kDocument[] = R"json({
  "openapi": "3.1.0",
  "info": {
    "title": "stb-update station",
    "version": "1",
    "description": "Watch and drive one update station: its channels, its update file, its records and its events. With a token file, every route but the page and this document needs Authorization: Bearer TOKEN."
  },
  "components": {
    "securitySchemes": {"bearer": {"type": "http", "scheme": "bearer"}},
    "schemas": {
      "Error": {
        "type": "object",
        "required": ["error", "message"],
        "properties": {
          "error": {"type": "string"},
          "message": {"type": "string"},
          "parameter": {"type": "string", "description": "a 400's query parameter (or header) at fault"}
        }
      },
      "File": {
        "type": "object",
        "required": ["name", "path", "size", "target_id", "image_crc", "header_crc", "sha256",
                     "source", "upload"],
        "properties": {
          "name": {"type": "string", "description": "the file's name: an uploaded file's own name (as it was sent), else the path's last part"},
          "path": {"type": "string", "description": "where the station reads it (an uploaded file is kept in its state folder)"},
          "size": {"type": "integer", "minimum": 0},
          "target_id": {"type": "string", "pattern": "^[0-9a-f]{14}$"},
          "image_crc": {"type": "string", "pattern": "^[0-9a-f]{8}$"},
          "header_crc": {"type": "string", "pattern": "^[0-9a-f]{8}$"},
          "sha256": {"type": "string", "pattern": "^[0-9a-f]{64}$"},
          "source": {"enum": ["named", "uploaded"], "description": "named at the station's start (command line, config, window), or uploaded over this API"},
          "upload": {
            "description": "an uploaded file's origin; null for a named one",
            "oneOf": [
              {"type": "null"},
              {"type": "object", "required": ["at", "by", "name"],
               "properties": {"at": {"type": ["string", "null"], "format": "date-time", "description": "null when not known (an upload kept by an earlier release)"},
                              "by": {"type": ["string", "null"], "description": "the uploading client's address; null when not known"},
                              "name": {"type": ["string", "null"], "description": "the name it was sent under (?name=)"}}}]
          },
          "signer_key_id": {"type": ["string", "null"], "pattern": "^[0-9A-F]{16}$", "description": "the trusted release key that signed the file (minisign's key id); null when the station trusts no key and checked nothing"},
          "signed_comment": {"type": ["string", "null"], "description": "the trusted comment of its signature (minisign puts the file name and time there; release engineers a version)"}
        }
      },
      "Counts": {
        "type": "object",
        "required": ["boxes", "good", "failed", "median_s"],
        "properties": {
          "boxes": {"type": "integer", "minimum": 0},
          "good": {"type": "integer", "minimum": 0},
          "failed": {"type": "object", "additionalProperties": {"type": "integer"}},
          "median_s": {"type": "number"}
        }
      },
      "Channel": {
        "type": "object",
        "required": ["index", "slot", "port", "stable", "state", "words", "result", "percent",
                     "box_s", "eta_s", "good", "failed", "last_message", "serial",
                     "serial_wanted", "repeat_of"],
        "properties": {
          "index": {"type": "integer", "minimum": 0},
          "slot": {"type": ["string", "null"]},
          "serial": {"type": ["string", "null"], "description": "the box's serial number, or the one given for the next box"},
          "serial_wanted": {"type": "boolean", "description": "the next box waits for its serial number"},
          "repeat_of": {"type": ["string", "null"], "description": "the id of an earlier ok record of this serial"},
          "port": {"type": "string"},
          "stable": {"type": ["string", "null"]},
          "state": {"enum": ["idle", "waiting", "remove-box", "searching", "digest", "sending",
                             "flashing", "ok", "failed", "port-lost", "port-missing", "port-in-use",
                             "port-denied"]},
          "words": {"type": "string"},
          "result": {"type": ["string", "null"]},
          "percent": {"type": "integer", "minimum": 0, "maximum": 100},
          "box_s": {"type": ["number", "null"]},
          "eta_s": {"type": ["number", "null"]},
          "good": {"type": "integer", "minimum": 0},
          "failed": {"type": "integer", "minimum": 0},
          "last_message": {"type": ["string", "null"]}
        }
      },
      "Station": {
        "type": "object",
        "required": ["api", "version", "host", "started", "state", "seq", "file", "total",
                     "boxes_per_hour", "uptime_s", "record_fault", "pending_records", "held",
                     "database", "channels"],
        "properties": {
          "api": {"const": 1},
          "version": {"type": "string"},
          "host": {"type": "string"},
          "station": {"type": "string", "description": "the station's name in its records (--station-name, else the host's)"},
          "operator": {"type": ["string", "null"], "description": "who the run records as its operator"},
          "key": {"oneOf": [{"$ref": "#/components/schemas/StationKey"}, {"type": "null"}], "description": "the key that signs the station's records; null when they are not signed (no record file)"},
          "warnings": {"type": "array", "items": {"type": "string"}, "description": "what the operator should know about how the station is served (plain HTTP beyond this computer)"},
          "started": {"type": "string", "format": "date-time"},
          "state": {"enum": ["idle", "running", "stopping"]},
          "seq": {"type": "integer", "minimum": 0, "description": "the newest event this answer includes"},
          "file": {"oneOf": [{"$ref": "#/components/schemas/File"}, {"type": "null"}]},
          "total": {"$ref": "#/components/schemas/Counts"},
          "boxes_per_hour": {"type": ["number", "null"]},
          "uptime_s": {"type": "number", "minimum": 0},
          "record_fault": {"type": ["string", "null"]},
          "pending_records": {"type": "integer", "minimum": 0},
          "held": {"type": "boolean"},
          "signatures_required": {"type": "boolean", "description": "the station trusts release keys (--trusted-key, --trusted-keys): an update file must be signed by one of them"},
          "database": {
            "description": "the records database, when the station sends its records to one",
            "oneOf": [
              {"type": "null"},
              {"type": "object", "required": ["state", "pending", "fault"],
               "properties": {"state": {"enum": ["connected", "not connected"]},
                              "pending": {"type": "integer", "minimum": 0},
                              "fault": {"type": ["string", "null"]}}}]
          },
          "channels": {"type": "array", "items": {"$ref": "#/components/schemas/Channel"}}
        }
      },
      "StateAnswer": {
        "type": "object",
        "required": ["state"],
        "properties": {"state": {"enum": ["idle", "running", "stopping"]}}
      },
      "ImageAccepted": {
        "type": "object",
        "required": ["file"],
        "properties": {"file": {"$ref": "#/components/schemas/File"}}
      },
      "ImageDropped": {
        "type": "object",
        "required": ["file"],
        "properties": {"file": {"oneOf": [{"$ref": "#/components/schemas/File"}, {"type": "null"}], "description": "the file the station now has"}}
      },
      "ImageRejected": {
        "type": "object",
        "required": ["error", "message", "reasons"],
        "properties": {
          "error": {"const": "image-rejected"},
          "message": {"type": "string"},
          "reasons": {"type": "array", "items": {"type": "string"}}
        }
      },
      "StationKey": {
        "type": "object",
        "required": ["key_id", "public_key"],
        "properties": {
          "key_id": {"type": "string", "pattern": "^[0-9A-F]{16}$"},
          "public_key": {"type": "string", "description": "the public key's base64 line: a key file for --verify-records --trusted-keys on its own"}
        }
      },
      "Record": @record-schema@,
      "Records": {
        "type": "object",
        "required": ["records", "next_after"],
        "properties": {
          "records": {"type": "array", "items": {"$ref": "#/components/schemas/Record"}},
          "next_after": {"type": ["string", "null"]}
        }
      },
      "Event": {
        "type": "object",
        "required": ["event"],
        "properties": {
          "seq": {"type": "integer"},
          "time": {"type": "string", "format": "date-time"},
          "event": {"enum": ["status", "progress", "message", "box-arrived", "box", "box-removed",
                             "channel", "record-fault", "warning", "summary", "state", "serial", "gap"]},
          "channel": {"type": ["integer", "null"]},
          "port": {"type": ["string", "null"]}
        }
      }
    },
    "responses": {
      "Error": {
        "description": "What was wrong; nothing changed.",
        "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}
      },
      "State": {
        "description": "The station's state after the verb.",
        "content": {"application/json": {"schema": {"$ref": "#/components/schemas/StateAnswer"}}}
      }
    }
  },
  "security": [{"bearer": []}],
  "paths": {
    "/api/v1/station": {
      "get": {
        "summary": "The station now: state, file, totals, channels",
        "responses": {
          "200": {"description": "The station", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Station"}}}},
          "401": {"$ref": "#/components/responses/Error"}
        }
      }
    },
    "/api/v1/station/start": {
      "post": {
        "summary": "Start an idle station with its latest update file",
        "responses": {"200": {"$ref": "#/components/responses/State"}, "400": {"$ref": "#/components/responses/Error"}, "401": {"$ref": "#/components/responses/Error"}, "409": {"$ref": "#/components/responses/Error"}}
      }
    },
    "/api/v1/station/stop": {
      "post": {
        "summary": "No channel takes a new box; running updates finish",
        "responses": {"200": {"$ref": "#/components/responses/State"}, "400": {"$ref": "#/components/responses/Error"}, "401": {"$ref": "#/components/responses/Error"}, "409": {"$ref": "#/components/responses/Error"}}
      }
    },
    "/api/v1/station/abort": {
      "post": {
        "summary": "Stop every update at once (recorded as stopped; the boxes need another update)",
        "requestBody": {"required": false, "content": {"application/json": {"schema": {"type": "object", "additionalProperties": false, "properties": {"reason": {"type": "string", "maxLength": 200}}}}}},
        "responses": {"200": {"$ref": "#/components/responses/State"}, "400": {"$ref": "#/components/responses/Error"}, "401": {"$ref": "#/components/responses/Error"}, "409": {"$ref": "#/components/responses/Error"}}
      }
    },
    "/api/v1/channels/{slot}/serial": {
      "post": {
        "summary": "The unit serial number of a channel's box on the line (when it has none yet), else of its next box",
        "parameters": [{"name": "slot", "in": "path", "required": true, "schema": {"type": "string", "pattern": "^[A-Za-z0-9_-]{1,32}$"}, "description": "the channel's slot name, else its port as given, else its index (0, 1, ...)"}],
        "requestBody": {"required": true, "content": {"application/json": {"schema": {"type": "object", "additionalProperties": false, "required": ["serial"], "properties": {"serial": {"type": "string"}}}}}},
        "responses": {
          "200": {"description": "Taken", "content": {"application/json": {"schema": {"type": "object", "required": ["channel", "serial"], "properties": {"channel": {"type": "integer"}, "serial": {"type": "string"}}}}}},
          "400": {"$ref": "#/components/responses/Error"},
          "401": {"$ref": "#/components/responses/Error"},
          "404": {"$ref": "#/components/responses/Error"},
          "415": {"$ref": "#/components/responses/Error"},
          "422": {"$ref": "#/components/responses/Error"}
        }
      }
    },
    "/api/v1/image/signature": {
      "put": {
        "summary": "The minisign signature (FILE.minisig) of the next update file uploaded",
        "description": "Kept in the state folder for the next PUT /api/v1/image, which is checked against it when the station trusts release keys (signatures_required); then it is kept beside the image and checked again at the next program start. Upload the signature first, then the file. Refused at once (422) when it is no minisign signature or, with trusted keys, names a key that is not one of them.",
        "requestBody": {"required": true, "content": {"application/octet-stream": {"schema": {"type": "string", "contentMediaType": "application/octet-stream", "maxLength": 16384}}}},
        "responses": {
          "200": {"description": "Kept for the next upload", "content": {"application/json": {"schema": {"type": "object", "required": ["signature"], "properties": {"signature": {"type": "object", "required": ["key_id", "trusted_comment", "checked"], "properties": {"key_id": {"type": "string", "pattern": "^[0-9A-F]{16}$"}, "trusted_comment": {"type": "string"}, "checked": {"type": "boolean", "description": "the station trusts keys and will check the next upload against this signature"}}}}}}}},
          "401": {"$ref": "#/components/responses/Error"},
          "413": {"$ref": "#/components/responses/Error"},
          "415": {"$ref": "#/components/responses/Error"},
          "422": {"$ref": "#/components/responses/Error"},
          "507": {"$ref": "#/components/responses/Error"}
        }
      }
    },
    "/api/v1/image": {
      "put": {
        "summary": "A new update file, used from the next start",
        "description": "The upload holds until it is deleted or the station is started again with a file named at its start, which wins. When the station trusts release keys, the file must be signed by one of them: its signature goes first, to PUT /api/v1/image/signature. A file without one, signed by another key or not matching its signature is refused (422) with the reason.",
        "parameters": [
          {"name": "name", "in": "query", "schema": {"type": "string", "minLength": 1, "maxLength": 255}, "description": "the file's own name, shown and recorded (file_name) with it: a name, not a path"}
        ],
        "requestBody": {"required": true, "content": {"application/octet-stream": {"schema": {"type": "string", "contentMediaType": "application/octet-stream", "maxLength": 4194304}}}},
        "responses": {
          "200": {"description": "Taken", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/ImageAccepted"}}}},
          "401": {"$ref": "#/components/responses/Error"},
          "409": {"$ref": "#/components/responses/Error"},
          "413": {"$ref": "#/components/responses/Error"},
          "415": {"$ref": "#/components/responses/Error"},
          "422": {"description": "Rejected by the loader, or not signed by a trusted key", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/ImageRejected"}}}}
        }
      },
      "delete": {
        "summary": "Drops the uploaded update file",
        "description": "The station has no update file afterwards until one is uploaded or named at a start. A file named at the start is not an upload: it cannot be dropped here.",
        "responses": {
          "200": {"description": "Dropped", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/ImageDropped"}}}},
          "401": {"$ref": "#/components/responses/Error"},
          "404": {"$ref": "#/components/responses/Error"},
          "409": {"$ref": "#/components/responses/Error"},
          "415": {"$ref": "#/components/responses/Error"}
        }
      }
    },
    "/api/v1/records": {
      "get": {
        "summary": "This station's records, oldest first",
        "description": "JSON comes in pages (limit, default 100). jsonl and csv without limit are every record the query takes, sent chunked as the file is read; with limit (or tail) they are a page like JSON's. A page with more after it says where the next one is in Link (rel=next: the same query with after= its last record's id).",
        "parameters": [
          {"name": "station", "in": "query", "schema": {"type": "string", "minLength": 1, "maxLength": 200}, "description": "whose records: a station's name (records name it in station), or all for every record in the file, those of the earlier release (which name no station) too. Default: this station's own (--station-name, else the host's name)"},
          {"name": "after", "in": "query", "schema": {"type": "string"}, "description": "the id of the last record already read"},
          {"name": "limit", "in": "query", "schema": {"type": "integer", "minimum": 1, "maximum": 1000, "default": 100}, "description": "records in a page; jsonl and csv without it: every record"},
          {"name": "tail", "in": "query", "schema": {"type": "integer", "minimum": 1, "maximum": 100000}, "description": "the last N records (not with after or limit)"},
          {"name": "since", "in": "query", "schema": {"type": "string", "format": "date-time"}, "description": "records started at or after this time: UTC (Z) or with its offset (+01:00)"},
          {"name": "format", "in": "query", "schema": {"enum": ["json", "jsonl", "csv"], "default": "json"}}
        ],
        "responses": {
          "200": {"description": "Records",
            "headers": {
              "X-Record-Count": {"description": "the records in this page (not sent with a download of every record)", "schema": {"type": "integer", "minimum": 0}},
              "Link": {"description": "<URL>; rel=\"next\" when more records follow this page", "schema": {"type": "string"}}
            },
            "content": {
            "application/json": {"schema": {"$ref": "#/components/schemas/Records"}},
            "application/jsonl": {"schema": {"type": "string"}},
            "text/csv": {"schema": {"type": "string"}}}},
          "400": {"$ref": "#/components/responses/Error"},
          "401": {"$ref": "#/components/responses/Error"},
          "404": {"$ref": "#/components/responses/Error"}
        }
      }
    },
    "/api/v1/events": {
      "get": {
        "summary": "The station's events as Server-Sent Events (id: RUN:SEQ; Last-Event-ID resumes; a gap is told as an event)",
        "description": "Each event's id is RUN:SEQ: RUN (16 hex digits) is new each time the station's service starts, SEQ the event's number in that run (seq). A Last-Event-ID of this run resumes after SEQ; one of another run (or a number this run has not reached) gets a gap event and the stream from the first event kept.",
        "parameters": [
          {"name": "after", "in": "query", "schema": {"type": "integer", "minimum": 0}, "description": "an event number of this run"},
          {"name": "Last-Event-ID", "in": "header", "schema": {"type": "string", "pattern": "^([0-9A-Za-z]{1,64}:)?[0-9]{1,9}$"}, "description": "RUN:SEQ as the stream's id: gave it; a bare number is an event number of this run"}
        ],
        "responses": {
          "200": {"description": "data: lines of Event objects", "content": {"text/event-stream": {"schema": {"$ref": "#/components/schemas/Event"}}}},
          "400": {"$ref": "#/components/responses/Error"},
          "401": {"$ref": "#/components/responses/Error"},
          "503": {"$ref": "#/components/responses/Error"}
        }
      }
    },
    "/metrics": {
      "get": {
        "summary": "Prometheus metrics (not in builds without the metrics library)",
        "responses": {"200": {"description": "Text format 0.0.4", "content": {"text/plain": {"schema": {"type": "string"}}}}, "401": {"$ref": "#/components/responses/Error"}}
      }
    },
    "/openapi.json": {
      "get": {
        "summary": "This document",
        "security": [],
        "responses": {"200": {"description": "OpenAPI 3.1", "content": {"application/json": {"schema": {"type": "object"}}}}}
      }
    }
  }
})json";

} // namespace

// Builds the finished document on the first call and returns the same string from then on. The
// reference stays good until the program's statics are destroyed, so callers need no copy. As a
// static inside the function it is set up once even when several threads make the first call
// together: the others wait for it. It also keeps the call to ApiRecordSchema out of program
// start, where the order of set-up between source files is not fixed.
const std::string& OpenApiDocument() {
    // The records' schema comes from their field table, so a field added there is described too.
    static const std::string document = [] {
        // A copy, since the template is const and the replacement changes the text's length.
        std::string text = kDocument;
        // Has to match the marker in the template exactly. The @ signs keep it from being valid
        // JSON, so a marker left in place would make a parser fail instead of passing as a schema.
        const std::string marker = "@record-schema@";
        // The first marker is replaced and no other, so the template must hold it once. It stands
        // where a JSON value goes, with the comma after it kept, so ApiRecordSchema has to return
        // one whole value without a comma of its own. The six spaces are the indent of the entries
        // under schemas. If the marker were gone, find would give npos and replace would throw
        // std::out_of_range; the static would then stay unset, and the next call would try again
        // and throw again.
        text.replace(text.find(marker), marker.size(), records::ApiRecordSchema("      "));
        return text;
    }();
    // Later calls come straight here, so the field table is read once in the life of the process,
    // and fields must be in it before the first call to be described.
    return document;
}

} // namespace service
