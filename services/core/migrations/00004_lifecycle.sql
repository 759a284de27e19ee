-- +goose Up
-- +goose StatementBegin
-- Attempts, retries and scheduled runs of operations. Applied after the recovery and outbound
-- migrations, on every store start that asks for it, under the same rules: one implicit
-- transaction, a no-op on a current schema, and no lock on a current table beyond a reader's
-- (every ALTER TABLE, CREATE TABLE, CREATE INDEX and CREATE TRIGGER is guarded by a catalog
-- check).

SELECT pg_advisory_xact_lock(hashtext('velk_migration'), hashtext(current_schema()));

-- attempt counts every move into "running", whichever statement made it, and never goes back:
-- the pair (id, attempt) is the token of one claim, so a worker whose claim was rescued and
-- taken again cannot end the new holder's attempt. attempt_base is what a retry policy does
-- not count: an operator's retry sets it to attempt (the attempts are counted afresh, their
-- numbers go on), and a give-back adds one (the attempt was returned unstarted). due_at is set
-- while an operation waits; last_error is the last failed attempt's error; claimed_by the
-- worker of the current (or last) claim, empty for the contract's picks, which name none.
-- end_error is never kept: the statement that ends an attempt puts its error there and the
-- trigger below moves it into the attempt's row and last_error, so that one row trigger records
-- every end, those of the contract's statements included. Constant defaults and nullable
-- columns: adding them rewrites no row.
DO $$
BEGIN
    IF NOT EXISTS (
        SELECT 1 FROM information_schema.columns
        WHERE table_schema = current_schema() AND table_name = 'operations'
          AND column_name = 'end_error'
    ) THEN
        ALTER TABLE operations
            ADD COLUMN IF NOT EXISTS attempt BIGINT NOT NULL DEFAULT 0,
            ADD COLUMN IF NOT EXISTS attempt_base BIGINT NOT NULL DEFAULT 0,
            ADD COLUMN IF NOT EXISTS due_at TIMESTAMPTZ,
            ADD COLUMN IF NOT EXISTS last_error TEXT,
            ADD COLUMN IF NOT EXISTS claimed_by TEXT,
            ADD COLUMN IF NOT EXISTS end_error TEXT;
    END IF;
END
$$;

-- "waiting": due again at due_at. The contract's calls neither take nor move it (its pick reads
-- "queued" only, its transitions refuse a state they do not know). The check is replaced once;
-- added NOT VALID and validated apart so that the validation's scan reads no lock stronger than
-- it needs, though in this one transaction the replacement's lock lasts until the commit.
DO $$
BEGIN
    IF NOT EXISTS (
        SELECT 1 FROM pg_catalog.pg_constraint
        WHERE conrelid = 'operations'::regclass AND conname = 'operations_state_check'
          AND pg_get_constraintdef(oid) LIKE '%waiting%'
    ) THEN
        ALTER TABLE operations DROP CONSTRAINT IF EXISTS operations_state_check;
        ALTER TABLE operations ADD CONSTRAINT operations_state_check
            CHECK (state IN ('queued', 'running', 'succeeded', 'failed', 'cancelled', 'waiting'))
            NOT VALID;
        ALTER TABLE operations VALIDATE CONSTRAINT operations_state_check;
    END IF;
END
$$;

