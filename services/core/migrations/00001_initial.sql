-- +goose Up
-- +goose StatementBegin
-- The whole block runs as one implicit transaction and is applied on every store start,
-- so each statement must be a no-op on a schema that is already current, and must not lock
-- a current table beyond what a reader takes (ALTER TABLE and CREATE INDEX lock before they
-- look, so they are guarded by catalog checks). Names are left unqualified: the
-- connection's search_path selects the target schema.

-- Starts that apply the block at the same moment take turns, per target schema; otherwise
-- two of them creating the same table collide in the catalog. Held until the block ends.
SELECT pg_advisory_xact_lock(hashtext('velk_migration'), hashtext(current_schema()));

CREATE TABLE IF NOT EXISTS repos (
    id              TEXT PRIMARY KEY,
    name            TEXT NOT NULL,
    remote_url      TEXT NOT NULL,
    default_branch  TEXT NOT NULL,
    workspace_root  TEXT NOT NULL,
    credential_ref  TEXT,
    updated_at      TIMESTAMPTZ NOT NULL DEFAULT now()
);

-- Older releases created repos with an id only. Bring such a table up to the columns the
-- repository store reads and writes; existing rows get empty texts, and the temporary
-- defaults are dropped again so that new rows must name every required field. Guarded, so
-- that a current schema does not take an exclusive lock on repos at every store start.
DO $$
BEGIN
    IF NOT EXISTS (
        SELECT 1 FROM information_schema.columns
        WHERE table_schema = current_schema() AND table_name = 'repos' AND column_name = 'name'
    ) THEN
        ALTER TABLE repos
            ADD COLUMN IF NOT EXISTS name TEXT NOT NULL DEFAULT '',
            ADD COLUMN IF NOT EXISTS remote_url TEXT NOT NULL DEFAULT '',
            ADD COLUMN IF NOT EXISTS default_branch TEXT NOT NULL DEFAULT '',
            ADD COLUMN IF NOT EXISTS workspace_root TEXT NOT NULL DEFAULT '',
            ADD COLUMN IF NOT EXISTS credential_ref TEXT,
            ADD COLUMN IF NOT EXISTS updated_at TIMESTAMPTZ NOT NULL DEFAULT now();
        ALTER TABLE repos
            ALTER COLUMN name DROP DEFAULT,
            ALTER COLUMN remote_url DROP DEFAULT,
            ALTER COLUMN default_branch DROP DEFAULT,
            ALTER COLUMN workspace_root DROP DEFAULT;
    END IF;
END
$$;

CREATE TABLE IF NOT EXISTS workspace_leases (
    id          TEXT PRIMARY KEY,
    repo_id     TEXT NOT NULL,
    slot        TEXT NOT NULL,
    path        TEXT NOT NULL,
    state       TEXT NOT NULL,
    expires_at  TIMESTAMPTZ,
    updated_at  TIMESTAMPTZ NOT NULL DEFAULT now(),
    -- Also serves acquire and listing: both filter on repo_id and order by slot.
    UNIQUE (repo_id, slot)
);

CREATE TABLE IF NOT EXISTS operations (
    id               TEXT PRIMARY KEY,
    repo_id          TEXT NOT NULL REFERENCES repos(id),
    type             TEXT NOT NULL CHECK (type IN ('clone', 'fetch', 'commit', 'push', 'agent_run')),
    state            TEXT NOT NULL CHECK (state IN ('queued', 'running', 'succeeded', 'failed', 'cancelled')),
    idempotency_key  TEXT CHECK (idempotency_key IS NULL OR btrim(idempotency_key) <> ''),
    created_by       TEXT NOT NULL,
    created_at       TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at       TIMESTAMPTZ NOT NULL DEFAULT now()
);

-- CreateOperation tells a repeated submission from a taken id by this index's name.
-- NULL keys are distinct, so operations without a key never collide here.
-- Listing by repository and the queue picks, both ordered by (created_at, id).
DO $$
BEGIN
    IF to_regclass(format('%I.ux_operations_idempotency', current_schema())) IS NULL THEN
        CREATE UNIQUE INDEX IF NOT EXISTS ux_operations_idempotency
            ON operations (idempotency_key);
    END IF;
    IF to_regclass(format('%I.ix_operations_repo_ordering', current_schema())) IS NULL THEN
        CREATE INDEX IF NOT EXISTS ix_operations_repo_ordering
            ON operations (repo_id, created_at, id);
    END IF;
    IF to_regclass(format('%I.ix_operations_state_ordering', current_schema())) IS NULL THEN
        CREATE INDEX IF NOT EXISTS ix_operations_state_ordering
            ON operations (state, created_at, id);
    END IF;
END
$$;

CREATE TABLE IF NOT EXISTS operation_events (
    id            TEXT PRIMARY KEY,
    operation_id  TEXT,
    type          TEXT NOT NULL,
    subject       TEXT NOT NULL,
    payload       JSONB NOT NULL CHECK (jsonb_typeof(payload) = 'object'),
    created_at    TIMESTAMPTZ NOT NULL,
    published_at  TIMESTAMPTZ
);

DO $$
BEGIN
    IF to_regclass(format('%I.ix_operation_events_operation_ordering', current_schema())) IS NULL THEN
        CREATE INDEX IF NOT EXISTS ix_operation_events_operation_ordering
            ON operation_events (operation_id, created_at, id);
    END IF;
    IF to_regclass(format('%I.ix_operation_events_pending_ordering', current_schema())) IS NULL THEN
        CREATE INDEX IF NOT EXISTS ix_operation_events_pending_ordering
            ON operation_events (created_at, id)
            WHERE published_at IS NULL;
    END IF;
