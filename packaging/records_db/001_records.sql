-- Migration 1: the table of box records, one row per record of the stations' record files.
-- Rows are only ever inserted (ON CONFLICT (id) DO NOTHING): a record sent twice is one row.
CREATE TABLE stb_records (
    id              uuid PRIMARY KEY,
    tool_version    text,
    time_start      timestamptz NOT NULL,
    time_end        timestamptz,
    host            text,
    port            text,
    port_stable     text,
    file            text,
    file_size       bigint,
    header_crc      text,
    image_crc       text,
    target_id       text,
    outcome         text NOT NULL,
    message         text,
    attempts        integer,
    stream_bytes    bigint,
    phase_search_s  double precision,
    phase_digest_s  double precision,
    phase_stream_s  double precision,
    phase_flash_s   double precision,
    station         text,
    slot            text,
    serial          text,
    "operator"      text,
    repeat_of       uuid,
    file_sha256     text,
    chain           text,
    record          jsonb NOT NULL,
    uploaded_at     timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX stb_records_time_start ON stb_records (time_start);
CREATE INDEX stb_records_station ON stb_records (station, time_start);
CREATE INDEX stb_records_slot ON stb_records (slot, time_start);
CREATE INDEX stb_records_outcome ON stb_records (outcome, time_start);
CREATE INDEX stb_records_serial ON stb_records (serial, time_start) WHERE serial IS NOT NULL;