-- One row per attempt. Removed with its operation (retention's prune takes them along).
DO $$
BEGIN
    IF to_regclass(format('%I.operation_attempts', current_schema())) IS NULL THEN
        CREATE TABLE IF NOT EXISTS operation_attempts (
            operation_id  TEXT NOT NULL REFERENCES operations(id) ON DELETE CASCADE,
            attempt       BIGINT NOT NULL,
            started_at    TIMESTAMPTZ NOT NULL,
            ended_at      TIMESTAMPTZ,
            outcome       TEXT NOT NULL CHECK (outcome IN ('running', 'succeeded', 'failed',
                                                           'retrying', 'given_back', 'cancelled')),
            error         TEXT,
            worker        TEXT,
            PRIMARY KEY (operation_id, attempt)
        );
    END IF;
END
$$;
-- Every move into "running" counts an attempt and opens its row; every move out of it closes
-- the row with its outcome: the new state, "given_back" for a return to "queued" (which the
-- retry policies do not count), "retrying" for a move to "waiting". Instants are the
-- statement's updated_at, the caller's. A row trigger whose WHEN clause leaves out every update
-- that keeps the state, so that heartbeats stay cheap.
DO $$
BEGIN
    IF to_regprocedure(format('%I.velk_operation_attempt()', current_schema())) IS NULL THEN
        CREATE FUNCTION velk_operation_attempt() RETURNS trigger
        LANGUAGE plpgsql AS $fn$
        BEGIN
            IF OLD.state = 'running' THEN
                UPDATE operation_attempts
                SET ended_at = NEW.updated_at,
                    outcome = CASE NEW.state WHEN 'queued' THEN 'given_back'
                                             WHEN 'waiting' THEN 'retrying'
                                             ELSE NEW.state END,
                    error = NEW.end_error
                WHERE operation_id = OLD.id AND attempt = OLD.attempt;
                IF NEW.end_error IS NOT NULL THEN
                    NEW.last_error := NEW.end_error;
                END IF;
                IF NEW.state = 'queued' THEN
                    NEW.attempt_base := NEW.attempt_base + 1;
                    NEW.claimed_by := NULL;
                    NEW.due_at := NULL;
                END IF;
            END IF;
            NEW.end_error := NULL;
            IF NEW.state = 'running' THEN
                NEW.attempt := OLD.attempt + 1;
                NEW.due_at := NULL;
                NEW.heartbeat_at := NULL;
                INSERT INTO operation_attempts (operation_id, attempt, started_at, outcome, worker)
                VALUES (NEW.id, NEW.attempt, NEW.updated_at, 'running', NEW.claimed_by);
            END IF;
            RETURN NEW;
        END
        $fn$;
    END IF;
END
$$;

DO $$
BEGIN
    IF NOT EXISTS (
        SELECT 1 FROM pg_catalog.pg_trigger
        WHERE tgrelid = 'operations'::regclass AND tgname = 'tr_operations_attempt'
    ) THEN
        CREATE TRIGGER tr_operations_attempt
            BEFORE UPDATE ON operations
            FOR EACH ROW
            WHEN (OLD.state IS DISTINCT FROM NEW.state
                  AND (OLD.state = 'running' OR NEW.state = 'running'))
            EXECUTE FUNCTION velk_operation_attempt();
    END IF;
    -- The claim of due waiting operations and the next due instant, read in due order; queued
    -- ones are read through ix_operations_state_ordering.
    IF to_regclass(format('%I.ix_operations_waiting_due', current_schema())) IS NULL THEN
        CREATE INDEX IF NOT EXISTS ix_operations_waiting_due
            ON operations (due_at, id)
            WHERE state = 'waiting';
    END IF;
END
$$;
-- +goose StatementEnd

-- +goose Down
-- +goose StatementBegin
-- Refused while an operation waits: the old check does not admit "waiting".
DROP INDEX IF EXISTS ix_operations_waiting_due;
DROP TRIGGER IF EXISTS tr_operations_attempt ON operations;
DROP FUNCTION IF EXISTS velk_operation_attempt();
DROP TABLE IF EXISTS operation_attempts;
ALTER TABLE operations DROP CONSTRAINT IF EXISTS operations_state_check;
ALTER TABLE operations ADD CONSTRAINT operations_state_check
    CHECK (state IN ('queued', 'running', 'succeeded', 'failed', 'cancelled'));
ALTER TABLE operations DROP COLUMN IF EXISTS end_error, DROP COLUMN IF EXISTS claimed_by,
    DROP COLUMN IF EXISTS last_error, DROP COLUMN IF EXISTS due_at,
    DROP COLUMN IF EXISTS attempt_base, DROP COLUMN IF EXISTS attempt;
-- +goose StatementEnd
