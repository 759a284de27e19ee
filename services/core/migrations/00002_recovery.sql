-- +goose Up
-- +goose StatementBegin
-- Recovery of dead workers' claims and wake-ups of idle ones. Applied after the initial
-- migration, on every store start that asks for it, under the same rules: one implicit
-- transaction, a no-op on a current schema, and no lock on a current table beyond a
-- reader's (ALTER TABLE, CREATE INDEX and CREATE TRIGGER are guarded by catalog checks).

SELECT pg_advisory_xact_lock(hashtext('velk_migration'), hashtext(current_schema()));

-- Every move of a slot into "leased" makes a new generation, whichever statement made it, so
-- that a holder can prove that the acquisition it holds is still the current one. The slot id
-- cannot prove it (every acquisition reuses it) and neither can the expiry (two acquisitions
-- may be given the same instant, and a renewal changes it).
DO $$
BEGIN
    IF NOT EXISTS (
        SELECT 1 FROM information_schema.columns
        WHERE table_schema = current_schema() AND table_name = 'workspace_leases'
          AND column_name = 'generation'
    ) THEN
        ALTER TABLE workspace_leases ADD COLUMN IF NOT EXISTS generation BIGINT NOT NULL DEFAULT 0;
    END IF;
END
$$;

DO $$
BEGIN
    IF to_regprocedure(format('%I.velk_lease_next_generation()', current_schema())) IS NULL THEN
        CREATE FUNCTION velk_lease_next_generation() RETURNS trigger
        LANGUAGE plpgsql AS $fn$
        BEGIN
            NEW.generation := OLD.generation + 1;
            RETURN NEW;
        END
        $fn$;
    END IF;
END
$$;

-- A queued operation is announced to the workers listening on velk_operation_queued; the
-- payload names the schema, so that a listener on one schema ignores another's queue.
-- Statement-level with a fixed payload: a batch of inserts, or a transaction of them, sends
-- one notification, delivered when it commits.
DO $$
BEGIN
    IF to_regprocedure(format('%I.velk_notify_operation_queued()', current_schema())) IS NULL THEN
        CREATE FUNCTION velk_notify_operation_queued() RETURNS trigger
        LANGUAGE plpgsql AS $fn$
        BEGIN
            PERFORM pg_notify('velk_operation_queued', TG_TABLE_SCHEMA);
            RETURN NULL;
        END
        $fn$;
    END IF;
END
$$;

DO $$
BEGIN
    IF NOT EXISTS (
        SELECT 1 FROM pg_catalog.pg_trigger
        WHERE tgrelid = 'workspace_leases'::regclass AND tgname = 'tr_workspace_leases_generation'
    ) THEN
        CREATE TRIGGER tr_workspace_leases_generation
            BEFORE UPDATE ON workspace_leases
            FOR EACH ROW
            WHEN (NEW.state = 'leased' AND OLD.state IS DISTINCT FROM 'leased')
            EXECUTE FUNCTION velk_lease_next_generation();
    END IF;
    IF NOT EXISTS (
        SELECT 1 FROM pg_catalog.pg_trigger
        WHERE tgrelid = 'operations'::regclass AND tgname = 'tr_operations_notify_queued'
    ) THEN
        CREATE TRIGGER tr_operations_notify_queued
            AFTER INSERT ON operations
            FOR EACH STATEMENT
            EXECUTE FUNCTION velk_notify_operation_queued();
    END IF;
    -- The reclaim of expired leases and the search for stale operations.
    IF to_regclass(format('%I.ix_workspace_leases_leased_expiry', current_schema())) IS NULL THEN
        CREATE INDEX IF NOT EXISTS ix_workspace_leases_leased_expiry
            ON workspace_leases (expires_at, id)
            WHERE state = 'leased';
    END IF;
    IF to_regclass(format('%I.ix_operations_running_updated', current_schema())) IS NULL THEN
        CREATE INDEX IF NOT EXISTS ix_operations_running_updated
            ON operations (updated_at, id)
            WHERE state = 'running';
    END IF;
END
$$;

-- The last heartbeat of a running operation: its worker says it is alive without moving
-- updated_at, which stays the instant of the last state change. The stale search judges by
-- the later of the two. Left out of every index, so that a heartbeat changes no indexed
-- column and can be a HOT update; the stale search still finds its rows through
-- ix_operations_running_updated, since the later of the two is before the threshold only when
-- updated_at is. Nullable without a default: adding it rewrites nothing.
DO $$
BEGIN
    IF NOT EXISTS (
        SELECT 1 FROM information_schema.columns
        WHERE table_schema = current_schema() AND table_name = 'operations'
          AND column_name = 'heartbeat_at'
    ) THEN
        ALTER TABLE operations ADD COLUMN IF NOT EXISTS heartbeat_at TIMESTAMPTZ;
    END IF;
END
$$;
-- +goose StatementEnd

-- +goose Down
-- +goose StatementBegin
ALTER TABLE operations DROP COLUMN IF EXISTS heartbeat_at;
DROP INDEX IF EXISTS ix_operations_running_updated;
DROP INDEX IF EXISTS ix_workspace_leases_leased_expiry;
DROP TRIGGER IF EXISTS tr_operations_notify_queued ON operations;
DROP TRIGGER IF EXISTS tr_workspace_leases_generation ON workspace_leases;
DROP FUNCTION IF EXISTS velk_notify_operation_queued();
DROP FUNCTION IF EXISTS velk_lease_next_generation();
ALTER TABLE workspace_leases DROP COLUMN IF EXISTS generation;
-- +goose StatementEnd
