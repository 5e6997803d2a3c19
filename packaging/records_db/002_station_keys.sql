-- Migration 2: signed records. Each record carries its station's key id, its number in that
-- key's sequence and the key's signature of its chain; the stations' public keys are kept
-- beside the records, and each station's head (its last record the database has) tells records
-- cut off the end of a record file.
ALTER TABLE stb_records ADD COLUMN seq bigint;
ALTER TABLE stb_records ADD COLUMN sig text;
ALTER TABLE stb_records ADD COLUMN key_id text;

CREATE INDEX stb_records_key_seq ON stb_records (key_id, seq) WHERE key_id IS NOT NULL;

-- A station's public key (its key file's base64 line), as the station gave it when it first
-- uploaded: for reading, never trusted by the records' checks on its own.
CREATE TABLE stb_station_keys (
    key_id      text PRIMARY KEY,
    station     text NOT NULL,
    public_key  text NOT NULL,
    first_seen  timestamptz NOT NULL DEFAULT now()
);

-- The last record of each station and key that the database has: its seq and chain.
CREATE TABLE stb_station_heads (
    station     text NOT NULL,
    key_id      text NOT NULL,
    seq         bigint NOT NULL,
    chain       text NOT NULL,
    updated_at  timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (station, key_id)
);
