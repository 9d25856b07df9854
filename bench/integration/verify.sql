-- The statements one POST /api/v1/auth/verify executes with a valid code, the region rule off and
-- replay protection off, as logged by PostgreSQL for one request (BENCH_CAPTURE=1 run.sh), each
-- in its own implicit transaction like the server's. Enterprise n (from 1) has id n + 1 and the
-- key n in 64 hexadecimal digits; its user i (from 0) is "u<n>-<i>" with id (n - 1) * users + i + 2.
\set e random(1, :enterprises)
\set i random(0, :users - 1)
\set eid :e + 1
\set uid (:e - 1) * :users + :i + 2
SELECT * FROM "enterprises" WHERE api_key = lpad(to_hex(:e::int), 64, '0') AND status = 1 ORDER BY "id" ASC LIMIT 1;
SELECT value FROM system_settings WHERE key = 'geo_security_enabled';
SELECT * FROM "users" WHERE enterprise_id = :eid AND username = 'u' || :e || '-' || :i ORDER BY "id" ASC LIMIT 1;
SELECT value FROM system_settings WHERE key = 'totp_replay_protection';
UPDATE users SET totp_last_step = GREATEST(totp_last_step, extract(epoch FROM now())::bigint / 30), locked_until = NULL, failed_count = 0, failed_window_start = NULL, updated_at = now() WHERE id = :uid AND (locked_until IS NULL OR locked_until <= now());
INSERT INTO "audit_logs" ("enterprise_id", "user_id", "action", "result", "ip_address", "user_agent", "detail", "created_at") VALUES (:eid, :uid, 'auth_verify', 'success', '10.0.0.1', 'wrk', 'country_code=0', now()) RETURNING *;
