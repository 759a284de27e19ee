-- +goose Up
-- +goose StatementBegin
-- Attempts recorded once per statement, for the statements that ask for it. Applied after the
-- lifecycle migration, on every store start that asks for it, under the same rules as the
-- others: one implicit transaction, a no-op on a current schema (the trigger and the function
-- are replaced only when they are not the ones below).
--
-- The lifecycle migration's row trigger opens and closes each attempt's row with a statement of
-- its own, run once per row: a claim or an end of 100 operations runs 100 inserts or updates of
-- operation_attempts, about half of the claim's time on the server. A statement that moves many
-- rows now asks, by setting velk.attempts_by_statement to 'on' for its transaction before its
-- first row changes (the lifecycle store's claims and ends do, in a sub-select of their
-- update's WHERE clause), that the row trigger leave the attempts alone and mark the
-- transaction (velk.attempts_opened, velk.attempts_closed); a statement trigger then writes the
-- attempts of every row the statement moved in one insert and one update, from the statement's
-- transition tables, and sets velk.attempts_by_statement back to 'off'. Every other update (the
-- contract's, one row at a time) is recorded by the row trigger as before, so that its cost
-- stays what it was: the statement trigger only reads two settings.
--
-- The marks are never cleared before the transaction ends: a later statement of the same
-- transaction runs both writes over its own rows and finds its attempts written already (the
-- update writes the same values again, the insert skips an attempt that is there). So nothing
-- is lost whichever statement clears the request, a nested one included, and nothing is
-- written twice whatever the order in which the two functions are replaced.
--
-- end_error is kept from the end of an attempt by such a statement until the next claim (the
-- statement trigger reads it there, after the row trigger ran); the claim clears it. It is
-- never read by a call: last_error is the last failed attempt's error.

SELECT pg_advisory_xact_lock(hashtext('velk_migration'), hashtext(current_schema()));

DO $$
BEGIN
    IF NOT EXISTS (
        SELECT 1 FROM pg_catalog.pg_trigger
        WHERE tgrelid = 'operations'::regclass AND tgname = 'tr_operations_attempts_recorded'
    ) OR NOT EXISTS (
        SELECT 1 FROM pg_catalog.pg_proc
        WHERE oid = to_regprocedure(format('%I.velk_operation_attempt()', current_schema()))
          AND prosrc LIKE '%velk.attempts_by_statement%'
    ) THEN
        CREATE OR REPLACE FUNCTION velk_operation_attempts_record() RETURNS trigger
        LANGUAGE plpgsql AS $fn$
        BEGIN
            IF current_setting('velk.attempts_by_statement', true) = 'on' THEN
                PERFORM set_config('velk.attempts_by_statement', 'off', true);
            END IF;
            IF current_setting('velk.attempts_closed', true) = 'on' THEN
                UPDATE operation_attempts AS a
                SET ended_at = n.updated_at,
                    outcome = CASE n.state WHEN 'queued' THEN 'given_back'
                                           WHEN 'waiting' THEN 'retrying'
                                           ELSE n.state END,
                    error = n.end_error
                FROM old_rows AS o JOIN new_rows AS n ON n.id = o.id
                WHERE o.state = 'running' AND n.state <> 'running'
                  AND a.operation_id = o.id AND a.attempt = o.attempt;
            END IF;
            IF current_setting('velk.attempts_opened', true) = 'on' THEN
                INSERT INTO operation_attempts (operation_id, attempt, started_at, outcome, worker)
                SELECT n.id, n.attempt, n.updated_at, 'running', n.claimed_by
                FROM new_rows AS n JOIN old_rows AS o ON o.id = n.id
                WHERE n.state = 'running' AND o.state <> 'running'
                ON CONFLICT (operation_id, attempt) DO NOTHING;
            END IF;
            RETURN NULL;
        END
        $fn$;

        IF NOT EXISTS (
            SELECT 1 FROM pg_catalog.pg_trigger
            WHERE tgrelid = 'operations'::regclass AND tgname = 'tr_operations_attempts_recorded'
        ) THEN
            CREATE TRIGGER tr_operations_attempts_recorded
                AFTER UPDATE ON operations
                REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
                FOR EACH STATEMENT
                EXECUTE FUNCTION velk_operation_attempts_record();
        END IF;

        -- The lifecycle migration's row trigger, which leaves the attempts to the statement
        -- trigger when the statement asked for it.
        CREATE OR REPLACE FUNCTION velk_operation_attempt() RETURNS trigger
        LANGUAGE plpgsql AS $fn$
        DECLARE
            by_statement boolean :=
                coalesce(current_setting('velk.attempts_by_statement', true) = 'on', false);
        BEGIN
            IF OLD.state = 'running' THEN
                IF by_statement THEN
                    IF current_setting('velk.attempts_closed', true) IS DISTINCT FROM 'on' THEN
                        PERFORM set_config('velk.attempts_closed', 'on', true);
                    END IF;
                ELSE
                    UPDATE operation_attempts
                    SET ended_at = NEW.updated_at,
                        outcome = CASE NEW.state WHEN 'queued' THEN 'given_back'
                                                 WHEN 'waiting' THEN 'retrying'
                                                 ELSE NEW.state END,
                        error = NEW.end_error
                    WHERE operation_id = OLD.id AND attempt = OLD.attempt;
                END IF;
                IF NEW.end_error IS NOT NULL THEN
                    NEW.last_error := NEW.end_error;
                END IF;
                IF NEW.state = 'queued' THEN
                    NEW.attempt_base := NEW.attempt_base + 1;
                    NEW.claimed_by := NULL;
                    NEW.due_at := NULL;
                END IF;
                IF NOT by_statement THEN
                    NEW.end_error := NULL;
                END IF;
            END IF;
            IF NEW.state = 'running' THEN
                NEW.end_error := NULL;
                NEW.attempt := OLD.attempt + 1;
                NEW.due_at := NULL;
                NEW.heartbeat_at := NULL;
                IF by_statement THEN
                    IF current_setting('velk.attempts_opened', true) IS DISTINCT FROM 'on' THEN
                        PERFORM set_config('velk.attempts_opened', 'on', true);
                    END IF;
                ELSE
                    INSERT INTO operation_attempts (operation_id, attempt, started_at, outcome, worker)
                    VALUES (NEW.id, NEW.attempt, NEW.updated_at, 'running', NEW.claimed_by);
                END IF;
            END IF;
            RETURN NEW;
        END
        $fn$;
    END IF;
END
$$;
-- +goose StatementEnd

-- +goose Down
-- +goose StatementBegin
-- Back to the lifecycle migration's row trigger, which writes each row's attempt itself. The
-- statement trigger goes first; both changes show at the commit, together.
DROP TRIGGER IF EXISTS tr_operations_attempts_recorded ON operations;
DROP FUNCTION IF EXISTS velk_operation_attempts_record();
CREATE OR REPLACE FUNCTION velk_operation_attempt() RETURNS trigger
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
-- +goose StatementEnd