END
$$;

-- Cursors, watches and deliveries come from provider webhooks and may name repositories
-- that were never registered here, so none of them references repos.
CREATE TABLE IF NOT EXISTS revision_cursors (
    repo_id      TEXT NOT NULL,
    branch       TEXT NOT NULL,
    revision     TEXT NOT NULL,
    observed_at  TIMESTAMPTZ NOT NULL,
    PRIMARY KEY (repo_id, branch)
);

-- Older releases declared revision_cursors.repo_id with a reference to repos, and gave
-- observed_at a default that the store never relies on. Guarded like the repos upgrade.
DO $$
BEGIN
    IF EXISTS (
        SELECT 1 FROM pg_catalog.pg_constraint
        WHERE conrelid = 'revision_cursors'::regclass
          AND conname = 'revision_cursors_repo_id_fkey'
    ) THEN
        ALTER TABLE revision_cursors DROP CONSTRAINT IF EXISTS revision_cursors_repo_id_fkey;
    END IF;
    IF EXISTS (
        SELECT 1 FROM pg_catalog.pg_attrdef d
        JOIN pg_catalog.pg_attribute a ON a.attrelid = d.adrelid AND a.attnum = d.adnum
        WHERE d.adrelid = 'revision_cursors'::regclass AND a.attname = 'observed_at'
    ) THEN
        ALTER TABLE revision_cursors ALTER COLUMN observed_at DROP DEFAULT;
    END IF;
END
$$;

CREATE TABLE IF NOT EXISTS branch_watches (
    id          TEXT PRIMARY KEY,
    provider    TEXT NOT NULL,
    repo_id     TEXT NOT NULL,
    branch      TEXT NOT NULL,
    created_at  TIMESTAMPTZ NOT NULL,
    UNIQUE (provider, repo_id, branch)
);

CREATE TABLE IF NOT EXISTS provider_deliveries (
    id           TEXT PRIMARY KEY,
    provider     TEXT NOT NULL,
    delivery_id  TEXT NOT NULL,
    dedupe_key   TEXT NOT NULL,
    event_id     TEXT NOT NULL,
    repo_id      TEXT NOT NULL,
    branch       TEXT NOT NULL,
    revision     TEXT NOT NULL,
    created_at   TIMESTAMPTZ NOT NULL,
    UNIQUE (provider, dedupe_key)
);

CREATE TABLE IF NOT EXISTS provider_configs (
    id              TEXT PRIMARY KEY,
    endpoint        TEXT NOT NULL CHECK (btrim(endpoint) <> ''),
    credential_ref  TEXT,
    -- The capability set travels as a signed 64-bit number; a set with the top bit on
    -- would read as negative and is refused.
    capabilities    BIGINT NOT NULL CHECK (capabilities >= 0),
    created_at      TIMESTAMPTZ NOT NULL,
    updated_at      TIMESTAMPTZ NOT NULL
);

CREATE TABLE IF NOT EXISTS agent_run_inputs (
    operation_id       TEXT PRIMARY KEY,
    repo_id            TEXT NOT NULL,
    branch             TEXT NOT NULL,
    workspace_path     TEXT NOT NULL,
    instruction        TEXT NOT NULL,
    policy_context     JSONB NOT NULL,
    expected_revision  TEXT NOT NULL,
    created_at         TIMESTAMPTZ NOT NULL
);

-- event_id has no reference: deliveries may be enqueued for events this schema never held.
CREATE TABLE IF NOT EXISTS webhook_deliveries (
    id                TEXT PRIMARY KEY,
    event_id          TEXT NOT NULL,
    subscription_id   TEXT NOT NULL,
    status            TEXT NOT NULL,
    attempt_count     BIGINT NOT NULL,
    next_attempt_at   TIMESTAMPTZ NOT NULL,
    last_status_code  BIGINT NOT NULL,
    last_error        TEXT NOT NULL,
    created_at        TIMESTAMPTZ NOT NULL,
    updated_at        TIMESTAMPTZ NOT NULL,
    UNIQUE (event_id, subscription_id)
);

-- Serves the pick of due deliveries, which orders by (next_attempt_at, id).
DO $$
BEGIN
    IF to_regclass(format('%I.ix_webhook_deliveries_pending', current_schema())) IS NULL THEN
        CREATE INDEX IF NOT EXISTS ix_webhook_deliveries_pending
            ON webhook_deliveries (next_attempt_at, id)
            WHERE status IN ('pending', 'retryable');
    END IF;
END
$$;
-- +goose StatementEnd

-- +goose Down
-- +goose StatementBegin
DROP TABLE IF EXISTS webhook_deliveries;
DROP TABLE IF EXISTS agent_run_inputs;
DROP TABLE IF EXISTS provider_configs;
DROP TABLE IF EXISTS provider_deliveries;
DROP TABLE IF EXISTS branch_watches;
DROP TABLE IF EXISTS revision_cursors;
DROP TABLE IF EXISTS operation_events;
DROP TABLE IF EXISTS operations;
DROP TABLE IF EXISTS workspace_leases;
DROP TABLE IF EXISTS repos;
-- +goose StatementEnd
