-- Migration 3: who signed the update file of a box (the release key's id, 16 hex digits as
-- minisign prints it) and the trusted comment it signed; NULL where the station checked no
-- signature (no trusted key given). The whole record is in "record" as before.
ALTER TABLE stb_records ADD COLUMN signer_key_id text;
ALTER TABLE stb_records ADD COLUMN signed_comment text;
CREATE INDEX stb_records_signer ON stb_records (signer_key_id, time_start)
    WHERE signer_key_id IS NOT NULL;
