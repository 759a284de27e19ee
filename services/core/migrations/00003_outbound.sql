-- +goose Up
-- +goose StatementBegin
-- Claimed publishing of the event outbox and a fenced, rescued webhook queue. Applied after the
-- initial migration (it does not need the recovery one), on every store start that asks for
-- it, under the same rules: one implicit transaction, a no-op on a current schema, and no lock
-- on a current table beyond a reader's (ALTER TABLE, CREATE INDEX and CREATE TRIGGER are
-- guarded by catalog checks).

SELECT pg_advisory_xact_lock(hashtext('velk_migration'), hashtext(current_schema()));

-- An event's publishing state. claim_token grows by one on every claim, so that the pair (id,
-- token) names one claim and a relay whose claim was taken over cannot mark or release the
-- event; claim_expires_at is set while a relay holds it. attempt_count counts failed publishes
-- and claims that expired in a relay's hands; past the caller's maximum the event is dead
-- (dead_at) and no claim takes it until it is requeued. Constant defaults: adding the columns
-- rewrites no row.
DO $$
BEGIN
    IF NOT EXISTS (
        SELECT 1 FROM information_schema.columns
        WHERE table_schema = current_schema() AND table_name = 'operation_events'
          AND column_name = 'claim_token'
    ) THEN
        ALTER TABLE operation_events
            ADD COLUMN IF NOT EXISTS claim_token BIGINT NOT NULL DEFAULT 0,
            ADD COLUMN IF NOT EXISTS claim_expires_at TIMESTAMPTZ,
            ADD COLUMN IF NOT EXISTS attempt_count BIGINT NOT NULL DEFAULT 0,
            ADD COLUMN IF NOT EXISTS last_error TEXT NOT NULL DEFAULT '',
            ADD COLUMN IF NOT EXISTS next_attempt_at TIMESTAMPTZ,
            ADD COLUMN IF NOT EXISTS dead_at TIMESTAMPTZ;
    END IF;
END
$$;

-- A delivery's claim: the token and expiry as for events. Deliveries put in "sending" by the
-- pick and start of the delivery contract carry no expiry; the rescue finds those by age.
DO $$
BEGIN
    IF NOT EXISTS (
        SELECT 1 FROM information_schema.columns
        WHERE table_schema = current_schema() AND table_name = 'webhook_deliveries'
          AND column_name = 'claim_token'
    ) THEN
        ALTER TABLE webhook_deliveries
            ADD COLUMN IF NOT EXISTS claim_token BIGINT NOT NULL DEFAULT 0,
            ADD COLUMN IF NOT EXISTS claim_expires_at TIMESTAMPTZ;
    END IF;
END
$$;

-- An appended event is announced to the relays listening on velk_event_appended, with the
-- schema as payload; statement-level, so a batch of appends sends one notification.
DO $$
BEGIN
    IF to_regprocedure(format('%I.velk_notify_event_appended()', current_schema())) IS NULL THEN
        CREATE FUNCTION velk_notify_event_appended() RETURNS trigger
        LANGUAGE plpgsql AS $fn$
        BEGIN
            PERFORM pg_notify('velk_event_appended', TG_TABLE_SCHEMA);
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
        WHERE tgrelid = 'operation_events'::regclass AND tgname = 'tr_operation_events_notify_appended'
    ) THEN
        CREATE TRIGGER tr_operation_events_notify_appended
            AFTER INSERT ON operation_events
            FOR EACH STATEMENT
            EXECUTE FUNCTION velk_notify_event_appended();
    END IF;
    -- The claim of events: live (unpublished, not dead) events in creation order.
    IF to_regclass(format('%I.ix_operation_events_claimable', current_schema())) IS NULL THEN
        CREATE INDEX IF NOT EXISTS ix_operation_events_claimable
            ON operation_events (created_at, id)
            WHERE published_at IS NULL AND dead_at IS NULL;
    END IF;
    IF to_regclass(format('%I.ix_operation_events_dead', current_schema())) IS NULL THEN
        CREATE INDEX IF NOT EXISTS ix_operation_events_dead
            ON operation_events (dead_at, id)
            WHERE dead_at IS NOT NULL AND published_at IS NULL;
    END IF;
    -- The claim of deliveries orders due deliveries and expired claims on one key: when a
    -- pending or retryable delivery is due, or when a claimed one's claim expires. The claim
    -- statement spells the same expression, so that it reads this index in order.
    IF to_regclass(format('%I.ix_webhook_deliveries_claim_due', current_schema())) IS NULL THEN
        CREATE INDEX IF NOT EXISTS ix_webhook_deliveries_claim_due
            ON webhook_deliveries
            ((CASE WHEN status = 'sending' THEN claim_expires_at ELSE next_attempt_at END), id)
            WHERE status IN ('pending', 'retryable', 'sending');
    END IF;
    IF to_regclass(format('%I.ix_webhook_deliveries_unclaimed_sending', current_schema())) IS NULL THEN
        CREATE INDEX IF NOT EXISTS ix_webhook_deliveries_unclaimed_sending
            ON webhook_deliveries (updated_at, id)
            WHERE status = 'sending' AND claim_expires_at IS NULL;
    END IF;
    IF to_regclass(format('%I.ix_webhook_deliveries_dead', current_schema())) IS NULL THEN
        CREATE INDEX IF NOT EXISTS ix_webhook_deliveries_dead
            ON webhook_deliveries (updated_at, id)
            WHERE status = 'dead';
    END IF;
END
$$;
-- +goose StatementEnd

-- +goose Down
-- +goose StatementBegin
DROP INDEX IF EXISTS ix_webhook_deliveries_dead;
DROP INDEX IF EXISTS ix_webhook_deliveries_unclaimed_sending;
DROP INDEX IF EXISTS ix_webhook_deliveries_claim_due;
DROP INDEX IF EXISTS ix_operation_events_dead;
DROP INDEX IF EXISTS ix_operation_events_claimable;
DROP TRIGGER IF EXISTS tr_operation_events_notify_appended ON operation_events;
DROP FUNCTION IF EXISTS velk_notify_event_appended();
ALTER TABLE webhook_deliveries DROP COLUMN IF EXISTS claim_expires_at,
    DROP COLUMN IF EXISTS claim_token;
ALTER TABLE operation_events DROP COLUMN IF EXISTS dead_at, DROP COLUMN IF EXISTS next_attempt_at,
    DROP COLUMN IF EXISTS last_error, DROP COLUMN IF EXISTS attempt_count,
    DROP COLUMN IF EXISTS claim_expires_at, DROP COLUMN IF EXISTS claim_token;
-- +goose StatementEnd
