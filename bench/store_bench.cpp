// The stores against the server's own limit, measured side by side in one run:
//   1. per-call: each hot store call against exactly the same statements sent through bare
//      libpq (prepared statements, one connection per thread), at 1 and 8 threads, the
//      repetitions of the two sides interleaved, medians compared;
//   2. queue drain: 20,000 queued operations drained by 1, 2, 4 and 8 workers through the store
//      against pgbench running the same three statements with as many clients;
//   3. batch claim and batch drain: the same 20,000 operations claimed 100 at a time
//      (PickQueuedOperations) against one at a time, and drained (batch claim, then
//      SucceedRunningOperation for each) against the single-claim drain of section 2, at 1 and
//      8 workers;
//   4. outbound: ClaimEvents(100) and ClaimDeliveries(100) claims per second over 20,000 rows, at
//      1 and 4 callers, and the relay drain (claim 100, mark the batch in one statement) against
//      the drain built on the outbox contract (ListPendingEvents(100), MarkPublished each), with
//      the events each drain published more than once (the outbound calls are in section 1 too);
//   5. growth: the claims and the pending list with 1,000 and with 1,000,000 history rows;
//   6. memory: the resident size after 10,000 and after 1,000,000 store calls;
//   7. unit of work: a claimed operation's end and its event in one unit (Transact) against the
//      same two calls made separately, at 1 and 8 threads, with a store Ping (one round trip)
//      timed beside them: the unit should cost no more than the two calls plus that round trip.
//   8. sync standby: the drain of section 2 (5,000 operations) on a primary of the bench's own
//      with a streaming standby made by pg_basebackup, the standby synchronous
//      (synchronous_standby_names naming it, synchronous_commit = on) against asynchronous, at 1
//      and 8 workers, at least three repetitions interleaved (both servers on this machine, fsync
//      off: the cost measured is the standby's confirmation of each commit, not a disk's).
//   9. recording: GetOperation and CreateOperation with the recording of store calls on against
//      off, at 1 and 8 threads, interleaved (the side that runs first alternates), medians
//      compared: the recording should cost at most 2% of a call;
//  10. queue health: the snapshot (PgStore::Health) with 1,000 and with 1,000,000 history rows,
//      its plans printed; under 10 ms at 1,000,000;
//  11. retention: 1,000,000 history rows (500,000 ended operations 40 days old, each with a
//      published event) pruned by PruneOperations, paced to a third of its time, while 8
//      workers drain 100,000 queued operations, against the same drain with the history
//      present and no prune; the longest lock wait of a drain statement meanwhile, sampled from
//      pg_stat_activity every 5 ms; and a steady state of six rounds (submit 20,000 operations
//      with an event each, drain them with 8 workers, prune what ended, VACUUM as autovacuum
//      would), whose table and index sizes must stop growing (last round against round 4).
// Prints one table and writes it as JSON to the path given with --json=PATH. Needs
// VELK_TEST_DATABASE_URL (run through scripts/with-postgres, as scripts/bench does) and a
// server with pg_stat_statements loaded: before timing, every call's statements are read back
// from the server for both sides and must be the same texts.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "storage/metering/call_recorder.hpp"
#include "storage/postgres/substores.hpp"
#include "tests/failover/replication_fixture.hpp"
#include "velk/pg/pool.hpp"
#include "velk/storage/migration_texts.hpp"
#include "velk/storage/outbound.hpp"
#include "velk/storage/pg_store.hpp"
#include "velk/storage/recovery.hpp"
#include "velk/storage/retention.hpp"
#include "velk/storage/stores.hpp"

namespace {

using velk::Background;
using velk::Time;
using namespace velk::storage;
namespace core = velk::core;

// ---- the statements, as the stores send them ----

constexpr std::string_view kOpCols =
    "id, repo_id, type, state, idempotency_key, created_by, created_at, updated_at";
// The bare side's text has to match what the store sends, because CheckSameStatements compares the
// statement texts that the server recorded. RETURNING hands the new row back, so a successful
// insert shows up as one row in CopyOut rather than as an affected-row count.
constexpr std::string_view kCreateOperationSQL =
    "INSERT INTO operations (id, repo_id, type, state, idempotency_key, created_by) "
    "VALUES ($1, $2, $3, $4, $5, $6) "
    "RETURNING id, repo_id, type, state, idempotency_key, created_by, created_at, updated_at";
// Serves two bare calls: GetOperation itself and the read that comes first in StartOperation. The
// latter takes the state from column 3, so the column order matters beyond the comparison of
// texts.
constexpr std::string_view kGetOperationSQL =
    "SELECT id, repo_id, type, state, idempotency_key, created_by, created_at, updated_at "
    "FROM operations WHERE id=$1";
// The oldest queued row that no other transaction has locked is moved from $1 to $2 in one
// statement. SKIP LOCKED makes concurrent workers take different rows instead of queueing behind
// the same one, and id breaks ties between equal created_at values. No row back means that nothing
// could be taken.
constexpr std::string_view kPickQueuedOperationSQL =
    "WITH candidate AS ( SELECT id FROM operations WHERE state=$1 ORDER BY created_at, id "
    "FOR UPDATE SKIP LOCKED LIMIT 1 ) "
    "UPDATE operations AS op SET state=$2, updated_at=$3 FROM candidate "
    "WHERE op.id=candidate.id "
    "RETURNING op.id, op.repo_id, op.type, op.state, op.idempotency_key, op.created_by, "
    "op.created_at, op.updated_at";
// A compare-and-set on the state: the row changes only while it is still in $2. If another client
// has moved the operation since it was read, the update matches nothing and returns no row, which
// the bare StartOperation reports as "lost".
constexpr std::string_view kTransitionOperationSQL =
    "UPDATE operations SET state=$3, updated_at=$4 WHERE id=$1 AND state=$2 "
    "RETURNING id, repo_id, type, state, idempotency_key, created_by, created_at, updated_at";
// Takes the lowest free slot of one repo, skipping slots that another transaction holds locked.
// The new expiry is supplied by the caller as $4, while updated_at comes from the server's clock.
constexpr std::string_view kAcquireLeaseSQL =
    "WITH candidate AS ( SELECT id FROM workspace_leases WHERE repo_id=$1 AND state=$2 "
    "ORDER BY slot FOR UPDATE SKIP LOCKED LIMIT 1 ) "
    "UPDATE workspace_leases AS lease SET state=$3, expires_at=$4, updated_at=now() "
    "FROM candidate WHERE lease.id=candidate.id "
    "RETURNING lease.id, lease.repo_id, lease.slot, lease.path, lease.state, lease.expires_at";
// Frees a lease only while it is still in state $3 and clears its expiry at the same time. A lease
// that is no longer in that state gives no row instead of an error.
constexpr std::string_view kReleaseLeaseSQL =
    "UPDATE workspace_leases SET state=$2, expires_at=NULL, updated_at=now() "
    "WHERE id=$1 AND state=$3 RETURNING id, repo_id, slot, path, state, expires_at";
// Compares the operation rows visible to the statement (seen) with those it could lock (held). An
// operation that does not exist gives 0 = 0, so the event is inserted; one deleted by another
// transaction while the statement waited for the lock gives 1 against 0, and nothing is inserted.
// The key-share lock then keeps the operation from being deleted until the insert commits.
constexpr std::string_view kAppendEventSQL =
    "WITH seen AS ( SELECT count(*) AS n FROM operations WHERE id=$2 ), "
    "held AS ( SELECT count(*) AS n FROM ( SELECT 1 FROM operations WHERE id=$2 FOR KEY SHARE ) "
    "AS op ) "
    "INSERT INTO operation_events (id, operation_id, type, subject, payload, created_at) "
    "SELECT $1, $2, $3, $4, $5::jsonb, $6::timestamptz FROM seen, held WHERE seen.n = held.n";
// Takes no lock and leaves no mark on the rows it lists, so two callers at once can get the same
// events. RunOutbound counts those repeats when it drains through this statement.
constexpr std::string_view kListPendingEventsSQL =
    "SELECT operation_id, id, type, subject, payload, created_at, published_at "
    "FROM operation_events WHERE published_at IS NULL ORDER BY created_at, id LIMIT $1";
// Neither a claim nor an earlier published_at is checked, so marking an event a second time
// succeeds and overwrites the time. That is why repeats in the contract drain have to be counted
// by the client and cannot be seen as refusals.
constexpr std::string_view kMarkPublishedSQL =
    "UPDATE operation_events SET published_at=$2 WHERE id=$1 "
    "RETURNING operation_id, id, type, subject, payload, created_at, published_at";
// A second row with the same provider and dedupe_key is dropped silently. With no RETURNING, the
// affected-row count is what tells a first delivery (1) from a repeat (0).
constexpr std::string_view kRecordDeliverySQL =
    "INSERT INTO provider_deliveries (id, provider, delivery_id, dedupe_key, event_id, repo_id, "
    "branch, revision, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) "
    "ON CONFLICT (provider, dedupe_key) DO NOTHING";
// At most one delivery exists per event and subscription; a repeat inserts nothing and gives an
// affected count of 0 rather than an error.
constexpr std::string_view kEnqueueDeliverySQL =
    "INSERT INTO webhook_deliveries (id, event_id, subscription_id, status, attempt_count, "
    "next_attempt_at, last_status_code, last_error, created_at, updated_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) "
    "ON CONFLICT (event_id, subscription_id) DO NOTHING";
// Moves due deliveries to 'sending' without setting a claim expiry or raising the claim token.
// Rows left in that form are the ones that kRescueStalledDeliveriesSQL looks for;
// kClaimDeliveriesSQL passes over them, since their expiry is NULL.
constexpr std::string_view kPickPendingDeliveriesSQL =
    "WITH selected AS ( SELECT id FROM webhook_deliveries "
    "WHERE status IN ('pending', 'retryable') AND next_attempt_at <= $1 "
    "ORDER BY next_attempt_at ASC, id ASC LIMIT $2 FOR UPDATE SKIP LOCKED ) "
    "UPDATE webhook_deliveries SET status = 'sending', updated_at = $3 "
    "FROM selected WHERE webhook_deliveries.id = selected.id "
    "RETURNING webhook_deliveries.id, event_id, subscription_id, status, attempt_count, "
    "next_attempt_at, last_status_code, last_error, created_at, updated_at";
// Insert and update both return one row, so a caller cannot tell them apart by the row count. On a
// conflict created_at keeps its first value, as it is not among the columns set.
constexpr std::string_view kSaveProviderConfigSQL =
    "INSERT INTO provider_configs (id, endpoint, credential_ref, capabilities, created_at, "
    "updated_at) VALUES ($1, $2, $3, $4, now(), now()) "
    "ON CONFLICT (id) DO UPDATE SET endpoint = EXCLUDED.endpoint, "
    "credential_ref = EXCLUDED.credential_ref, capabilities = EXCLUDED.capabilities, "
    "updated_at = now() "
    "RETURNING id, endpoint, credential_ref, capabilities, created_at, updated_at";

// The outbound stores' statements (outbound migration applied).
constexpr std::string_view kClaimEventsSQL =
    "WITH candidate AS ( SELECT id FROM operation_events "
    "WHERE published_at IS NULL AND dead_at IS NULL "
    "AND (claim_expires_at IS NULL OR claim_expires_at <= $1) "
    "AND (next_attempt_at IS NULL OR next_attempt_at <= $1) "
    "ORDER BY created_at, id FOR UPDATE SKIP LOCKED LIMIT $3 ), "
    "claimed AS ( UPDATE operation_events AS ev SET claim_token = ev.claim_token + 1, "
    "attempt_count = ev.attempt_count + (ev.claim_expires_at IS NOT NULL)::int, "
    "last_error = CASE WHEN ev.claim_expires_at IS NULL THEN ev.last_error ELSE $5 END, "
    "dead_at = CASE WHEN ev.claim_expires_at IS NOT NULL AND ev.attempt_count + 1 >= $4 "
    "THEN $1::timestamptz END, "
    "claim_expires_at = CASE WHEN ev.claim_expires_at IS NOT NULL AND ev.attempt_count + 1 >= $4 "
    "THEN NULL ELSE $2::timestamptz END "
    "FROM candidate WHERE ev.id = candidate.id "
    "RETURNING ev.operation_id, ev.id, ev.type, ev.subject, ev.payload, ev.created_at, "
    "ev.published_at, ev.claim_token, ev.claim_expires_at, ev.attempt_count, ev.last_error, "
    "ev.next_attempt_at, ev.dead_at ) "
    "SELECT operation_id, id, type, subject, payload, created_at, published_at, claim_token, "
    "claim_expires_at, attempt_count, last_error, next_attempt_at, dead_at "
    "FROM claimed WHERE dead_at IS NULL ORDER BY created_at, id";
// The token is the fence: each new claim raises claim_token, so a holder whose event was claimed
// again matches nothing. The expiry is only tested for being set, not against the clock, so a
// claim that has run out can still be completed as long as nobody has taken the event over.
constexpr std::string_view kMarkEventPublishedSQL =
    "UPDATE operation_events SET published_at=$3, claim_expires_at=NULL "
    "WHERE id=$1 AND claim_token=$2 AND claim_expires_at IS NOT NULL "
    "AND published_at IS NULL AND dead_at IS NULL "
    "RETURNING operation_id, id, type, subject, payload, created_at, published_at, claim_token, "
    "claim_expires_at, attempt_count, last_error, next_attempt_at, dead_at";
// Ids and tokens arrive as two arrays and are paired by position. The outer query returns only the
// claims that were not marked, in the caller's order, with the row's current token and times to
// explain the refusal; an id with no row still appears, with 0 for found and for the token. No
// rows at all therefore means that the whole batch was published.
constexpr std::string_view kMarkEventsPublishedSQL =
    "WITH claim AS ( SELECT c.id, c.token, c.ord "
    "FROM unnest($1::text[], $2::bigint[]) WITH ORDINALITY AS c(id, token, ord) ), "
    "marked AS ( UPDATE operation_events AS ev SET published_at=$3, claim_expires_at=NULL "
    "FROM claim WHERE ev.id = claim.id AND ev.claim_token = claim.token "
    "AND ev.claim_expires_at IS NOT NULL AND ev.published_at IS NULL AND ev.dead_at IS NULL "
    "RETURNING ev.id ) "
    "SELECT claim.id, claim.token, (cur.id IS NOT NULL)::int, coalesce(cur.claim_token, 0), "
    "cur.claim_expires_at, cur.published_at, cur.dead_at "
    "FROM claim LEFT JOIN marked ON marked.id = claim.id "
    "LEFT JOIN operation_events AS cur ON cur.id = claim.id "
    "WHERE marked.id IS NULL ORDER BY claim.ord";
// Both uses of attempt_count read the value from before the update. With a limit of 10, a row at 8
// goes to 9 and stays alive, as the CASE without ELSE gives NULL; a row at 9 goes to 10 and gets
// dead_at = $6. The claim is dropped in either case, and a stale token matches no row.
constexpr std::string_view kReleaseEventClaimSQL =
    "UPDATE operation_events SET attempt_count = attempt_count + 1, last_error=$3, "
    "next_attempt_at=$4, claim_expires_at=NULL, "
    "dead_at = CASE WHEN attempt_count + 1 >= $5 THEN $6::timestamptz END "
    "WHERE id=$1 AND claim_token=$2 AND claim_expires_at IS NOT NULL "
    "AND published_at IS NULL AND dead_at IS NULL "
    "RETURNING operation_id, id, type, subject, payload, created_at, published_at, claim_token, "
    "claim_expires_at, attempt_count, last_error, next_attempt_at, dead_at";
// Lists the events that died first at the top, with id to settle equal times. Nothing is locked or
// changed, so repeated calls see the same rows.
constexpr std::string_view kListDeadEventsSQL =
    "SELECT operation_id, id, type, subject, payload, created_at, published_at, claim_token, "
    "claim_expires_at, attempt_count, last_error, next_attempt_at, dead_at "
    "FROM operation_events WHERE dead_at IS NOT NULL AND published_at IS NULL "
    "ORDER BY dead_at, id LIMIT $1";
// Resetting attempt_count gives the event its full number of attempts again. claim_token and
// last_error are left as they were, so the next claim still gets a token higher than every earlier
// one.
constexpr std::string_view kRequeueDeadEventSQL =
    "UPDATE operation_events SET dead_at=NULL, attempt_count=0, next_attempt_at=$2, "
    "claim_expires_at=NULL "
    "WHERE id=$1 AND dead_at IS NOT NULL AND published_at IS NULL "
    "RETURNING operation_id, id, type, subject, payload, created_at, published_at, claim_token, "
    "claim_expires_at, attempt_count, last_error, next_attempt_at, dead_at";
// A pending or retryable row is due at next_attempt_at, a 'sending' row when its claim runs out. A
// 'sending' row with no expiry compares as NULL and is not taken. Taking over an expired claim
// counts as a failed attempt: with a limit of 10, a row at attempt 9 turns dead here instead of
// being claimed, and the last SELECT leaves it out, so a batch can be shorter than $3 while more
// rows are due.
constexpr std::string_view kClaimDeliveriesSQL =
    "WITH candidate AS ( SELECT id, "
    "CASE WHEN status = 'sending' THEN claim_expires_at ELSE next_attempt_at END AS due_at "
    "FROM webhook_deliveries WHERE status IN ('pending', 'retryable', 'sending') "
    "AND (CASE WHEN status = 'sending' THEN claim_expires_at ELSE next_attempt_at END) <= $1 "
    "ORDER BY (CASE WHEN status = 'sending' THEN claim_expires_at ELSE next_attempt_at END), id "
    "FOR UPDATE SKIP LOCKED LIMIT $3 ), "
    "claimed AS ( UPDATE webhook_deliveries AS d SET claim_token = d.claim_token + 1, "
    "status = CASE WHEN d.status = 'sending' AND d.attempt_count + 1 >= $4 THEN $6 ELSE $7 END, "
    "attempt_count = d.attempt_count + (d.status = 'sending')::int, "
    "last_error = CASE WHEN d.status = 'sending' THEN $5 ELSE d.last_error END, "
    "claim_expires_at = CASE WHEN d.status = 'sending' AND d.attempt_count + 1 >= $4 "
    "THEN NULL ELSE $2::timestamptz END, "
    "updated_at = $1 "
    "FROM candidate WHERE d.id = candidate.id "
    "RETURNING d.id, d.event_id, d.subscription_id, d.status, d.attempt_count, d.next_attempt_at, "
    "d.last_status_code, d.last_error, d.created_at, d.updated_at, d.claim_token, "
    "d.claim_expires_at, candidate.due_at ) "
    "SELECT id, event_id, subscription_id, status, attempt_count, next_attempt_at, "
    "last_status_code, last_error, created_at, updated_at, claim_token, claim_expires_at "
    "FROM claimed WHERE status = $7 ORDER BY due_at, id";
// Changes the row only for the holder of the current token while the claim is still set. A NULL in
// $4 keeps next_attempt_at as it is, which is how an outcome without a retry is recorded. Clearing
// the expiry ends the claim, so the same outcome cannot be recorded twice.
constexpr std::string_view kRecordClaimedOutcomeSQL =
    "UPDATE webhook_deliveries SET status=$3, attempt_count = attempt_count + 1, "
    "next_attempt_at = coalesce($4, next_attempt_at), last_status_code=$5, last_error=$6, "
    "updated_at=$7, claim_expires_at=NULL "
    "WHERE id=$1 AND claim_token=$2 AND status=$8 AND claim_expires_at IS NOT NULL "
    "RETURNING id, event_id, subscription_id, status, attempt_count, next_attempt_at, "
    "last_status_code, last_error, created_at, updated_at, claim_token, claim_expires_at";
// Ordered by the last change of the row, with id for equal times. The dead status is a parameter
// here, unlike the dead events' query, which tests dead_at.
constexpr std::string_view kListDeadDeliveriesSQL =
    "SELECT id, event_id, subscription_id, status, attempt_count, next_attempt_at, "
    "last_status_code, last_error, created_at, updated_at, claim_token, claim_expires_at "
    "FROM webhook_deliveries WHERE status = $1 ORDER BY updated_at, id LIMIT $2";
// Only a row still in status $3 is brought back, so a second requeue of the same delivery matches
// nothing. The one time $2 serves both as the change time and as the next attempt, which makes the
// row due at once.
constexpr std::string_view kRequeueDeadDeliverySQL =
    "UPDATE webhook_deliveries SET status='pending', attempt_count=0, next_attempt_at=$2, "
    "updated_at=$2, claim_expires_at=NULL WHERE id=$1 AND status=$3 "
    "RETURNING id, event_id, subscription_id, status, attempt_count, next_attempt_at, "
    "last_status_code, last_error, created_at, updated_at, claim_token, claim_expires_at";
// Looks for rows in 'sending' that carry no claim expiry and have not changed since $1. The stall
// counts as an attempt: with a limit of 10, a row at 0 becomes 'retryable' at 1, and a row at 9
// becomes $7 at 10. The old updated_at travels along as last_change, because the update overwrites
// the value the result is ordered by.
constexpr std::string_view kRescueStalledDeliveriesSQL =
    "WITH stalled AS ( SELECT id, updated_at AS last_change FROM webhook_deliveries "
    "WHERE status = $6 AND claim_expires_at IS NULL AND updated_at < $1 "
    "ORDER BY updated_at, id FOR UPDATE SKIP LOCKED LIMIT $3 ), "
    "rescued AS ( UPDATE webhook_deliveries AS d SET "
    "status = CASE WHEN d.attempt_count + 1 >= $4 THEN $7 ELSE 'retryable' END, "
    "attempt_count = d.attempt_count + 1, next_attempt_at = $2, last_error = $5, updated_at = $2 "
    "FROM stalled WHERE d.id = stalled.id AND d.status = $6 AND d.claim_expires_at IS NULL "
    "RETURNING d.id, d.event_id, d.subscription_id, d.status, d.attempt_count, d.next_attempt_at, "
    "d.last_status_code, d.last_error, d.created_at, d.updated_at, d.claim_token, "
    "d.claim_expires_at, stalled.last_change ) "
    "SELECT id, event_id, subscription_id, status, attempt_count, next_attempt_at, "
    "last_status_code, last_error, created_at, updated_at, claim_token, claim_expires_at "
    "FROM rescued ORDER BY last_change, id";

// Sizes g_bare and is the higher of the two thread counts in the timed sections. main opens the
// store's pool with 8 connections and the calls hold a separate iteration count for 8 threads, so
// those have to change together with this value.
constexpr int kMaxThreads = 8;
// Operations are inserted under this repo id, so its row is put into repos first: by main for the
// public schema, by LoadHistory for the growth schemas and by RunSyncStandby on its own primary.
// It is pasted into SQL between single quotes and must contain none.
constexpr const char* kRepo = "bench-repo";
// The same bytes go through the store, the bare client and the seeding inserts, so that no side
// carries a larger event. The seeding functions paste it between single quotes, so it must not
// contain one.
constexpr const char* kPayload = R"({"step":1,"note":"bench"})";

// Leaves through std::exit, which destroys static objects but not the callers' locals. Threads
// still held in a vector are thus not destroyed while joinable, and whatever a section has created
// in the database stays; LoadHistory drops leftover schemas for that reason before it creates its
// own.
[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "store_bench: %s\n", msg.c_str());
  std::exit(1);
}

// An empty variable is treated like a missing one, since libpq would otherwise fall back to its
// default connection settings and the bench would truncate tables in whatever database that is.
std::string BaseURL() {
  const char* url = std::getenv("VELK_TEST_DATABASE_URL");
  if (url == nullptr || *url == '\0') Die("VELK_TEST_DATABASE_URL is not set");
  return url;
}

// Works on the URL form only: "u" with "a=1" becomes "u?a=1", and adding "b=2" to that gives
// "u?a=1&b=2". The sync standby section has a keyword DSN instead and appends its settings after a
// space.
std::string WithParam(std::string url, std::string_view param) {
  url += url.find('?') == std::string::npos ? '?' : '&';
  return url + std::string(param);
}

// ---- bare libpq ----

// One connection with its own prepared statements, named in the order first used.
struct Bare {
  // Null until Open succeeds in setting it, and owned from then on; the destructor closes it. A
  // connection must not be used by two threads at once, hence one Bare per benchmark thread.
  PGconn* pg = nullptr;
  // Lookup is by pointer, not by content, which costs no string comparison in the timed path. It
  // holds only for texts that live as long as the connection, such as the statement constants
  // above; a temporary string could come back at an old address with a different text and run the
  // wrong statement.
  std::map<const char*, std::string> names;  // keyed by the statement text's address

  // Does not close a connection that is already open, and leaves the names as they are. A caller
  // that reopens has to finish the old connection first, as main does with g_admin.
  void Open(const std::string& url) {
    pg = PQconnectdb(url.c_str());
    if (PQstatus(pg) != CONNECTION_OK) Die(fmt::format("connect: {}", PQerrorMessage(pg)));
    // Notices (a schema that does not exist yet, a drop that cascades) are not results.
    PQsetNoticeProcessor(
        pg, [](void*, const char*) {}, nullptr);
  }
  // Prepared statements belong to the session, so closing the connection is all the cleanup they
  // need.
  ~Bare() {
    if (pg != nullptr) PQfinish(pg);
  }

  // Runs `sql` prepared with text parameters; the result must have succeeded.
  PGresult* Exec(std::string_view sql, std::initializer_list<const char*> params) {
    // The first use of a statement on a connection prepares it, and later uses go straight to the
    // execution. CheckSameStatements has done this for the first connection before timing; on the
    // others the first timed call carries the prepare as well.
    auto it = names.find(sql.data());
    if (it == names.end()) {
      // Names are b1, b2 and so on. Entries are not removed, so the size plus one cannot repeat a
      // name within the connection.
      std::string name = fmt::format("b{}", names.size() + 1);
      // No parameter types are given, so the server infers them from the statement; the casts in
      // the SQL texts help where a type would otherwise be unclear. The copy into a std::string
      // supplies the terminating zero that a string_view does not promise.
      PGresult* r = PQprepare(pg, name.c_str(), std::string(sql).c_str(),
                              static_cast<int>(params.size()), nullptr);
      if (PQresultStatus(r) != PGRES_COMMAND_OK) {
        // The message belongs to the result, so it is copied before PQclear frees it.
        std::string msg = PQresultErrorMessage(r);
        PQclear(r);
        Die(fmt::format("prepare: {}", msg));
      }
      PQclear(r);
      it = names.emplace(sql.data(), std::move(name)).first;
    }
    // With no length or format arrays each parameter is a zero-terminated text, and a null pointer
    // in the list stands for SQL NULL. The last argument, 0, asks for the results as text too.
    PGresult* r = PQexecPrepared(pg, it->second.c_str(), static_cast<int>(params.size()),
                                 params.begin(), nullptr, nullptr, 0);
    const ExecStatusType st = PQresultStatus(r);
    // Statements that return rows end in PGRES_TUPLES_OK, the others in PGRES_COMMAND_OK. A
    // failure here throws rather than exits, because it can happen inside a timed loop, where
    // RunCall turns it into a benchmark error. On success the result passes to the caller, who has
    // to clear it.
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
      std::string msg = PQresultErrorMessage(r);
      PQclear(r);
      throw std::runtime_error(msg);
    }
    return r;
  }
  // Uses the simple protocol without preparing, which suits BEGIN, COMMIT and the setup
  // statements. The result is dropped and only its status matters; failures throw as in Exec.
  void Simple(const char* sql) {
    PGresult* r = PQexec(pg, sql);
    const ExecStatusType st = PQresultStatus(r);
    std::string msg = PQresultErrorMessage(r);
    PQclear(r);
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) throw std::runtime_error(msg);
  }
};

// Copies every value of the result into strings, as a minimal client would, and returns the
// number of rows.
int CopyOut(PGresult* r) {
  // Kept per thread so that the strings hold on to their capacity from call to call; after the
  // first rows, copying costs little or no allocation and the bare side stays a lean yardstick.
  thread_local std::array<std::string, 16> cols;
  const int rows = PQntuples(r);
  // Columns past the sixteenth would be skipped. The widest results here, the claimed events, have
  // 13.
  const int n = std::min(PQnfields(r), 16);
  for (int i = 0; i < rows; ++i) {
    for (int c = 0; c < n; ++c) {
      // The length is passed so that the value is taken as it is, without a search for its end.
      // SQL NULL arrives with length 0 and leaves an empty string.
      cols[static_cast<std::size_t>(c)].assign(PQgetvalue(r, i, c), PQgetlength(r, i, c));
    }
  }
  // Nothing reads the copies, so without this the compiler could drop the work that the comparison
  // with the store is meant to include.
  benchmark::DoNotOptimize(cols);
  return rows;
}

// Affected-row count of a command result.
int Affected(PGresult* r) {
  // The count arrives as text, such as "1" after an insert of one row. A command without a count
  // gives an empty string, which atoi turns into 0.
  return std::atoi(PQcmdTuples(r));
}

// ---- shared state ----

std::string g_url;
// Opened in main with a pool of 8 and shared by the threads of a run. The growth and sync standby
// sections open stores of their own, because they need another schema or another server.
std::unique_ptr<PgStore> g_store;
// Carries setup, checks and plans, apart from the timed connections. Setups run on thread 0 while
// the other threads wait for the loop to start, so it has one user at a time.
Bare g_admin;
// Indexed by the benchmark's thread number, which gives each bare thread a session and prepared
// statements of its own, and no pool in between.
std::array<Bare, kMaxThreads> g_bare;
std::atomic<std::int64_t> g_run{0};  // makes the ids of every timed run distinct

// For statements that must succeed for the figures to mean anything, so an error ends the program.
// Only the first 80 characters are shown, as the bulk inserts are long. A VACUUM needs a call of
// its own, since it cannot run inside a transaction.
void Sql(const std::string& sql) {
  try {
    g_admin.Simple(sql.c_str());
  } catch (const std::exception& e) {
    Die(fmt::format("{}: {}", sql.substr(0, 80), e.what()));
  }
}

// Expects exactly one row and returns its first column as text; a NULL would read as the empty
// text. Counts are compared as text by CheckDrained and CheckAll, which saves a conversion that
// could itself fail.
std::string Scalar(const std::string& sql) {
  PGresult* r = PQexec(g_admin.pg, sql.c_str());
  if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) {
    std::string msg = PQresultErrorMessage(r);
    PQclear(r);
    Die(fmt::format("{}: {}", sql.substr(0, 80), msg));
  }
  std::string v = PQgetvalue(r, 0, 0);
  PQclear(r);
  return v;
}

// Opens a store on the given URL with the migration text passed along, and ends the program on
// failure, so callers get a usable store without checking.
std::unique_ptr<PgStore> OpenStore(const std::string& url, const std::string& migration) {
  auto store = NewPgStore(Background(), url, migration);
  if (!store) Die(fmt::format("open store: {}", store.error().Message()));
  return std::move(*store);
}

// Opens every connection of a store's pool before timing.
void Warm(PgStore& store, int conns) {
  std::vector<std::thread> ts;
  // The threads are released together so that their pings overlap. One thread after another would
  // be served by the same connection, and the rest would be opened within the first timed run.
  std::barrier sync(conns);
  for (int i = 0; i < conns; ++i) {
    ts.emplace_back([&] {
      sync.arrive_and_wait();
      // Twenty pings each keep the threads busy long enough to overlap. Errors are ignored here,
      // since a broken connection shows up in the timed calls.
      for (int k = 0; k < 20; ++k) (void)store.Ping(Background());
    });
  }
  for (auto& t : ts) t.join();
}

// The bare side passes times as text parameters, formatted in UTC with nanoseconds; building this
// text is part of its timed call.
std::string Now() {
  return Time::Now().UTC().RFC3339Nano();
}

// ---- the hot calls ----

struct Ids {
  // Differs between any two runs, including the two sides of the statement check, so ids left over
  // from an earlier run cannot collide with new ones.
  std::int64_t run;
  int tid;
  std::int64_t i;
  // With run 7, thread 2 and call 5, id("co") gives "co-7-2-5". Setups that prepare rows per
  // thread build the same form, with "st-7-2-" as prefix and the row number appended, so a call
  // finds its own row without any shared counter.
  std::string operator()(std::string_view prefix) const {
    return fmt::format("{}-{}-{}-{}", prefix, run, tid, i);
  }
};

// One operation to be timed, described so that RunCall and CheckSameStatements can run either side
// of it. Both sides must do the same work on rows that setup has prepared; the iteration count is
// known beforehand so that setup can insert enough of them.
struct Call {
  std::string name;
  std::int64_t iters1, iters8;  // iterations per thread at 1 and at 8 threads
  // Run by thread 0 before the timed loop, given the run's number, the thread count and the
  // calls each thread is about to make.
  std::function<void(std::int64_t run, int threads, std::int64_t perThread)> setup;
  // One call; returns an error text, or the empty text.
  std::function<std::string(const Ids&, std::int64_t perThread)> store;
  // Null for the calls of the unit section, which are run through the store side only.
  // RunCall<false> and CheckSameStatements need it set.
  std::function<std::string(Bare&, const Ids&, std::int64_t perThread)> bare;
};

// Inserts ids prefix0 to prefix(n-1); generate_series includes its upper end, hence n - 1, and n =
// 0 inserts nothing. created_at rises by a microsecond per row, so the order in which the queue
// hands them out is the order of their numbers and not a matter of ties.
void InsertQueued(std::int64_t n, std::string_view prefix) {
  Sql(fmt::format(
      "INSERT INTO operations (id, repo_id, type, state, created_by, created_at, updated_at) "
      "SELECT '{}' || g, '{}', 'clone', 'queued', 'bench', now() + g * interval '1 microsecond', "
      "now() FROM generate_series(0, {}) AS g",
      prefix, kRepo, n - 1));
}

// The events lie a day back, a microsecond apart, and are due at once. With `published` set they
// become history that the pending queries have to pass over. The 'op-' operation ids are only
// labels; no operations are inserted for them.
void InsertPendingEvents(std::int64_t n, std::string_view prefix, bool published = false) {
  Sql(fmt::format(
      "INSERT INTO operation_events (id, operation_id, type, subject, payload, created_at, "
      "published_at) SELECT '{}' || g, 'op-' || g, 'operation.started', 'op-' || g, '{}', "
      "now() - interval '1 day' + g * interval '1 microsecond', {} "
      "FROM generate_series(0, {}) AS g",
      prefix, kPayload, published ? "now()" : "NULL", n - 1));
}

// Event ids carry the prefix, so the pair of event and subscription stays unique across the
// threads' batches. next_attempt_at is a day in the past and rises with the row number, which
// makes the rows due and gives them a fixed order.
void InsertDeliveries(std::int64_t n, std::string_view prefix, std::string_view status) {
  Sql(fmt::format(
      "INSERT INTO webhook_deliveries (id, event_id, subscription_id, status, attempt_count, "
      "next_attempt_at, last_status_code, last_error, created_at, updated_at) "
      "SELECT '{0}' || g, 'ev-{0}' || g, 'sub-1', '{1}', 0, "
      "now() - interval '1 day' + g * interval '1 microsecond', 0, '', now(), now() "
      "FROM generate_series(0, {2}) AS g",
      prefix, status, n - 1));
}

// Events claimed under token 1 until an hour from now (named prefix || 0..n-1).
void InsertClaimedEvents(std::int64_t n, std::string_view prefix) {
  // The token written here, 1, is the one that the mark and release calls present. An hour of
  // validity lies well beyond a timed run, so a refusal points to a mistake in the call and not to
  // a slow machine.
  Sql(fmt::format(
      "INSERT INTO operation_events (id, operation_id, type, subject, payload, created_at, "
      "claim_token, claim_expires_at) SELECT '{}' || g, 'op-' || g, 'operation.started', "
      "'op-' || g, '{}', now() - interval '1 day' + g * interval '1 microsecond', 1, "
      "now() + interval '1 hour' FROM generate_series(0, {}) AS g",
      prefix, kPayload, n - 1));
}

// Ten attempts match the limit of BenchClaim, the state an event has after its last try. dead_at
// rises by a microsecond per row, so the list of dead events has a definite order.
void InsertDeadEvents(std::int64_t n, std::string_view prefix) {
  Sql(fmt::format(
      "INSERT INTO operation_events (id, operation_id, type, subject, payload, created_at, "
      "attempt_count, last_error, dead_at) SELECT '{}' || g, 'op-' || g, 'operation.started', "
      "'op-' || g, '{}', now() - interval '1 day' + g * interval '1 microsecond', 10, 'gone', "
      "now() - interval '1 hour' + g * interval '1 microsecond' FROM generate_series(0, {}) AS g",
      prefix, kPayload, n - 1));
}

// Deliveries in "sending": under claim token 1 until an hour from now, or (unclaimed) as the
// contract's pick leaves them, unchanged for a day.
void InsertSendingDeliveries(std::int64_t n, std::string_view prefix, bool claimed) {
  // Two kinds of 'sending' rows from one statement: token 1 with an expiry in an hour for
  // RecordClaimedOutcome, or token 0 with a NULL expiry for RescueStalledDeliveries. updated_at
  // lies a day back, a microsecond apart, which puts the unclaimed ones before any recent cutoff
  // and in a fixed order.
  Sql(fmt::format(
      "INSERT INTO webhook_deliveries (id, event_id, subscription_id, status, attempt_count, "
      "next_attempt_at, last_status_code, last_error, created_at, updated_at, claim_token, "
      "claim_expires_at) SELECT '{0}' || g, 'ev-{0}' || g, 'sub-1', 'sending', 0, "
      "now() - interval '1 day', 0, '', now() - interval '1 day', "
      "now() - interval '1 day' + g * interval '1 microsecond', {1}, {2} "
      "FROM generate_series(0, {3}) AS g",
      prefix, claimed ? 1 : 0, claimed ? "now() + interval '1 hour'" : "NULL", n - 1));
}

// The bare side's counterpart to a lease or a retry delay: the end time is worked out by the
// client and sent as text.
std::string Later(std::chrono::nanoseconds d) {
  return Time::Now().UTC().Add(d).RFC3339Nano();
}

// The bare claims repeat these values as parameters: "100", "10" and five minutes. The setups
// insert 100 rows per call to match. Five minutes also outlast a drain of section 4, so that no
// event is claimed a second time because its claim ran out.
const ClaimRequest kBenchClaim{
    .LeaseFor = std::chrono::minutes(5), .Limit = 100, .MaxAttempts = 10};

// The time is taken afresh for each call, since it decides both which rows are due and when the
// new claim ends.
ClaimRequest BenchClaim() {
  ClaimRequest r = kBenchClaim;
  r.Now = Time::Now();
  return r;
}

// Callers take an empty text as success, so an error that carries no message still has to yield
// something.
std::string Err(const velk::Error& e) {
  return e.Message().empty() ? std::string("error") : e.Message();
}

// Builds the list that the statement check, the per-call section and the recording section share.
// Each store side checks its result as strictly as the bare side does (one row, a full batch), so
// a call that finds nothing to do fails instead of looking fast.
std::vector<Call> Calls() {
  std::vector<Call> calls;

  // An insert with fresh ids and keys per call. Emptying the table first keeps its size, and so
  // the cost of the index work, the same for every run.
  calls.push_back(Call{
      .name = "CreateOperation",
      .iters1 = 800,
      .iters8 = 200,
      .setup = [](std::int64_t, int, std::int64_t) { Sql("TRUNCATE operations"); },
      .store = [](const Ids& id, std::int64_t) -> std::string {
        core::Operation op;
        op.ID = id("co");
        op.RepoID = kRepo;
        op.Type = core::OperationType::Clone();
        op.IdempotencyKey = id("key");
        op.CreatedBy = "bench";
        auto r = g_store->Operations()->CreateOperation(Background(), op);
        if (!r) return Err(r.error());
        // Id and key are new in each call, so anything but a created operation means that the run
        // measured something else.
        return r->Created ? "" : "not created";
      },
      .bare = [](Bare& b, const Ids& id, std::int64_t) -> std::string {
        const std::string opID = id("co"), key = id("key");
        // Parameters follow the column list: id, repo, type, state, idempotency key, creator. All
        // are zero-terminated texts that live until the call returns.
        PGresult* r = b.Exec(kCreateOperationSQL,
                             {opID.c_str(), kRepo, "clone", "queued", key.c_str(), "bench"});
        const int n = CopyOut(r);
        PQclear(r);
        return n == 1 ? "" : "no row";
      },
  });

  calls.push_back(Call{
      .name = "PickQueuedOperation",
      .iters1 = 800,
      .iters8 = 200,
      .setup =
          [](std::int64_t, int threads, std::int64_t per) {
            Sql("TRUNCATE operations");
            // One row per call and 100 to spare: 8 threads with 200 calls get 1,700 rows. The
            // queue thus cannot run empty within the loop, where an empty pick counts as an error.
            InsertQueued(threads * per + 100, "q");
            // After a bulk load the planner would still work with the figures of the truncated
            // table. Fresh statistics and a vacuumed table give both sides the same starting
            // point.
            Sql("VACUUM ANALYZE operations");
          },
      .store = [](const Ids&, std::int64_t) -> std::string {
        auto r = g_store->Operations()->PickQueuedOperation(Background(), Time::Now());
        if (!r) return Err(r.error());
        // A pick from an empty queue is a success without a value, so it has to be told apart from
        // an error as well as from a picked row.
        return r->has_value() ? "" : "queue empty";
      },
      .bare = [](Bare& b, const Ids&, std::int64_t) -> std::string {
        const std::string now = Now();
        PGresult* r = b.Exec(kPickQueuedOperationSQL, {"queued", "running", now.c_str()});
        const int n = CopyOut(r);
        PQclear(r);
        return n == 1 ? "" : "queue empty";
      },
  });

  calls.push_back(Call{
      .name = "StartOperation",
      .iters1 = 500,
      .iters8 = 125,
      .setup =
          [](std::int64_t run, int threads, std::int64_t per) {
            Sql("TRUNCATE operations");
            // Each thread gets its own block of rows, named so that call i of thread t finds row
            // "st-run-t-i" still queued. No two calls touch the same operation.
            for (int t = 0; t < threads; ++t) InsertQueued(per, fmt::format("st-{}-{}-", run, t));
            Sql("VACUUM ANALYZE operations");
          },
      .store = [](const Ids& id, std::int64_t) -> std::string {
        auto r = g_store->Operations()->StartOperation(
            Background(), fmt::format("st-{}-{}-{}", id.run, id.tid, id.i), Time::Now());
        return r ? "" : Err(r.error());
      },
      .bare = [](Bare& b, const Ids& id, std::int64_t) -> std::string {
        const std::string opID = fmt::format("st-{}-{}-{}", id.run, id.tid, id.i);
        // The transition needs the current state for its WHERE clause, so a start is two
        // statements: read, then update from the state just read. The bare side makes both, as the
        // statement check requires of it.
        PGresult* r = b.Exec(kGetOperationSQL, {opID.c_str()});
        if (CopyOut(r) != 1) {
          PQclear(r);
          return "not found";
        }
        // Column 3 is the state in kGetOperationSQL. The value is copied because it points into
        // the result, which is cleared on the next line.
        const std::string from = PQgetvalue(r, 0, 3);
        PQclear(r);
        const std::string now = Now();
        r = b.Exec(kTransitionOperationSQL, {opID.c_str(), from.c_str(), "running", now.c_str()});
        const int n = CopyOut(r);
        PQclear(r);
        // No row means that the state changed between the read and the update. With a row of its
        // own for each call this should not happen here, so it counts as a failure.
        return n == 1 ? "" : "lost";
      },
  });

  calls.push_back(Call{
      .name = "GetOperation",
      .iters1 = 1000,
      .iters8 = 250,
      .setup =
          [](std::int64_t, int, std::int64_t) {
            Sql("TRUNCATE operations");
            // The calls only read, so a fixed 1,000 rows do for any number of iterations.
            InsertQueued(1000, "g");
            Sql("VACUUM ANALYZE operations");
          },
      .store = [](const Ids& id, std::int64_t) -> std::string {
        // Threads start 131 rows apart and walk on from there: thread 7 at call 249 reads (917 +
        // 249) % 1000 = row 166. The reads are spread over the table without a random generator in
        // the timed path, and the bare side uses the same formula.
        auto r = g_store->Operations()->GetOperation(
            Background(), fmt::format("g{}", (id.tid * 131 + id.i) % 1000));
        return r ? "" : Err(r.error());
      },
      .bare = [](Bare& b, const Ids& id, std::int64_t) -> std::string {
        const std::string opID = fmt::format("g{}", (id.tid * 131 + id.i) % 1000);
        PGresult* r = b.Exec(kGetOperationSQL, {opID.c_str()});
        const int n = CopyOut(r);
        PQclear(r);
        return n == 1 ? "" : "not found";
      },
  });

  calls.push_back(Call{
      .name = "AcquireAvailableLease+ReleaseLease",
      .iters1 = 250,
      .iters8 = 60,
      .setup =
          [](std::int64_t, int, std::int64_t) {
            Sql("TRUNCATE workspace_leases");
            // Eight repos with four free slots each, 32 leases. Thread t works on repo "lr-t"
            // alone, so what is timed is the acquire and release and not a contest for slots.
            Sql("INSERT INTO workspace_leases (id, repo_id, slot, path, state) "
                "SELECT 'l-' || t || '-' || s, 'lr-' || t, 's' || s, '/w/' || t || '/' || s, "
                "'available' FROM generate_series(0, 7) AS t, generate_series(0, 3) AS s");
            Sql("VACUUM ANALYZE workspace_leases");
          },
      .store = [](const Ids& id, std::int64_t) -> std::string {
        auto* leases = g_store->WorkspaceLeases();
        auto got = leases->AcquireAvailableLease(Background(), fmt::format("lr-{}", id.tid),
                                                 Time::Now(), std::chrono::minutes(5));
        if (!got) return Err(got.error());
        // No free slot is a success without a value; it would mean that an earlier release of this
        // thread did not go through.
        if (!got->has_value()) return "no slot";
        // Giving the slot back within the same call keeps the table in its first state, so the
        // number of rows need not follow the number of iterations.
        auto rel = leases->ReleaseLease(
            Background(), (*got)->ID,
            LeaseRelease{.OperationState = core::OperationState::Succeeded(), .Dirty = false});
        return rel ? "" : Err(rel.error());
      },
      .bare = [](Bare& b, const Ids& id, std::int64_t) -> std::string {
        const std::string repo = fmt::format("lr-{}", id.tid);
        const std::string expires = Time::Now().UTC().Add(std::chrono::minutes(5)).RFC3339Nano();
        // The acquire runs in a transaction of its own, and the release after it stands alone.
        // This costs round trips beyond the two statements, and the bare side has to pay them to
        // be a fair match.
        b.Simple("BEGIN");
        PGresult* r =
            b.Exec(kAcquireLeaseSQL, {repo.c_str(), "available", "leased", expires.c_str()});
        if (CopyOut(r) != 1) {
          PQclear(r);
          // Ends the transaction before leaving, as the connection is used again by later calls.
          b.Simple("ROLLBACK");
          return "no slot";
        }
        // The lease id is needed for the release, so it is copied out before the result goes.
        const std::string leaseID = PQgetvalue(r, 0, 0);
        PQclear(r);
        b.Simple("COMMIT");
        r = b.Exec(kReleaseLeaseSQL, {leaseID.c_str(), "available", "leased"});
        const int n = CopyOut(r);
        PQclear(r);
        return n == 1 ? "" : "not released";
      },
  });

  calls.push_back(Call{
      .name = "AppendEvent",
      .iters1 = 800,
      .iters8 = 200,
      .setup = [](std::int64_t, int, std::int64_t) { Sql("TRUNCATE operation_events"); },
      .store = [](const Ids& id, std::int64_t) -> std::string {
        // The operation "op-1" is not inserted anywhere in the bench. kAppendEventSQL accepts
        // that, as its two counts are both 0, and the call still pays for both lookups.
        OperationEvent ev;
        ev.OperationID = "op-1";
        ev.Event.ID = id("ev");
        ev.Event.Type = "operation.started";
        ev.Event.Subject = "op-1";
        ev.Event.Payload = kPayload;
        ev.Event.CreatedAt = Time::Now();
        auto err = g_store->OperationEvents()->AppendEvent(Background(), ev);
        return err ? Err(err) : "";
      },
      .bare = [](Bare& b, const Ids& id, std::int64_t) -> std::string {
        const std::string evID = id("ev"), now = Now();
        PGresult* r = b.Exec(kAppendEventSQL, {evID.c_str(), "op-1", "operation.started", "op-1",
                                               kPayload, now.c_str()});
        // This insert has no RETURNING, so success is read from the affected-row count. A count of
        // 0 would mean that the statement's check on the operation held the insert back.
        const int n = Affected(r);
        PQclear(r);
        return n == 1 ? "" : "not inserted";
      },
  });

  calls.push_back(Call{
      .name = "ListPendingEvents(100)",
      .iters1 = 200,
      .iters8 = 50,
      .setup =
          [](std::int64_t, int, std::int64_t) {
            Sql("TRUNCATE operation_events");
            // Ten times the rows asked for, so the limit has something to cut off. Listing changes
            // nothing, so the same rows serve every iteration.
            InsertPendingEvents(1000, "pe");
            Sql("VACUUM ANALYZE operation_events");
          },
      .store = [](const Ids&, std::int64_t) -> std::string {
        auto r = g_store->OperationEvents()->ListPendingEvents(Background(), 100);
        if (!r) return Err(r.error());
        return r->size() == 100 ? "" : "short list";
      },
      .bare = [](Bare& b, const Ids&, std::int64_t) -> std::string {
        PGresult* r = b.Exec(kListPendingEventsSQL, {"100"});
        const int n = CopyOut(r);
        PQclear(r);
        return n == 100 ? "" : "short list";
      },
  });

  calls.push_back(Call{
      .name = "MarkPublished",
      .iters1 = 800,
      .iters8 = 200,
      .setup =
          [](std::int64_t run, int threads, std::int64_t per) {
            Sql("TRUNCATE operation_events");
            for (int t = 0; t < threads; ++t) {
              // One block of events per thread, with names that the calls can work out from their
              // run, thread and number.
              InsertPendingEvents(per, fmt::format("mp-{}-{}-", run, t));
            }
            Sql("VACUUM ANALYZE operation_events");
          },
      .store = [](const Ids& id, std::int64_t) -> std::string {
        auto r = g_store->OperationEvents()->MarkPublished(
            Background(), fmt::format("mp-{}-{}-{}", id.run, id.tid, id.i), Time::Now());
        return r ? "" : Err(r.error());
      },
      .bare = [](Bare& b, const Ids& id, std::int64_t) -> std::string {
        const std::string evID = fmt::format("mp-{}-{}-{}", id.run, id.tid, id.i), now = Now();
        PGresult* r = b.Exec(kMarkPublishedSQL, {evID.c_str(), now.c_str()});
        const int n = CopyOut(r);
        PQclear(r);
        return n == 1 ? "" : "not found";
      },
  });

  calls.push_back(Call{
      .name = "RecordOnce",
      .iters1 = 800,
      .iters8 = 200,
      .setup = [](std::int64_t, int, std::int64_t) { Sql("TRUNCATE provider_deliveries"); },
      .store = [](const Ids& id, std::int64_t) -> std::string {
        // Id, delivery id and dedupe key are all derived from the call's number, so each call
        // takes the insert path and not the conflict path.
        core::ProviderDelivery d;
        d.ID = id("pd");
        d.Provider = "hub";
        d.DeliveryID = id("dl");
        d.DedupeKey = id("dk");
        d.EventID = id("ev");
        d.RepoID = kRepo;
        d.Branch = "main";
        d.Revision = "0123456789abcdef0123456789abcdef01234567";
        d.CreatedAt = Time::Now();
        auto r = g_store->ProviderDeliveries()->RecordOnce(Background(), d);
        if (!r) return Err(r.error());
        // `First` separates a new delivery from a repeat. A repeat is no error for the store, but
        // here it would mean that the cheaper path was timed.
        return r->First ? "" : "not first";
      },
      .bare = [](Bare& b, const Ids& id, std::int64_t) -> std::string {
        const std::string pd = id("pd"), dl = id("dl"), dk = id("dk"), ev = id("ev"), now = Now();
        PGresult* r = b.Exec(kRecordDeliverySQL,
                             {pd.c_str(), "hub", dl.c_str(), dk.c_str(), ev.c_str(), kRepo, "main",
                              "0123456789abcdef0123456789abcdef01234567", now.c_str()});
        const int n = Affected(r);
        PQclear(r);
        return n == 1 ? "" : "not first";
      },
  });

  calls.push_back(Call{
      .name = "EnqueueDelivery",
      .iters1 = 800,
      .iters8 = 200,
      .setup = [](std::int64_t, int, std::int64_t) { Sql("TRUNCATE webhook_deliveries"); },
      .store = [](const Ids& id, std::int64_t) -> std::string {
        // Only the ids are filled in on this side; the bare side has to spell out all ten columns.
        core::WebhookDelivery d;
        d.ID = id("wd");
        d.EventID = id("ev");
        d.SubscriptionID = "sub-1";
        auto r = g_store->WebhookDeliveries()->EnqueueDelivery(Background(), d);
        if (!r) return Err(r.error());
        return r->Created ? "" : "not created";
      },
      .bare = [](Bare& b, const Ids& id, std::int64_t) -> std::string {
        // One timestamp serves as next attempt, creation and change time of the bare row.
        const std::string wd = id("wd"), ev = id("ev"), now = Now();
        PGresult* r = b.Exec(kEnqueueDeliverySQL, {wd.c_str(), ev.c_str(), "sub-1", "pending", "0",
                                                   now.c_str(), "0", "", now.c_str(), now.c_str()});
        const int n = Affected(r);
        PQclear(r);
        return n == 1 ? "" : "not created";
      },
  });

  calls.push_back(Call{
      .name = "PickPendingDeliveries(100)",
      .iters1 = 60,
      .iters8 = 15,
      .setup =
          [](std::int64_t, int threads, std::int64_t per) {
            Sql("TRUNCATE webhook_deliveries");
            // Each call takes 100 rows for good, so 8 threads with 15 calls need 12,000, and
            // another 100 are spare. With fewer, the last calls would come back short and fail the
            // run.
            InsertDeliveries(threads * per * 100 + 100, "pp", "pending");
            Sql("VACUUM ANALYZE webhook_deliveries");
          },
      .store = [](const Ids&, std::int64_t) -> std::string {
        auto r = g_store->WebhookDeliveries()->PickPendingDeliveries(Background(), 100,
                                                                     Time::Now().UTC());
        if (!r) return Err(r.error());
        // A short batch is refused because its cost per call would not compare with that of a full
        // one.
        return r->size() == 100 ? "" : "short batch";
      },
      .bare = [](Bare& b, const Ids&, std::int64_t) -> std::string {
        const std::string now = Now();
        // The same time goes in twice, first as the limit for due rows and then as the new
        // updated_at.
        PGresult* r = b.Exec(kPickPendingDeliveriesSQL, {now.c_str(), "100", now.c_str()});
        const int n = CopyOut(r);
        PQclear(r);
        return n == 100 ? "" : "short batch";
      },
  });

  calls.push_back(Call{
      .name = "SaveProviderConfig",
      .iters1 = 800,
      .iters8 = 200,
      .setup = [](std::int64_t, int, std::int64_t) { Sql("TRUNCATE provider_configs"); },
      .store = [](const Ids& id, std::int64_t) -> std::string {
        velk::provider::Config cfg;
        // One config per thread: the first call of a run inserts it and the rest update it.
        // Threads thus do not wait for each other's row locks.
        cfg.ID = velk::provider::ProviderID{fmt::format("hub-{}", id.tid)};
        cfg.Endpoint = "https://git.example.test/api";
        cfg.CredentialRef = "secret/hub";
        cfg.Capabilities = velk::provider::CapabilityWebhook | velk::provider::CapabilityChecks;
        auto r = g_store->ProviderConfigs()->SaveProviderConfig(Background(), cfg);
        return r ? "" : Err(r.error());
      },
      .bare = [](Bare& b, const Ids& id, std::int64_t) -> std::string {
        const std::string pid = fmt::format("hub-{}", id.tid);
        PGresult* r = b.Exec(kSaveProviderConfigSQL,
                             {pid.c_str(), "https://git.example.test/api", "secret/hub", "6"});
        const int n = CopyOut(r);
        PQclear(r);
        return n == 1 ? "" : "not saved";
      },
  });
  // ---- outbound (outbound migration) ----

  calls.push_back(Call{
      .name = "ClaimEvents(100)",
      .iters1 = 60,
      .iters8 = 15,
      .setup =
          [](std::int64_t, int threads, std::int64_t per) {
            Sql("TRUNCATE operation_events");
            // Sized like the deliveries' pick, since a claimed event is not due again within the
            // run: 100 rows per call plus 100.
            InsertPendingEvents(threads * per * 100 + 100, "ce");
            Sql("VACUUM ANALYZE operation_events");
          },
      .store = [](const Ids&, std::int64_t) -> std::string {
        auto r = g_store->EventRelay()->ClaimEvents(Background(), BenchClaim());
        if (!r) return Err(r.error());
        return r->size() == 100 ? "" : "short batch";
      },
      .bare = [](Bare& b, const Ids&, std::int64_t) -> std::string {
        const std::string now = Now(), until = Later(std::chrono::minutes(5));
        // Parameters are now, the end of the claim, the batch size, the attempt limit and the text
        // for a lost claim. The temporary string around kEventClaimLost lives until the full
        // expression ends, that is, until Exec has returned.
        PGresult* r = b.Exec(kClaimEventsSQL, {now.c_str(), until.c_str(), "100", "10",
                                               std::string(kEventClaimLost).c_str()});
        const int n = CopyOut(r);
        PQclear(r);
        return n == 100 ? "" : "short batch";
      },
  });

  calls.push_back(Call{
      .name = "MarkEventPublished",
      .iters1 = 800,
      .iters8 = 200,
      .setup =
          [](std::int64_t run, int threads, std::int64_t per) {
            Sql("TRUNCATE operation_events");
            for (int t = 0; t < threads; ++t) {
              // The events start out claimed, so that the mark alone is timed and not a claim
              // before it.
              InsertClaimedEvents(per, fmt::format("me-{}-{}-", run, t));
            }
            Sql("VACUUM ANALYZE operation_events");
          },
      .store = [](const Ids& id, std::int64_t) -> std::string {
        // Claim token 1 is what InsertClaimedEvents wrote. Any other number would be refused as a
        // stale claim.
        auto r = g_store->EventRelay()->MarkEventPublished(
            Background(), {fmt::format("me-{}-{}-{}", id.run, id.tid, id.i), 1}, Time::Now());
        return r ? "" : Err(r.error());
      },
      .bare = [](Bare& b, const Ids& id, std::int64_t) -> std::string {
        const std::string evID = fmt::format("me-{}-{}-{}", id.run, id.tid, id.i), now = Now();
        PGresult* r = b.Exec(kMarkEventPublishedSQL, {evID.c_str(), "1", now.c_str()});
        const int n = CopyOut(r);
        PQclear(r);
        return n == 1 ? "" : "refused";
      },
  });

  calls.push_back(Call{
      .name = "MarkEventsPublished(100)",
      .iters1 = 60,
      .iters8 = 15,
      .setup =
          [](std::int64_t run, int threads, std::int64_t per) {
            Sql("TRUNCATE operation_events");
            for (int t = 0; t < threads; ++t) {
              // A hundred events per call and thread. Call i marks rows i*100 to i*100+99, so call
              // 3 takes 300 to 399 and no row is marked twice.
              InsertClaimedEvents(per * 100, fmt::format("mb-{}-{}-", run, t));
            }
            Sql("VACUUM ANALYZE operation_events");
          },
      .store = [](const Ids& id, std::int64_t) -> std::string {
        std::vector<EventClaim> claims;
        // Building the hundred claims is part of the timed call; the bare side builds its two
        // arrays within its own call in the same way.
        claims.reserve(100);
        for (int k = 0; k < 100; ++k) {
          claims.push_back({fmt::format("mb-{}-{}-{}", id.run, id.tid, id.i * 100 + k), 1});
        }
        auto r = g_store->EventRelay()->MarkEventsPublished(Background(), claims, Time::Now());
        if (!r) return Err(r.error());
        // Both halves are checked: nothing refused and all hundred published, so a claim that went
        // missing from both lists would be noticed.
        return r->Refused.empty() && r->Published.size() == 100 ? "" : "refused";
      },
      .bare = [](Bare& b, const Ids& id, std::int64_t) -> std::string {
        // Writes two PostgreSQL array literals, such as {"mb-7-0-0","mb-7-0-1"} and {1,1}. The
        // statement pairs them by position, so they must have the same length and order. The ids
        // are quoted, as the array syntax requires for texts that could hold special characters.
        std::string ids = "{", tokens = "{";
        for (int k = 0; k < 100; ++k) {
          if (k > 0) {
            ids += ',';
            tokens += ',';
          }
          ids += fmt::format("\"mb-{}-{}-{}\"", id.run, id.tid, id.i * 100 + k);
          tokens += '1';
        }
        ids += '}';
        tokens += '}';
        const std::string now = Now();
        PGresult* r = b.Exec(kMarkEventsPublishedSQL, {ids.c_str(), tokens.c_str(), now.c_str()});
        const int n = CopyOut(r);
        PQclear(r);
        // Here success is zero rows, because the statement returns only the claims it refused.
        return n == 0 ? "" : "refused";
      },
  });

  calls.push_back(Call{
      .name = "ReleaseEventClaim",
      .iters1 = 800,
      .iters8 = 200,
      .setup =
          [](std::int64_t run, int threads, std::int64_t per) {
            Sql("TRUNCATE operation_events");
            for (int t = 0; t < threads; ++t) {
              // Claimed rows again, one per call, since a release ends the claim and the row
              // cannot be released a second time.
              InsertClaimedEvents(per, fmt::format("re-{}-{}-", run, t));
            }
            Sql("VACUUM ANALYZE operation_events");
          },
      .store = [](const Ids& id, std::int64_t) -> std::string {
        // Reports a failed attempt: the error is stored, the next try is a minute away and the
        // claim is given up. The limit of 10 attempts is passed with each release, as the
        // statement decides on the spot whether the event is dead.
        auto r = g_store->EventRelay()->ReleaseEventClaim(
            Background(), {fmt::format("re-{}-{}-{}", id.run, id.tid, id.i), 1},
            {.LastError = "broker down",
             .NextAttemptAt = Time::Now().Add(std::chrono::minutes(1)),
             .MaxAttempts = 10},
            Time::Now());
        return r ? "" : Err(r.error());
      },
      .bare = [](Bare& b, const Ids& id, std::int64_t) -> std::string {
        const std::string evID = fmt::format("re-{}-{}-{}", id.run, id.tid, id.i);
        const std::string next = Later(std::chrono::minutes(1)), now = Now();
        // $4 is the time of the next attempt and $6 the time to write into dead_at should this
        // attempt be the last; the two are easy to swap, as both are timestamps.
        PGresult* r = b.Exec(kReleaseEventClaimSQL,
                             {evID.c_str(), "1", "broker down", next.c_str(), "10", now.c_str()});
        const int n = CopyOut(r);
        PQclear(r);
        return n == 1 ? "" : "refused";
      },
  });

  calls.push_back(Call{
      .name = "ListDeadEvents(100)",
      .iters1 = 200,
      .iters8 = 50,
      .setup =
          [](std::int64_t, int, std::int64_t) {
            Sql("TRUNCATE operation_events");
            // A fixed thousand dead events, since listing them changes nothing.
            InsertDeadEvents(1000, "de");
            Sql("VACUUM ANALYZE operation_events");
          },
      .store = [](const Ids&, std::int64_t) -> std::string {
        auto r = g_store->EventRelay()->ListDeadEvents(Background(), 100);
        if (!r) return Err(r.error());
        return r->size() == 100 ? "" : "short list";
      },
      .bare = [](Bare& b, const Ids&, std::int64_t) -> std::string {
        PGresult* r = b.Exec(kListDeadEventsSQL, {"100"});
        const int n = CopyOut(r);
        PQclear(r);
        return n == 100 ? "" : "short list";
      },
  });

  calls.push_back(Call{
      .name = "RequeueDeadEvent",
      .iters1 = 800,
      .iters8 = 200,
      .setup =
          [](std::int64_t run, int threads, std::int64_t per) {
            Sql("TRUNCATE operation_events");
            for (int t = 0; t < threads; ++t) {
              // Each requeue takes a dead event out of that state, so every call needs one of its
              // own.
              InsertDeadEvents(per, fmt::format("rq-{}-{}-", run, t));
            }
            Sql("VACUUM ANALYZE operation_events");
          },
      .store = [](const Ids& id, std::int64_t) -> std::string {
        auto r = g_store->EventRelay()->RequeueDeadEvent(
            Background(), fmt::format("rq-{}-{}-{}", id.run, id.tid, id.i), Time::Now());
        return r ? "" : Err(r.error());
      },
      .bare = [](Bare& b, const Ids& id, std::int64_t) -> std::string {
        const std::string evID = fmt::format("rq-{}-{}-{}", id.run, id.tid, id.i), now = Now();
        PGresult* r = b.Exec(kRequeueDeadEventSQL, {evID.c_str(), now.c_str()});
        const int n = CopyOut(r);
        PQclear(r);
        return n == 1 ? "" : "not requeued";
      },
  });

  calls.push_back(Call{
      .name = "ClaimDeliveries(100)",
      .iters1 = 60,
      .iters8 = 15,
      .setup =
          [](std::int64_t, int threads, std::int64_t per) {
            Sql("TRUNCATE webhook_deliveries");
            // Claimed rows stay in 'sending' for five minutes and are not offered again, so the
            // run needs 100 rows per call; at 1 thread that is 6,000 and the spare hundred.
            InsertDeliveries(threads * per * 100 + 100, "cd", "pending");
            Sql("VACUUM ANALYZE webhook_deliveries");
          },
      .store = [](const Ids&, std::int64_t) -> std::string {
        auto r = g_store->WebhookQueue()->ClaimDeliveries(Background(), BenchClaim());
        if (!r) return Err(r.error());
        return r->size() == 100 ? "" : "short batch";
      },
      .bare = [](Bare& b, const Ids&, std::int64_t) -> std::string {
        const std::string now = Now(), until = Later(std::chrono::minutes(5));
        // The statuses "dead" and "sending" go in as $6 and $7. The last one also filters the
        // result, so swapping the two would return the rows that had just died.
        PGresult* r = b.Exec(kClaimDeliveriesSQL,
                             {now.c_str(), until.c_str(), "100", "10",
                              std::string(kDeliveryClaimLost).c_str(), "dead", "sending"});
        const int n = CopyOut(r);
        PQclear(r);
        return n == 100 ? "" : "short batch";
      },
  });

  calls.push_back(Call{
      .name = "RecordClaimedOutcome",
      .iters1 = 800,
      .iters8 = 200,
      .setup =
          [](std::int64_t run, int threads, std::int64_t per) {
            Sql("TRUNCATE webhook_deliveries");
            for (int t = 0; t < threads; ++t) {
              // `true` asks for rows under a valid claim with token 1, which the fence of
              // kRecordClaimedOutcomeSQL demands.
              InsertSendingDeliveries(per, fmt::format("ro-{}-{}-", run, t), true);
            }
            Sql("VACUUM ANALYZE webhook_deliveries");
          },
      .store = [](const Ids& id, std::int64_t) -> std::string {
        // A success needs no next attempt, so only the status and the response code are given.
        auto r = g_store->WebhookQueue()->RecordClaimedOutcome(
            Background(), {fmt::format("ro-{}-{}-{}", id.run, id.tid, id.i), 1},
            {.Status = core::WebhookDeliveryStatus::Succeeded(), .StatusCode = 200}, Time::Now());
        return r ? "" : Err(r.error());
      },
      .bare = [](Bare& b, const Ids& id, std::int64_t) -> std::string {
        const std::string dID = fmt::format("ro-{}-{}-{}", id.run, id.tid, id.i), now = Now();
        // The null pointer is SQL NULL for $4, and the statement's coalesce then leaves
        // next_attempt_at unchanged. An empty text in its place would fail as a timestamp.
        PGresult* r = b.Exec(kRecordClaimedOutcomeSQL, {dID.c_str(), "1", "succeeded", nullptr,
                                                        "200", "", now.c_str(), "sending"});
        const int n = CopyOut(r);
        PQclear(r);
        return n == 1 ? "" : "refused";
      },
  });

  calls.push_back(Call{
      .name = "ListDeadDeliveries(100)",
      .iters1 = 200,
      .iters8 = 50,
      .setup =
          [](std::int64_t, int, std::int64_t) {
            Sql("TRUNCATE webhook_deliveries");
            // The same seeding as for pending rows, only with the status "dead", which is what the
            // list filters on.
            InsertDeliveries(1000, "dd", "dead");
            Sql("VACUUM ANALYZE webhook_deliveries");
          },
      .store = [](const Ids&, std::int64_t) -> std::string {
        auto r = g_store->WebhookQueue()->ListDeadDeliveries(Background(), 100);
        if (!r) return Err(r.error());
        return r->size() == 100 ? "" : "short list";
      },
      .bare = [](Bare& b, const Ids&, std::int64_t) -> std::string {
        PGresult* r = b.Exec(kListDeadDeliveriesSQL, {"dead", "100"});
        const int n = CopyOut(r);
        PQclear(r);
        return n == 100 ? "" : "short list";
      },
  });

  calls.push_back(Call{
      .name = "RequeueDeadDelivery",
      .iters1 = 800,
      .iters8 = 200,
      .setup =
          [](std::int64_t run, int threads, std::int64_t per) {
            Sql("TRUNCATE webhook_deliveries");
            for (int t = 0; t < threads; ++t) {
              // One dead delivery per call, named by run, thread and number; a requeued one is
              // pending and would be refused the second time.
              InsertDeliveries(per, fmt::format("rd-{}-{}-", run, t), "dead");
            }
            Sql("VACUUM ANALYZE webhook_deliveries");
          },
      .store = [](const Ids& id, std::int64_t) -> std::string {
        auto r = g_store->WebhookQueue()->RequeueDeadDelivery(
            Background(), fmt::format("rd-{}-{}-{}", id.run, id.tid, id.i), Time::Now());
        return r ? "" : Err(r.error());
      },
      .bare = [](Bare& b, const Ids& id, std::int64_t) -> std::string {
        const std::string dID = fmt::format("rd-{}-{}-{}", id.run, id.tid, id.i), now = Now();
        PGresult* r = b.Exec(kRequeueDeadDeliverySQL, {dID.c_str(), now.c_str(), "dead"});
        const int n = CopyOut(r);
        PQclear(r);
        return n == 1 ? "" : "not requeued";
      },
  });

  calls.push_back(Call{
      .name = "RescueStalledDeliveries(100)",
      .iters1 = 60,
      .iters8 = 15,
      .setup =
          [](std::int64_t, int threads, std::int64_t per) {
            Sql("TRUNCATE webhook_deliveries");
            // `false` leaves the rows without a claim, as the older pick does. A rescued row
            // becomes 'retryable' and is not found again, hence 100 rows per call and 100 spare.
            InsertSendingDeliveries(threads * per * 100 + 100, "rs", false);
            Sql("VACUUM ANALYZE webhook_deliveries");
          },
      .store = [](const Ids&, std::int64_t) -> std::string {
        const Time now = Time::Now();
        // The cutoff is the present, and the rows last changed about a day ago, so all of them
        // count as stalled. With no attempts yet and a limit of 10 they become 'retryable' and
        // none dies.
        auto r = g_store->WebhookQueue()->RescueStalledDeliveries(Background(), now, now, 100, 10);
        if (!r) return Err(r.error());
        return r->size() == 100 ? "" : "short batch";
      },
      .bare = [](Bare& b, const Ids&, std::int64_t) -> std::string {
        const std::string now = Now();
        // The first two parameters are the cutoff and the current time, equal here but with
        // different roles: one selects the rows, the other is written into them.
        PGresult* r = b.Exec(kRescueStalledDeliveriesSQL,
                             {now.c_str(), now.c_str(), "100", "10",
                              std::string(kDeliveryStalled).c_str(), "sending", "dead"});
        const int n = CopyOut(r);
        PQclear(r);
        return n == 100 ? "" : "short batch";
      },
  });
  return calls;
}

// ---- timed runs through Google Benchmark ----

struct RunKey {
  // Together with the thread count this names one cell of a comparison; the repetitions of that
  // cell share a key and are told apart only by the benchmark's name.
  std::string section, call, side;
  int threads;
  // Gives the ordering that std::map needs, by the fields in the order they are declared.
  auto operator<=>(const RunKey&) const = default;
};

std::map<RunKey, std::vector<double>> g_times;  // ns per call of every repetition
std::mutex g_times_mu;
// Filled by Register and read by Collector. It spares the collector from taking the names apart
// again, which slashes or brackets in a call's name would make unreliable.
std::map<std::string, RunKey> g_names;  // benchmark name -> key
// Set by Collector when a run reports an error and not reset afterwards. The sections look at it
// after their runs and stop the program, so no median is taken over a partly failed set.
bool g_failed = false;

// Prints runs as the console reporter does and also files their times under the key that Register
// noted. main makes one and hands it to each section that registers benchmarks, and the sections
// read g_times once the runs are over.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // A failed run has no meaningful time, so it is left out of g_times; the base class still
      // prints its message.
      if (run.error_occurred) {
        g_failed = true;
        continue;
      }
      // function_name is the name as registered, without the suffixes for iterations, real time
      // and threads that the library adds for display, so it matches the key in g_names.
      auto it = g_names.find(run.run_name.function_name);
      if (it == g_names.end()) continue;
      std::lock_guard lock(g_times_mu);
      // The adjusted time is per iteration and in the run's own unit. Register sets that to
      // microseconds, so the medians go into the "us/call" columns without conversion.
      g_times[it->second].push_back(run.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void Register(const RunKey& key, int rep, std::int64_t iters,
              std::function<void(benchmark::State&)> fn) {
  // A GetOperation run reads "percall/GetOperation/store/t8/rep0". The repetition is part of the
  // name, so each is a benchmark of its own, and the order of registration decides how the sides
  // interleave. The library's own repetitions would run one side several times in a row. The names
  // are also what --benchmark_filter matches.
  const std::string name =
      fmt::format("{}/{}/{}/t{}/rep{}", key.section, key.call, key.side, key.threads, rep);
  g_names[name] = key;
  // The iteration count is fixed because the setups insert rows for exactly that many calls; a
  // count the library finds by itself would run past them. Wall time is used, as most of a call is
  // spent waiting for the server and hardly appears as CPU time.
  benchmark::RegisterBenchmark(name.c_str(), [fn](benchmark::State& s) { fn(s); })
      ->Threads(key.threads)
      ->Iterations(iters)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
}

// Runs one side of one call: thread 0 prepares the tables, the loop starts together.
template <bool kStore>
void RunCall(benchmark::State& state, const Call& call) {
  const int tid = state.thread_index();
  // With a fixed count this is the number of calls each thread will make, which setup multiplies
  // by the threads to size its tables.
  const std::int64_t per = state.max_iterations;
  // Static so that thread 0 can pass the run's number to the others. Each instantiation of the
  // template has its own, and the benchmarks run one after another, so two runs do not share it at
  // the same time.
  static std::atomic<std::int64_t> run_of_this_invocation;
  if (tid == 0) {
    const std::int64_t run = ++g_run;
    // Comes before the timed loop. The other threads may already be at the loop, but its start
    // waits for all of them, so none makes a call on tables that are still being filled.
    call.setup(run, state.threads(), per);
    run_of_this_invocation = run;
  }
  std::int64_t i = 0;
  std::int64_t run = 0;
  for (auto _ : state) {
    // Read inside the loop on purpose: before it, a thread other than 0 could still see the number
    // of the previous run. Once the first iteration begins, thread 0 has stored the new one.
    if (i == 0) run = run_of_this_invocation.load();
    std::string err;
    // Bare calls throw when a statement fails. An exception that left a benchmark thread would end
    // the whole program without a message about the call.
    try {
      const Ids ids{run, tid, i};
      err = kStore ? call.store(ids, per)
                   : call.bare(g_bare[static_cast<std::size_t>(tid)], ids, per);
    } catch (const std::exception& e) {
      err = e.what();
    }
    if (!err.empty()) {
      // The library expects the loop to be left after an error is reported, hence the break. The
      // collector then sees the run as failed.
      state.SkipWithError(fmt::format("{}: {}", call.name, err).c_str());
      break;
    }
    ++i;
  }
}

// Works on a copy, so the samples keep their order. {3, 1, 2} gives 2, {4, 1, 3, 2} gives 2.5, and
// no samples give 0, which callers have to rule out before they divide.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---- statement check ----

std::vector<std::string> StatementsSinceReset() {
  // Leaves out statements that mention pg_stat_statements, that is, the reset and this query, and
  // those of other databases. The ordering makes two lists comparable element by element, whatever
  // order the statements ran in.
  PGresult* r = PQexec(g_admin.pg,
                       "SELECT query FROM pg_stat_statements WHERE query NOT LIKE "
                       "'%pg_stat_statements%' AND dbid = (SELECT oid FROM pg_database WHERE "
                       "datname = current_database()) ORDER BY query");
  if (PQresultStatus(r) != PGRES_TUPLES_OK) Die(PQresultErrorMessage(r));
  std::vector<std::string> out;
  // Only texts are collected, not how often each ran, so the check shows that both sides send the
  // same statements but not that they send them equally often.
  for (int i = 0; i < PQntuples(r); ++i) out.emplace_back(PQgetvalue(r, i, 0));
  PQclear(r);
  return out;
}

// Each call's statements, as the server saw them, must be the same texts on both sides.
void CheckSameStatements(const std::vector<Call>& calls) {
  // The views exist only with the extension in this database; the library itself has to be loaded
  // by the server already.
  Sql("CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
  for (const Call& c : calls) {
    std::array<std::vector<std::string>, 2> seen;
    for (int side = 0; side < 2; ++side) {
      // A number for each side, so that the second side's ids do not meet rows of the first.
      const std::int64_t run = ++g_run;
      // Comes before the reset, which keeps the setup's own statements out of the list. It
      // prepares for two calls per thread although only one is made.
      c.setup(run, 1, 2);
      // Clears the statistics of the whole server, not only those of this database.
      Sql("SELECT pg_stat_statements_reset()");
      std::string err;
      try {
        err = side == 0 ? c.store(Ids{run, 0, 0}, 2) : c.bare(g_bare[0], Ids{run, 0, 0}, 2);
      } catch (const std::exception& e) {
        err = e.what();
      }
      if (!err.empty()) Die(fmt::format("{}: {}", c.name, err));
      seen[static_cast<std::size_t>(side)] = StatementsSinceReset();
    }
    // Two empty lists would be equal as well, so an empty one is treated as a failure: it means
    // that the server recorded nothing.
    if (seen[0] != seen[1] || seen[0].empty()) {
      std::fprintf(stderr, "%s: the store and the bare client sent different statements\n",
                   c.name.c_str());
      for (int side = 0; side < 2; ++side) {
        for (const auto& q : seen[static_cast<std::size_t>(side)]) {
          std::fprintf(stderr, "  %s: %s\n", side == 0 ? "store" : "bare", q.c_str());
        }
      }
      std::exit(1);
    }
    std::printf("same statements: %-36s %zu statement(s)\n", c.name.c_str(), seen[0].size());
  }
}

// ---- the result table ----

struct Line {
  std::string section, call;
  int threads;
  // What the three numbers stand for differs by section and is told by the matching entry in
  // kSections; some rows put a difference or a plain 0 into the ratio.
  double value, reference, ratio;
  std::string goal;
  // Worked out where the row is made, since some goals judge the ratio and others the value
  // itself. Rows whose goal is "-" set it to true, and the table then prints neither "met" nor
  // "MISSED".
  bool met;
};
// Filled by the sections as they finish; main prints it grouped by section and writes it to JSON
// in the order of arrival.
std::vector<Line> g_lines;

// The column headings for the rows of one section. `name` must equal Line::section to the letter,
// otherwise the rows are missing from the printed table, though the JSON still has them.
struct Section {
  const char* name;
  const char* value;      // what `value` holds
  const char* reference;  // what `reference` holds
  const char* ratio;
};
// The order here is the order of the printed tables, independent of the order in which the
// sections ran.
constexpr Section kSections[] = {
    {"per call", "store us/call", "bare us/call", "store/bare"},
    {"queue drain", "store ops/s", "pgbench ops/s", "store/pgbench"},
    {"batch claim", "batch ops/s", "single ops/s", "batch/single"},
    {"batch drain", "batch ops/s", "single ops/s", "batch/single"},
    {"growth", "1M rows us/call", "1k rows us/call", "1M/1k"},
    {"memory", "RSS KiB @1M", "RSS KiB @10k", "1M/10k"},
    {"outbound claim", "claimed/s", "goal/s", "claimed/goal"},
    {"relay drain", "claimed ev/s", "contract ev/s", "claimed/contract"},
    {"relay repeats", "claimed repeats", "contract repeats", "-"},
    {"unit of work", "unit us/call", "separate us/call", "unit/separate"},
    {"sync standby", "sync ops/s", "async ops/s", "sync/async"},
    {"recording", "on us/call", "off us/call", "on/off"},
    {"queue health", "1M rows us/call", "1k rows us/call", "1M/1k"},
    {"retention drain", "pruning ops/s", "quiet ops/s", "pruning/quiet"},
    {"retention locks", "longest wait ms", "limit ms", "wait/limit"},
    {"retention size", "bytes last round", "bytes mid-run", "last/mid-run"},
};

// ---- queue drain ----

constexpr std::int64_t kDrainOps = 20000;

// Each drain starts from the same full queue with fresh statistics, so neither side inherits dead
// row versions from the one before.
void ResetDrainQueue() {
  Sql("TRUNCATE operations");
  InsertQueued(kDrainOps, "d");
  Sql("VACUUM ANALYZE operations");
}

// Two counts, because one would not do: no row left undone could also mean that rows had
// disappeared, and the number of successes shows that all 20,000 are there.
void CheckDrained(const char* who, int workers) {
  const std::string left = Scalar("SELECT count(*) FROM operations WHERE state <> 'succeeded'");
  const std::string done = Scalar("SELECT count(*) FROM operations WHERE state = 'succeeded'");
  if (left != "0" || done != std::to_string(kDrainOps)) {
    Die(fmt::format("{} with {} workers left {} operations undone, {} succeeded", who, workers,
                    left, done));
  }
}

// Operations per second drained through the store by `workers` threads.
double StoreDrain(int workers) {
  ResetDrainQueue();
  std::atomic<std::int64_t> done{0};
  std::mutex mu;
  std::string failure;
  // One place more than there are workers: the main thread takes part, so the clock starts when
  // all threads exist and not while they are being created.
  std::barrier start(workers + 1);
  std::vector<std::thread> ts;
  for (int w = 0; w < workers; ++w) {
    ts.emplace_back([&] {
      OperationStore* ops = g_store->Operations();
      start.arrive_and_wait();
      while (true) {
        // A worker stops at its first empty pick. Rows that others have picked by then are
        // finished by those workers, and CheckDrained confirms that nothing was left over.
        auto picked = ops->PickQueuedOperation(Background(), Time::Now());
        std::string err;
        if (!picked) {
          err = Err(picked.error());
        } else if (!picked->has_value()) {
          break;
        } else if (auto ok = ops->SucceedOperation(Background(), (*picked)->ID, Time::Now()); !ok) {
          err = Err(ok.error());
        }
        if (!err.empty()) {
          std::lock_guard lock(mu);
          // Several workers may fail; the last text written is the one reported. The others carry
          // on until the queue is empty, and the main thread ends the program after joining them.
          failure = err;
          return;
        }
        ++done;
      }
    });
  }
  start.arrive_and_wait();
  // Taken right after the barrier lets everyone go. The end is taken after the last join, so the
  // time covers the slowest worker.
  const auto t0 = std::chrono::steady_clock::now();
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!failure.empty()) Die("store drain: " + failure);
  CheckDrained("store drain", workers);
  return static_cast<double>(done.load()) / secs;
}

// Empty until the first pgbench drain writes the script; later drains reuse the file and RunDrain
// removes it at the end.
std::string g_pgbench_script;

// Inside single quotes the shell treats everything literally except the quote itself, so a quote
// is written by closing, escaping and reopening: a'b becomes 'a'\''b'. The database URL needs
// this, as an ampersand between its parameters would otherwise split the command.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The same three statements as the store's pick and transition, with as many clients.
double PgbenchDrain(int clients) {
  if (g_pgbench_script.empty()) {
    // The process id keeps two benches on one machine from writing the same file.
    g_pgbench_script = fmt::format("/tmp/velk_drain_{}.sql", getpid());
    std::ofstream out(g_pgbench_script);
    // \gset stores the columns of the single row returned as variables, so the pick supplies :id,
    // and the read after it supplies :state for the guarded update. :q, :r, :s and :now come from
    // the command line. A pick that returns no row would make \gset fail.
    out << "WITH candidate AS ( SELECT id FROM operations WHERE state=:q ORDER BY created_at, id "
           "FOR UPDATE SKIP LOCKED LIMIT 1 ) UPDATE operations AS op SET state=:r, "
           "updated_at=:now FROM candidate WHERE op.id=candidate.id RETURNING op.id, "
           "op.repo_id, op.type, op.state, op.idempotency_key, op.created_by, op.created_at, "
           "op.updated_at\n\\gset\n"
        << "SELECT " << kOpCols << " FROM operations WHERE id=:id\n\\gset\n"
        << "UPDATE operations SET state=:s, updated_at=:now WHERE id=:id AND state=:state "
           "RETURNING "
        << kOpCols << ";\n";
    if (!out) Die("cannot write " + g_pgbench_script);
  }
  ResetDrainQueue();
  // Lets the caller name a pgbench that is not on the path, for instance the one that belongs to
  // the server's version.
  const char* env = std::getenv("VELK_PGBENCH");
  const std::string pgbench = env != nullptr && *env != '\0' ? env : "pgbench";
  // Each client runs its share of the queue: 20,000 over 8 clients is 2,500 transactions. The
  // worker counts in use divide evenly, so the whole queue is drained and no client meets an empty
  // one. -n skips the vacuum of pgbench's own tables, which do not exist here, and the error
  // stream is joined to the output for the message below.
  const std::string cmd = fmt::format(
      "{} -n -M prepared -c {} -j {} -t {} -f {} -D q=queued -D r=running -D s=succeeded "
      "-D now={} {} 2>&1",
      ShellQuote(pgbench), clients, clients, kDrainOps / clients, ShellQuote(g_pgbench_script),
      Now(), ShellQuote(g_url));
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) Die("cannot run pgbench");
  std::string output;
  std::array<char, 4096> buf{};
  while (std::fgets(buf.data(), static_cast<int>(buf.size()), p) != nullptr) output += buf.data();
  const int status = pclose(p);
  double tps = 0;
  const auto at = output.find("tps = ");
  // Skips the six characters of "tps = " and reads the number after it. If the text is missing,
  // tps stays 0 and the run counts as failed.
  if (at != std::string::npos) tps = std::atof(output.c_str() + at + 6);
  if (status != 0 || tps <= 0) Die(fmt::format("pgbench failed ({}):\n{}", status, output));
  // pgbench is held to the same proof as the store: every operation succeeded, none left over.
  CheckDrained("pgbench", clients);
  return tps;
}

void RunDrain(int reps) {
  // Each of these counts has to divide kDrainOps, or pgbench would leave the remainder queued and
  // CheckDrained would stop the bench.
  for (int workers : {1, 2, 4, 8}) {
    std::vector<double> store, bench;
    for (int rep = 0; rep < reps; ++rep) {
      store.push_back(StoreDrain(workers));
      bench.push_back(PgbenchDrain(workers));
      std::printf("drain workers=%d rep=%d store=%.0f ops/s pgbench=%.0f ops/s\n", workers, rep,
                  store.back(), bench.back());
      std::fflush(stdout);
    }
    const double s = Median(store), b = Median(bench);
    // The only pass mark is the ratio: the store must reach nine tenths of pgbench's throughput.
    g_lines.push_back({"queue drain", "PickQueuedOperation+SucceedOperation", workers, s, b, s / b,
                       ">= 0.90", s / b >= 0.90});
  }
  // The path was set by the first pgbench drain, so the file is removed once, after all worker
  // counts.
  std::remove(g_pgbench_script.c_str());
}

// ---- batch claim and batch drain ----

constexpr std::int64_t kBatch = 100;

// Operations per second that `workers` threads take off a fresh queue of kDrainOps, each thread
// calling `step` until it reports nothing left; `step` returns how many it handled, or -1 with
// `err` set.
double Drain(
    int workers, const char* who,
    const std::function<std::int64_t(OperationStore*, OperationQueueStore*, std::string&)>& step,
    bool succeeded) {
  // The same frame as StoreDrain with the work of one round left to `step`, so that claims alone
  // and full drains are timed alike.
  ResetDrainQueue();
  std::atomic<std::int64_t> done{0};
  std::mutex mu;
  std::string failure;
  std::barrier start(workers + 1);
  std::vector<std::thread> ts;
  for (int w = 0; w < workers; ++w) {
    ts.emplace_back([&] {
      OperationStore* ops = g_store->Operations();
      OperationQueueStore* queue = g_store->OperationQueue();
      start.arrive_and_wait();
      while (true) {
        std::string err;
        const std::int64_t n = step(ops, queue, err);
        // The sign carries the outcome: negative is an error with its text in `err`, zero ends the
        // worker, and a positive number is added to the total.
        if (n < 0) {
          std::lock_guard lock(mu);
          failure = err;
          return;
        }
        if (n == 0) break;
        done += n;
      }
    });
  }
  start.arrive_and_wait();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!failure.empty()) Die(fmt::format("{}: {}", who, failure));
  // `succeeded` tells which end state to expect. A drain must leave every operation succeeded; a
  // claim alone must leave every one running, and the total must be exactly kDrainOps, which also
  // shows that no operation was handed out twice.
  if (succeeded) {
    CheckDrained(who, workers);
  } else if (const std::string left = Scalar("SELECT count(*) FROM operations WHERE state <> "
                                             "'running'");
             left != "0" || done.load() != kDrainOps) {
    Die(fmt::format("{} with {} workers left {} operations unclaimed", who, workers, left));
  }
  return static_cast<double>(done.load()) / secs;
}

// The step for single claims: 1 for a picked operation, 0 for an empty queue. It matches the
// signature of the batch steps, so Drain can run either.
std::int64_t ClaimOne(OperationStore* ops, OperationQueueStore*, std::string& err) {
  auto picked = ops->PickQueuedOperation(Background(), Time::Now());
  if (!picked) {
    err = Err(picked.error());
    return -1;
  }
  return picked->has_value() ? 1 : 0;
}

// Returns what it got, which may be less than 100 when the queue is nearly empty. Only an empty
// batch ends the worker.
std::int64_t ClaimBatch(OperationStore*, OperationQueueStore* queue, std::string& err) {
  auto picked = queue->PickQueuedOperations(Background(), Time::Now(), kBatch);
  if (!picked) {
    err = Err(picked.error());
    return -1;
  }
  return static_cast<std::int64_t>(picked->size());
}

// One claim for up to 100 operations, then one call per operation to end it. If one of those
// fails, the rest of the batch stays in 'running'; that does no harm here, since Drain ends the
// program on any error.
std::int64_t DrainBatch(OperationStore*, OperationQueueStore* queue, std::string& err) {
  auto picked = queue->PickQueuedOperations(Background(), Time::Now(), kBatch);
  if (!picked) {
    err = Err(picked.error());
    return -1;
  }
  for (const core::Operation& op : *picked) {
    // Ends an operation that is known to be running, where SucceedOperation in StoreDrain starts
    // from any state. This, beside the shared claim, is the second half of what the batch drain is
    // meant to save.
    if (auto ok = queue->SucceedRunningOperation(Background(), op.ID, Time::Now()); !ok) {
      err = Err(ok.error());
      return -1;
    }
  }
  return static_cast<std::int64_t>(picked->size());
}

// Batch claims (PickQueuedOperations of 100) against single claims (PickQueuedOperation), and
// the drain with batch claims and one-statement successes against the drain of section 2
// (PickQueuedOperation, SucceedOperation), repetitions interleaved with the side that goes
// first alternating.
void RunBatch(int reps) {
  for (int workers : {1, kMaxThreads}) {
    std::vector<double> claimBatch, claimOne, drainBatch, drainOne;
    for (int rep = 0; rep < reps; ++rep) {
      const bool batchFirst = rep % 2 == 0;
      for (int k = 0; k < 2; ++k) {
        // In repetition 0 the batch side runs at k = 0 and the single side at k = 1; in repetition
        // 1 it is the other way round. Each side thus leads in turn and neither keeps the
        // advantage of a warmer or quieter server.
        if ((k == 0) == batchFirst) {
          claimBatch.push_back(Drain(workers, "batch claim", ClaimBatch, false));
          drainBatch.push_back(Drain(workers, "batch drain", DrainBatch, true));
        } else {
          claimOne.push_back(Drain(workers, "single claim", ClaimOne, false));
          // The single-claim drain is the very function of section 2, so both sections compare
          // against the same thing.
          drainOne.push_back(StoreDrain(workers));
        }
      }
      std::printf(
          "batch workers=%d rep=%d claim batch=%.0f single=%.0f ops/s, drain batch=%.0f "
          "single=%.0f ops/s\n",
          workers, rep, claimBatch.back(), claimOne.back(), drainBatch.back(), drainOne.back());
      std::fflush(stdout);
    }
    const double cb = Median(claimBatch), co = Median(claimOne);
    const double db = Median(drainBatch), dO = Median(drainOne);
    // The goal is an absolute rate of 20,000 claims per second for either worker count; the ratio
    // to single claims is shown but not judged.
    g_lines.push_back({"batch claim", "PickQueuedOperations(100)", workers, cb, co, cb / co,
                       ">= 20000/s", cb >= 20000});
    // Judged by the ratio: batches have to drain at least twice as fast as single claims.
    g_lines.push_back({"batch drain", "PickQueuedOperations(100)+SucceedRunning", workers, db, dO,
                       db / dO, ">= 2.00", db / dO >= 2.0});
  }
}

// ---- outbound: claims and relay drains ----

constexpr std::int64_t kOutboundItems = 20000;

// Runs `step` on `workers` threads started together until each reports nothing left; returns
// the seconds it took. `step` returns how many it handled, or -1 with `err` set.
double Timed(int workers, const char* who, const std::function<std::int64_t(std::string&)>& step) {
  // Unlike Drain this neither fills tables nor checks their end state, because the outbound steps
  // work on different ones. Callers prepare beforehand and verify afterwards.
  std::mutex mu;
  std::string failure;
  std::barrier start(workers + 1);
  std::vector<std::thread> ts;
  for (int w = 0; w < workers; ++w) {
    ts.emplace_back([&] {
      start.arrive_and_wait();
      for (;;) {
        std::string err;
        const std::int64_t n = step(err);
        if (n < 0) {
          std::lock_guard lock(mu);
          failure = err;
          return;
        }
        if (n == 0) return;
      }
    });
  }
  // The main thread is the last place of the barrier, so the clock starts with the workers.
  start.arrive_and_wait();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!failure.empty()) Die(fmt::format("{}: {}", who, failure));
  return secs;
}

// Restores the same 20,000 pending events before each claim or drain; claiming and publishing both
// change the rows for good.
void ResetEvents() {
  Sql("TRUNCATE operation_events");
  InsertPendingEvents(kOutboundItems, "ob");
  Sql("VACUUM ANALYZE operation_events");
}

// Puts the query itself into the message, so a failed check tells what was counted.
void CheckAll(const char* who, const std::string& sql, std::int64_t want) {
  const std::string got = Scalar(sql);
  if (got != std::to_string(want)) Die(fmt::format("{}: {} gave {}, not {}", who, sql, got, want));
}

// Claims per second of ClaimEvents(100) and ClaimDeliveries(100) over 20,000 rows; the relay
// drain (claim 100, mark the batch in one statement) against the drain built on the outbox
// contract (ListPendingEvents(100), then MarkPublished for each event listed), with the events
// each drain published more than once.
void RunOutbound(int reps) {
  for (int workers : {1, 4}) {
    std::vector<double> claimEv, claimDel, drainClaimed, drainContract;
    std::int64_t repeatsClaimed = 0, repeatsContract = 0;
    for (int rep = 0; rep < reps; ++rep) {
      ResetEvents();
      std::atomic<std::int64_t> claimed{0};
      double secs = Timed(workers, "claim events", [&](std::string& err) -> std::int64_t {
        auto r = g_store->EventRelay()->ClaimEvents(Background(), BenchClaim());
        if (!r) {
          err = Err(r.error());
          return -1;
        }
        claimed += static_cast<std::int64_t>(r->size());
        return static_cast<std::int64_t>(r->size());
      });
      // An exact match proves two things at once: no event was missed, and none was claimed twice
      // by different workers.
      if (claimed != kOutboundItems) Die("claim events: claimed " + std::to_string(claimed));
      claimEv.push_back(static_cast<double>(kOutboundItems) / secs);

      Sql("TRUNCATE webhook_deliveries");
      InsertDeliveries(kOutboundItems, "ob", "pending");
      Sql("VACUUM ANALYZE webhook_deliveries");
      // The counter is shared by both claim timings, so it goes back to zero in between.
      claimed = 0;
      secs = Timed(workers, "claim deliveries", [&](std::string& err) -> std::int64_t {
        auto r = g_store->WebhookQueue()->ClaimDeliveries(Background(), BenchClaim());
        if (!r) {
          err = Err(r.error());
          return -1;
        }
        claimed += static_cast<std::int64_t>(r->size());
        return static_cast<std::int64_t>(r->size());
      });
      if (claimed != kOutboundItems) Die("claim deliveries: claimed " + std::to_string(claimed));
      claimDel.push_back(static_cast<double>(kOutboundItems) / secs);

      // The two drains, the side that goes first alternating.
      for (int k = 0; k < 2; ++k) {
        ResetEvents();
        std::atomic<std::int64_t> published{0};
        // Even repetitions start with the claimed drain, odd ones with the contract drain. Each
        // starts from freshly loaded events, since the one before has published them all.
        if ((k == 0) == (rep % 2 == 0)) {
          secs = Timed(workers, "claimed drain", [&](std::string& err) -> std::int64_t {
            auto r = g_store->EventRelay()->ClaimEvents(Background(), BenchClaim());
            if (!r) {
              err = Err(r.error());
              return -1;
            }
            // An empty claim ends the worker before a mark is sent for nothing.
            if (r->empty()) return 0;
            std::vector<EventClaim> claims;
            claims.reserve(r->size());
            // The claim holds the event's id and token; the mark must present both, or it would be
            // refused.
            for (const RelayEvent& e : *r) claims.push_back(e.Claim);
            auto m = g_store->EventRelay()->MarkEventsPublished(Background(), claims, Time::Now());
            // A refusal counts as a failure here. Claims last five minutes, so none should be lost
            // within a drain.
            if (!m || !m->Refused.empty()) {
              err = m ? m->Refused[0].Reason.Message() : Err(m.error());
              return -1;
            }
            published += static_cast<std::int64_t>(claims.size());
            return static_cast<std::int64_t>(claims.size());
          });
          drainClaimed.push_back(static_cast<double>(kOutboundItems) / secs);
          // Publishing more than there are events can only come from repeats. The number is summed
          // over the repetitions, not taken as a median.
          repeatsClaimed += published - kOutboundItems;
        } else {
          secs = Timed(workers, "contract drain", [&](std::string& err) -> std::int64_t {
            // The list does not reserve anything, so several workers can get the same hundred
            // events and each will publish them.
            auto r = g_store->OperationEvents()->ListPendingEvents(Background(), 100);
            if (!r) {
              err = Err(r.error());
              return -1;
            }
            for (const OperationEvent& e : *r) {
              auto m =
                  g_store->OperationEvents()->MarkPublished(Background(), e.Event.ID, Time::Now());
              if (!m) {
                err = Err(m.error());
                return -1;
              }
            }
            // Counts what was sent, including events that another worker had already published. If
            // the workers mark 20,300 events in all, 300 of them were repeats.
            published += static_cast<std::int64_t>(r->size());
            return static_cast<std::int64_t>(r->size());
          });
          drainContract.push_back(static_cast<double>(kOutboundItems) / secs);
          repeatsContract += published - kOutboundItems;
        }
        // Holds for both sides: whatever the repeats, no event may be left unpublished.
        CheckAll("drain", "SELECT count(*) FROM operation_events WHERE published_at IS NULL", 0);
      }
      std::printf(
          "outbound workers=%d rep=%d claim events=%.0f/s deliveries=%.0f/s, drain claimed=%.0f "
          "contract=%.0f ev/s\n",
          workers, rep, claimEv.back(), claimDel.back(), drainClaimed.back(), drainContract.back());
      std::fflush(stdout);
    }
    const double ce = Median(claimEv), cd = Median(claimDel);
    // The reference is the fixed goal of 20,000 per second and not a measurement, so the ratio
    // shows how far above or below the goal the claims lie.
    g_lines.push_back({"outbound claim", "ClaimEvents(100)", workers, ce, 20000, ce / 20000,
                       ">= 1.00", ce >= 20000});
    g_lines.push_back({"outbound claim", "ClaimDeliveries(100)", workers, cd, 20000, cd / 20000,
                       ">= 1.00", cd >= 20000});
    const double dc = Median(drainClaimed), dk = Median(drainContract);
    // The relay with claims and one mark per batch must be at least three times as fast as marking
    // the events one by one.
    g_lines.push_back({"relay drain", "ClaimEvents(100)+MarkEventsPublished", workers, dc, dk,
                       dc / dk, ">= 3.00", dc / dk >= 3.0});
    // Counts in place of rates, so the ratio column holds 0. Only the claimed side is judged; the
    // contract side's repeats are shown for comparison.
    g_lines.push_back({"relay repeats", "events published more than once", workers,
                       static_cast<double>(repeatsClaimed), static_cast<double>(repeatsContract), 0,
                       "== 0", repeatsClaimed == 0});
  }
}

// ---- unit of work ----

// The end of a running operation and its event: in one unit, made separately, and a store Ping
// for the round trip that the unit may add.
std::vector<Call> UnitCalls() {
  // Inserts one running operation per call, named "u-run-t-i" like id("u"), so each call ends its
  // own. Both the unit and the separate side use it and thus start from equal tables.
  auto setup = [](std::int64_t run, int threads, std::int64_t perThread) {
    Sql("TRUNCATE operations, operation_events");
    Sql(
        fmt::format("INSERT INTO operations (id, repo_id, type, state, created_by) "
                    "SELECT 'u-{}-' || t || '-' || i, '{}', 'clone', 'running', 'bench' "
                    "FROM generate_series(0, {}) AS t, generate_series(0, {}) AS i",
                    run, kRepo, threads - 1, perThread - 1));
    Sql("VACUUM ANALYZE operations, operation_events");
  };
  // Builds the same event for both sides from the call's ids. Its operation exists, unlike the one
  // in the AppendEvent call, so the insert also takes the key-share lock on that row.
  auto event = [](const Ids& id) {
    return OperationEvent{.OperationID = id("u"),
                          .Event = {.ID = id("ue"),
                                    .Type = "operation.succeeded",
                                    .Subject = id("u"),
                                    .Payload = kPayload}};
  };
  std::vector<Call> calls;
  calls.push_back(Call{
      .name = "unit",
      .iters1 = 400,
      .iters8 = 100,
      .setup = setup,
      .store = [event](const Ids& id, std::int64_t) -> std::string {
        const std::string op = id("u");
        // Built before the unit begins, so that formatting the event does not lengthen the time
        // the transaction is open.
        const OperationEvent ev = event(id);
        // The two calls go through the stores of `unit`, not of g_store; a call on g_store would
        // run outside the unit. Returning the first error skips the append, and the callback's
        // result is what tells Transact whether the work succeeded.
        const velk::Error err = g_store->Transact(Background(), [&](UnitStores& unit) {
          auto done = unit.OperationQueue()->SucceedRunningOperation(Background(), op, Time::Now());
          if (!done) return done.error();
          return unit.OperationEvents()->AppendEvent(Background(), ev);
        });
        return err ? Err(err) : "";
      },
      .bare = nullptr,
  });
  calls.push_back(Call{
      .name = "separate",
      .iters1 = 400,
      .iters8 = 100,
      .setup = setup,
      .store = [event](const Ids& id, std::int64_t) -> std::string {
        const std::string op = id("u");
        // The same two calls, each complete by itself. Should the append fail, the operation is
        // already ended without its event, which is the gap that the unit closes at the price
        // measured here.
        auto done =
            g_store->OperationQueue()->SucceedRunningOperation(Background(), op, Time::Now());
        if (!done) return Err(done.error());
        const velk::Error err = g_store->OperationEvents()->AppendEvent(Background(), event(id));
        return err ? Err(err) : "";
      },
      .bare = nullptr,
  });
  // Touches no table, so its setup does nothing. Its time is the allowance for one round trip in
  // the limit that RunUnit works out.
  calls.push_back(Call{
      .name = "ping",
      .iters1 = 800,
      .iters8 = 200,
      .setup = [](std::int64_t, int, std::int64_t) {},
      .store = [](const Ids&, std::int64_t) -> std::string {
        const velk::Error err = g_store->Ping(Background());
        return err ? Err(err) : "";
      },
      .bare = nullptr,
  });
  return calls;
}

// The three sides interleaved as the per-call section does, the first side rotating with the
// repetition; medians compared.
void RunUnit(int reps, benchmark::BenchmarkReporter* reporter) {
  // The registered functions keep references into this vector, so it has to stay in place,
  // unchanged, until the benchmarks have run.
  const std::vector<Call> calls = UnitCalls();
  for (int rep = 0; rep < reps; ++rep) {
    for (int threads : {1, kMaxThreads}) {
      for (std::size_t k = 0; k < calls.size(); ++k) {
        // With three sides, repetition 0 runs unit, separate, ping; repetition 1 runs separate,
        // ping, unit; repetition 2 starts with ping.
        const Call& c = calls[(k + static_cast<std::size_t>(rep)) % calls.size()];
        // All three sides are filed under one call name and differ in `side`, so the evaluation
        // finds them by the same key.
        Register({"unit", "SucceedRunning+AppendEvent", c.name, threads}, rep,
                 threads == 1 ? c.iters1 : c.iters8,
                 [&c](benchmark::State& s) { RunCall<true>(s, c); });
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks(reporter);
  // Without this, the next section's run would repeat these benchmarks, whose captured calls are
  // gone by then.
  benchmark::ClearRegisteredBenchmarks();
  if (g_failed) Die("a benchmark failed (see above)");
  for (int threads : {1, kMaxThreads}) {
    const auto& ut = g_times[{"unit", "SucceedRunning+AppendEvent", "unit", threads}];
    const auto& st = g_times[{"unit", "SucceedRunning+AppendEvent", "separate", threads}];
    const auto& pt = g_times[{"unit", "SucceedRunning+AppendEvent", "ping", threads}];
    if (ut.empty() && st.empty() && pt.empty()) continue;  // left out by --benchmark_filter
    // A limit needs all three times, so a filter that leaves out only some of the sides is an
    // error and not a skip.
    if (ut.empty() || st.empty() || pt.empty()) Die("unit of work: a side has no timed run");
    const double u = Median(ut), sep = Median(st), ping = Median(pt);
    std::printf("unit of work threads=%d: unit %.2f us, separate %.2f us, ping %.2f us\n", threads,
                u, sep, ping);
    // Within the two calls plus one round trip (a Ping through the same pool).
    const double limit = (sep + ping) / sep;
    // The allowance depends on what was measured: separate calls of 400 us and a ping of 100 us
    // give a limit of 1.25, so a unit of 480 us at 1.20 meets it and one of 520 us at 1.30 does
    // not. The goal text is made from the same number.
    g_lines.push_back({"unit of work", "SucceedRunning+AppendEvent", threads, u, sep, u / sep,
                       fmt::format("<= {:.2f}", limit), u / sep <= limit});
  }
}

// ---- the cost of recording calls ----

// Nanoseconds per call of a call that does nothing, made through a callRecorder on `threads`
// threads at once (wall time over the calls of one thread).
double RecordAloneNs(bool enabled, int threads) {
  // A recorder of its own, so the millions of empty calls do not end up in the figures of g_store.
  callRecorder rec;
  rec.SetEnabled(enabled);
  constexpr std::int64_t kCalls = 2000000;
  std::barrier start(threads + 1);
  // jthreads join when they are destroyed, so clearing the vector below is what waits for the work
  // to finish.
  std::vector<std::jthread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      start.arrive_and_wait();
      for (std::int64_t i = 0; i < kCalls; ++i) {
        // The threads all record under the same call id on purpose: they then share its counters,
        // which is the costliest case for a recorder.
        velk::Error err = rec.Record(CallID::kGetOperation, [] { return velk::Error(); });
        benchmark::DoNotOptimize(err);
      }
    });
  }
  start.arrive_and_wait();
  const auto t0 = std::chrono::steady_clock::now();
  ts.clear();
  // Divided by the calls of one thread, not of all. Threads that do not hinder each other
  // therefore give the same figure at 2 as at 1, and anything above that is the cost of sharing.
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
         static_cast<double>(kCalls);
}

// GetOperation and CreateOperation of the per-call section, with the store set's recording of
// calls switched on or off by the setup (thread 0, before the loop starts), the two sides
// interleaved and the first alternating with the repetition; medians compared.
void RunRecording(const std::vector<Call>& calls, int reps,
                  benchmark::BenchmarkReporter* reporter) {
  // Ends up as pairs, "on" before "off" for each call, which the index arithmetic further down
  // depends on.
  std::vector<Call> sides;
  for (const Call& c : calls) {
    if (c.name != "GetOperation" && c.name != "CreateOperation") continue;
    for (bool on : {true, false}) {
      Call side = c;
      // Wraps the call's own setup and sets the switch first. Thread 0 runs it before the loop
      // starts, so a whole run has one setting. Both the setup and the flag are captured by value,
      // as `side` is moved into the vector afterwards.
      side.setup = [setup = c.setup, on](std::int64_t run, int threads, std::int64_t per) {
        g_store->Metrics()->SetRecording(on);
        setup(run, threads, per);
      };
      sides.push_back(std::move(side));
    }
  }
  // Two calls with two sides each. A renamed call in Calls() would otherwise drop out of this
  // section unnoticed.
  if (sides.size() != 4) Die("recording: GetOperation or CreateOperation missing");
  // The recording alone, around a call that does nothing: what switching it on adds to every
  // call, measured without the server's noise. 1 thread, and 2 (one per core here) on the same
  // call's counters; on and off interleaved, five times, medians.
  for (int threads : {1, 2}) {
    std::vector<double> on, off;
    for (int rep = 0; rep < 10; ++rep) {
      // Gives the order on, off, off, on, on, off, off, on, on, off: five of each, with the
      // leading side changing from pair to pair, so a slow drift of the machine affects both
      // alike.
      const bool enabled = (rep % 2 == 0) == (rep / 2 % 2 == 0);
      (enabled ? on : off).push_back(RecordAloneNs(enabled, threads));
    }
    // In nanoseconds (the row's unit, unlike the others'); off is a relaxed load beside a call
    // that the compiler removes, so the ratio column gives the difference on minus off instead.
    const double a = Median(on), b = Median(off);
    std::printf("recording alone threads=%d: on %.1f ns, off %.1f ns per call\n", threads, a, b);
    g_lines.push_back(
        {"recording", "no-op call, ns (on - off in ratio)", threads, a, b, a - b, "-", true});
  }
  for (int rep = 0; rep < reps; ++rep) {
    for (std::size_t c = 0; c < sides.size(); c += 2) {
      for (int threads : {1, kMaxThreads}) {
        for (int k = 0; k < 2; ++k) {
          // k == 0 runs first: "on" first in even repetitions, "off" first in odd ones.
          const std::size_t which = c + static_cast<std::size_t>((k + rep) % 2);
          const Call& side = sides[which];
          // Even positions are "on" and odd ones "off". For the second call (c = 2) in repetition
          // 1, k = 0 gives 2 + 1 = 3, so its "off" side goes first.
          Register({"recording", side.name, which % 2 == 0 ? "on" : "off", threads}, rep,
                   threads == 1 ? side.iters1 : side.iters8,
                   [&side](benchmark::State& st) { RunCall<true>(st, side); });
        }
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks(reporter);
  benchmark::ClearRegisteredBenchmarks();
  // The last run may have left the recording off; the sections after this one should meet the
  // store in its usual setting.
  g_store->Metrics()->SetRecording(true);
  if (g_failed) Die("a benchmark failed (see above)");
  for (std::size_t c = 0; c < sides.size(); c += 2) {
    for (int threads : {1, kMaxThreads}) {
      const auto& on = g_times[{"recording", sides[c].name, "on", threads}];
      const auto& off = g_times[{"recording", sides[c].name, "off", threads}];
      if (on.empty() && off.empty()) continue;  // left out by --benchmark_filter
      if (on.empty() || off.empty()) Die(sides[c].name + ": recording: a side has no timed run");
      const double a = Median(on), b = Median(off);
      const double ratio = b > 0 ? a / b : 0;
      // Allows the recorded call to take at most 2% longer, measured over the full round trip to
      // the server.
      g_lines.push_back(
          {"recording", sides[c].name, threads, a, b, ratio, "<= 1.02", ratio <= 1.02});
    }
  }
}

// ---- growth ----

constexpr std::int64_t kSmallHistory = 1000;
// A thousand times the small history. An access path that reads through the history would show in
// the ratio, while one that goes by an index on the live rows should hardly change.
constexpr std::int64_t kLargeHistory = 1000000;

struct Grown {
  // Used both in the search_path of the store's connections and in the statements of the admin
  // connection, so the two work on the same tables.
  std::string schema;
  std::unique_ptr<PgStore> store;
};
std::array<Grown, 2> g_grown;  // small, large

// Switches the admin connection only; a store gets its schema from its URL. The path is put back
// afterwards, because the other setups name their tables without a schema.
void InSchema(const std::string& schema, const std::function<void()>& fn) {
  Sql("SET search_path TO " + schema);
  fn();
  Sql("SET search_path TO public");
}

void LoadHistory(Grown& g, std::int64_t n, const std::string& migration) {
  // Clears what an earlier bench may have left when it ended halfway.
  Sql("DROP SCHEMA IF EXISTS " + g.schema + " CASCADE");
  Sql("CREATE SCHEMA " + g.schema);
  // The schema has to exist before the store opens, since the migration creates its tables in the
  // first schema of the search path. Two connections are enough, as the growth calls run on one
  // thread.
  g.store = OpenStore(WithParam(g_url, "pool_max_conns=2&search_path=" + g.schema), migration);
  const auto t0 = std::chrono::steady_clock::now();
  InSchema(g.schema, [&] {
    Sql(
        fmt::format("INSERT INTO repos (id, name, remote_url, default_branch, workspace_root) "
                    "VALUES ('{}', 'bench', 'https://git.example.test/bench.git', 'main', '/w')",
                    kRepo));
    // Terminal operations, published events and delivered webhooks, all older than the live
    // set.
    Sql(fmt::format(
        "INSERT INTO operations (id, repo_id, type, state, created_by, created_at, updated_at) "
        "SELECT 'h' || g, '{}', 'clone', (ARRAY['succeeded','failed','cancelled'])[1 + g % 3], "
        "'bench', now() - interval '30 days' + g * interval '1 millisecond', now() "
        "FROM generate_series(1, {}) AS g",
        kRepo, n));
    // History and live rows share these tables and are told apart by their id prefixes, "h" and
    // "live", which the setups use to delete only the live ones.
    InsertPendingEvents(n, "h", true);
    InsertDeliveries(n, "h", "succeeded");
    // Twice what one list call asks for. Listing does not use them up, so they serve every
    // repetition.
    InsertPendingEvents(200, "live");
    // Naming no table, it covers the whole database, and so the new schema as well. The plans
    // printed later depend on these statistics.
    Sql("VACUUM ANALYZE");
  });
  std::printf("growth: %s loaded with %lld history rows per table in %.1f s\n", g.schema.c_str(),
              static_cast<long long>(n),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  std::fflush(stdout);
}

void Explain(const std::string& schema, std::string_view sql,
             std::initializer_list<const char*> params) {
  InSchema(schema, [&] {
    // EXPLAIN without ANALYZE plans the statement and does not run it, so the claims shown this
    // way take no rows. The plan is made for the parameter values given.
    const std::string text = "EXPLAIN " + std::string(sql);
    PGresult* r = PQexecParams(g_admin.pg, text.c_str(), static_cast<int>(params.size()), nullptr,
                               params.begin(), nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) Die(PQresultErrorMessage(r));
    std::printf("\nEXPLAIN (%s) %s\n", schema.c_str(), std::string(sql).c_str());
    for (int i = 0; i < PQntuples(r); ++i) std::printf("  %s\n", PQgetvalue(r, i, 0));
    PQclear(r);
  });
}

// Like Call, but bound to a store that is passed in, since the same call runs against both
// schemas. There is no bare side: the reference is the store itself on the small history.
struct GrowthCall {
  std::string name;
  std::int64_t iters;
  std::function<void(Grown&)> setup;
  std::function<std::string(PgStore&)> call;
};

std::vector<GrowthCall> GrowthCalls() {
  return {
      GrowthCall{
          .name = "PickQueuedOperation",
          .iters = 500,
          .setup =
              [](Grown& g) {
                InSchema(g.schema, [] {
                  // Replaces the live rows of the previous repetition and leaves the history
                  // alone. The 1,000 new ones cover the 500 picks, and the VACUUM removes the
                  // deleted versions, which would otherwise pile up at the head of the queue and
                  // be mistaken for an effect of the history.
                  Sql("DELETE FROM operations WHERE id LIKE 'live%'");
                  InsertQueued(1000, "live");
                  Sql("VACUUM operations");
                });
              },
          .call = [](PgStore& s) -> std::string {
            auto r = s.Operations()->PickQueuedOperation(Background(), Time::Now());
            if (!r) return Err(r.error());
            // Also checks which row came back: all history operations are in an end state, so
            // anything but a live id would mean that the pick chose wrongly.
            return r->has_value() && (*r)->ID.starts_with("live") ? "" : "no live operation";
          },
      },
      GrowthCall{
          .name = "ListPendingEvents(100)",
          .iters = 500,
          .setup = [](Grown&) {},
          .call = [](PgStore& s) -> std::string {
            auto r = s.OperationEvents()->ListPendingEvents(Background(), 100);
            if (!r) return Err(r.error());
            return r->size() == 100 ? "" : "short list";
          },
      },
      GrowthCall{
          .name = "PickPendingDeliveries(100)",
          .iters = 20,
          .setup =
              [](Grown& g) {
                InSchema(g.schema, [] {
                  Sql("DELETE FROM webhook_deliveries WHERE id LIKE 'live%'");
                  // Twenty calls of 100 take 2,000 rows, and 100 are left over so that the last
                  // batch is full.
                  InsertDeliveries(2100, "live", "pending");
                  Sql("VACUUM webhook_deliveries");
                });
              },
          .call = [](PgStore& s) -> std::string {
            auto r =
                s.WebhookDeliveries()->PickPendingDeliveries(Background(), 100, Time::Now().UTC());
            if (!r) return Err(r.error());
            return r->size() == 100 ? "" : "short batch";
          },
      },
  };
}

// ---- queue health ----

// The snapshot over the growth schemas (both migrations applied first, so that every figure is
// read), small against large; under 10 ms with 1,000,000 history rows.
void RunQueueHealth(int reps, benchmark::BenchmarkReporter* reporter) {
  // Runs after the growth calls have been timed, since the migrations change the tables those
  // calls use.
  for (Grown& g : g_grown) {
    for (std::string_view m : {RecoveryMigration(), OutboundMigration()}) {
      // An error converts to true, so the branch is taken on failure only.
      if (velk::Error err = g.store->ApplyMigration(Background(), m)) {
        Die(fmt::format("queue health: migration: {}", err.Message()));
      }
    }
    // New columns and indexes need fresh statistics before the plans are printed and the snapshot
    // is timed.
    InSchema(g.schema, [] { Sql("VACUUM ANALYZE"); });
  }
  // Fifteen minutes in microseconds, 900,000,000, passed as text like the other parameters.
  const std::string threshold = std::to_string(15LL * 60 * 1000000);
  Explain("growth_large", kQueueHealthSQL, {threshold.c_str()});
  Explain("growth_large", kStaleRunningSQL, {threshold.c_str()});
  Explain("growth_large", kOutboundHealthSQL, {threshold.c_str()});
  std::fflush(stdout);
  for (int rep = 0; rep < reps; ++rep) {
    for (int size = 0; size < 2; ++size) {
      Grown& g = g_grown[static_cast<std::size_t>(size)];
      Register({"health", "ReadQueueHealth", size == 0 ? "small" : "large", 1}, rep, 100,
               [&g](benchmark::State& st) {
                 for (auto _ : st) {
                   auto h = g.store->Health()->ReadQueueHealth(Background(), {});
                   // A snapshot without the outbound figures would have done less work and looked
                   // fast, so it is refused.
                   if (!h || !h->OutboundFigures) {
                     st.SkipWithError(h ? "outbound figures missing"
                                        : ("ReadQueueHealth: " + Err(h.error())).c_str());
                     break;
                   }
                 }
               });
    }
  }
  benchmark::RunSpecifiedBenchmarks(reporter);
  benchmark::ClearRegisteredBenchmarks();
  if (g_failed) Die("a benchmark failed (see above)");
  const double small = Median(g_times[{"health", "ReadQueueHealth", "small", 1}]);
  const double large = Median(g_times[{"health", "ReadQueueHealth", "large", 1}]);
  // Judged by the absolute time on the large history, 10,000 us; the ratio to the small one is
  // only shown.
  g_lines.push_back({"queue health", "ReadQueueHealth", 1, large, small,
                     small > 0 ? large / small : 0, "< 10 ms", large < 10000});
}

// ---- memory ----

long RssKiB() {
  // The first two numbers of statm are the total and the resident size in pages. With pages of
  // 4096 bytes each counts as 4 KiB.
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Runs `total` GetOperation calls spread over `threads` threads.
void GetCalls(std::int64_t total, int threads) {
  // The counter deals out the call numbers, so exactly `total` calls are made whatever the pace of
  // each thread.
  std::atomic<std::int64_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      OperationStore* ops = g_store->Operations();
      for (std::int64_t i = next++; i < total; i = next++) {
        // The failure is only noted, and the program ends after the join, so no thread is still
        // running when it exits.
        if (!ops->GetOperation(Background(), fmt::format("g{}", i % 1000))) failed = true;
      }
    });
  }
  for (auto& t : ts) t.join();
  if (failed) Die("memory: a GetOperation call failed");
}

void RunMemory() {
  Sql("TRUNCATE operations");
  InsertQueued(1000, "g");
  Sql("VACUUM ANALYZE operations");
  constexpr int kThreads = 4;
  // The first 10,000 calls bring connections, buffers and allocator to their working size.
  // Measured from there, further growth points to memory kept per call.
  GetCalls(10000, kThreads);
  const long early = RssKiB();
  const auto t0 = std::chrono::steady_clock::now();
  // Brings the total to 1,000,000, the figure named in the result row.
  GetCalls(990000, kThreads);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long late = RssKiB();
  std::printf("memory: RSS %ld KiB after 10,000 calls, %ld KiB after 1,000,000 (%.1f s)\n", early,
              late, secs);
  const double ratio = static_cast<double>(late) / static_cast<double>(early);
  // Allows 5% more resident memory after a hundred times as many calls.
  g_lines.push_back({"memory", "GetOperation calls", kThreads, static_cast<double>(late),
                     static_cast<double>(early), ratio, "< 1.05", ratio < 1.05});
}

// ---- drain with a synchronous standby ----

// A smaller queue than section 2's: one worker waiting for the standby at each commit is slow.
constexpr std::int64_t kPairDrainOps = 5000;

// Operations per second that `workers` threads drain from a fresh queue of kPairDrainOps on the
// pair's primary (PickQueuedOperation, then SucceedOperation, as in section 2).
double PairDrain(velk::pg::Pool& admin, PgStore& store, int workers) {
  // The queue is built through the pair's own admin pool, as InsertQueued and Sql would write to
  // the bench's main server.
  for (const std::string& sql :
       {std::string("TRUNCATE operations"),
        fmt::format("INSERT INTO operations (id, repo_id, type, state, created_by, created_at, "
                    "updated_at) SELECT 'r' || g, '{}', 'clone', 'queued', 'bench', now() + g * "
                    "interval '1 microsecond', now() FROM generate_series(0, {}) AS g",
                    kRepo, kPairDrainOps - 1),
        std::string("VACUUM ANALYZE operations")}) {
    if (auto r = admin.Exec(Background(), sql); !r) Die(sql + ": " + r.error().Message());
  }
  std::atomic<std::int64_t> done{0};
  std::mutex mu;
  std::string failure;
  std::barrier start(workers + 1);
  std::vector<std::thread> ts;
  for (int w = 0; w < workers; ++w) {
    ts.emplace_back([&] {
      OperationStore* ops = store.Operations();
      start.arrive_and_wait();
      while (true) {
        // The same loop as in StoreDrain. Both the pick and the success are commits, so with a
        // synchronous standby each operation waits for two confirmations.
        auto picked = ops->PickQueuedOperation(Background(), Time::Now());
        std::string err;
        if (!picked) {
          err = Err(picked.error());
        } else if (!picked->has_value()) {
          break;
        } else if (auto ok = ops->SucceedOperation(Background(), (*picked)->ID, Time::Now()); !ok) {
          err = Err(ok.error());
        }
        if (!err.empty()) {
          std::lock_guard lock(mu);
          failure = err;
          return;
        }
        ++done;
      }
    });
  }
  start.arrive_and_wait();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!failure.empty()) Die("sync standby drain: " + failure);
  // Starts at -1 so that a query that failed cannot be mistaken for a count.
  std::int64_t succeeded = -1;
  if (velk::Error err =
          admin.QueryRow(Background(), "SELECT count(*) FROM operations WHERE state = 'succeeded'")
              .Scan({&succeeded});
      err || succeeded != kPairDrainOps) {
    Die(fmt::format("sync standby drain with {} workers: {} of {} succeeded {}", workers, succeeded,
                    kPairDrainOps, err.Message()));
  }
  return static_cast<double>(done.load()) / secs;
}

// Makes the pair's standby synchronous or not, and waits until the primary counts it so.
void SetSyncStandby(int primaryPort, bool sync) {
  namespace f = velk::failover;
  // Sent one by one, because ALTER SYSTEM cannot run inside a transaction block, which several
  // statements in one command would form. The reload makes the server read the setting without a
  // restart.
  for (const std::string& sql :
       {std::string(sync ? "ALTER SYSTEM SET synchronous_standby_names = 'standby'"
                         : "ALTER SYSTEM RESET synchronous_standby_names"),
        std::string("SELECT pg_reload_conf()")}) {
    if (auto [out, ok] = f::Psql(primaryPort, sql); !ok) Die(sql + ": " + out);
  }
  // The whole output is compared, with its newline, so the wait ends only when there is exactly
  // one standby and it is in the wanted state.
  const std::string want = sync ? "sync\n" : "async\n";
  // The reload takes effect some time after the call returns. Without the wait, a drain could
  // start under the previous setting and be filed on the wrong side.
  if (!f::WaitFor(std::chrono::seconds(30), [&] {
        return f::Psql(primaryPort, "SELECT sync_state FROM pg_stat_replication").first == want;
      })) {
    Die(fmt::format("the standby did not turn {}", sync ? "synchronous" : "asynchronous"));
  }
}

void RunSyncStandby(int reps, const std::string& migration) {
  namespace f = velk::failover;
  // Asynchronous to begin with; synchronous_standby_names is then switched on the primary.
  f::ReplicatedPair pair(f::Replication::Async);
  if (!pair.error().empty()) Die("sync standby: " + pair.error());
  const std::string dsn = f::HostDSN(pair.primaryPort());
  // This DSN is in keyword form, so the pool size is added after a space and not through
  // WithParam.
  std::unique_ptr<PgStore> store = OpenStore(dsn + " pool_max_conns=8", migration);
  auto admin = velk::pg::Pool::Open(dsn + " pool_max_conns=1");
  if (!admin) Die("sync standby: " + admin.error().Message());
  // The pair's server is new and knows nothing of the row that main put into the bench's database,
  // so the repo is inserted here as well.
  if (auto r = (*admin)->Exec(
          Background(),
          fmt::format("INSERT INTO repos (id, name, remote_url, default_branch, workspace_root) "
                      "VALUES ('{}', 'bench', 'https://git.example.test/bench.git', 'main', "
                      "'/w')",
                      kRepo));
      !r) {
    Die("sync standby: " + r.error().Message());
  }
  Warm(*store, kMaxThreads);
  for (int workers : {1, kMaxThreads}) {
    std::vector<double> sync, async;
    for (int rep = 0; rep < reps; ++rep) {
      for (int k = 0; k < 2; ++k) {
        // Synchronous first in even repetitions, asynchronous first in odd ones.
        const bool syncSide = (k == 0) == (rep % 2 == 0);
        // Set before every drain, since the drain before it may have left the other mode.
        SetSyncStandby(pair.primaryPort(), syncSide);
        (syncSide ? sync : async).push_back(PairDrain(**admin, *store, workers));
      }
      std::printf("sync standby workers=%d rep=%d sync=%.0f async=%.0f ops/s\n", workers, rep,
                  sync.back(), async.back());
      std::fflush(stdout);
    }
    const double s = Median(sync), a = Median(async);
    // A measurement without a goal: the cost of the confirmation depends on the machine, so the
    // row is shown and not judged.
    g_lines.push_back(
        {"sync standby", "PickQueuedOperation+SucceedOperation", workers, s, a, s / a, "-", true});
  }
  // The store's connections are closed while the pair's primary is still up; the pair goes away at
  // the end of the function.
  store->Close();
}

// ---- retention ----

constexpr std::int64_t kHistoryOps = 500000;  // each with one published event: 10^6 rows
// Long enough that the drain lasts about as long as the paced prune.
constexpr std::int64_t kRetentionQueue = 100000;
constexpr int kPruneDuty = 33;  // percent of the prune's time spent in batches
// Equals the size of the store's pool, so the drain can keep every connection of it busy.
constexpr int kRetentionWorkers = 8;

void SeedHistory() {
  // Both tables are emptied together and refilled, so each repetition starts from the same
  // history. The operations ended 40 days ago, beyond the 30 days that the prune keeps, and event
  // "he5" belongs to operation "h5", so each pruned operation has one event to go with it.
  Sql("TRUNCATE operations, operation_events");
  Sql(fmt::format(
      "INSERT INTO operations (id, repo_id, type, state, created_by, created_at, updated_at) "
      "SELECT 'h' || g, '{}', 'clone', 'succeeded', 'bench', now() - interval '41 days', "
      "now() - interval '40 days' FROM generate_series(0, {}) AS g",
      kRepo, kHistoryOps - 1));
  Sql(fmt::format(
      "INSERT INTO operation_events (id, operation_id, type, subject, payload, created_at, "
      "published_at) SELECT 'he' || g, 'h' || g, 'operation.succeeded', 'h' || g, '{}', "
      "now() - interval '40 days', now() - interval '40 days' FROM generate_series(0, {}) AS g",
      kPayload, kHistoryOps - 1));
  Sql("VACUUM ANALYZE operations");
  Sql("VACUUM ANALYZE operation_events");
}

// Samples pg_stat_activity every 5 ms from a connection of its own and keeps the longest time
// that a statement of the drain (every client statement of this database but the prune's,
// which reads by ctid; autovacuum's workers are not clients) had been running while it waited on a
// heavyweight lock: an upper bound of that wait at the sample; 0 when no sample saw one. Also keeps
// what the longest one waited for, and the longest among the waits that the prune's backend blocked
// (pg_blocking_pids).
class LockWaitSampler {
 public:
  // Opens a connection of its own, as the admin connection serves the main thread and a libpq
  // connection must not be shared between threads at the same time. The thread starts in the body,
  // when all members have their initial values.
  LockWaitSampler() {
    conn_.Open(g_url);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        PGresult* r =
            PQexec(conn_.pg,
                   "SELECT extract(epoch FROM clock_timestamp() - a.query_start) * 1000, "
                   "a.wait_event || ': ' || left(regexp_replace(a.query, '\\s+', ' ', 'g'), 60), "
                   "EXISTS (SELECT 1 FROM pg_stat_activity AS b WHERE b.pid = "
                   "ANY(pg_blocking_pids(a.pid)) AND b.query LIKE '%ctid%')::int "
                   "FROM pg_stat_activity AS a WHERE a.wait_event_type = 'Lock' "
                   "AND a.datname = current_database() AND a.pid <> pg_backend_pid() "
                   "AND a.backend_type = 'client backend' "
                   "AND a.query NOT LIKE '%ctid%' ORDER BY 1 DESC");
        // A failed or empty sample is passed over. No waiting statement means no row, which is the
        // normal case.
        if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) {
          // The rows are sorted by duration, longest first, so the first one is the maximum of
          // this sample.
          const double ms = std::atof(PQgetvalue(r, 0, 0));
          // Counts samples that saw at least one waiting statement, not separate waits: one wait
          // of 50 ms can be seen in about ten samples.
          ++waits_;
          if (ms > max_) {
            max_ = ms;
            what_ = PQgetvalue(r, 0, 1);
          }
          for (int i = 0; i < PQntuples(r); ++i) {
            // The third column is 1 when one of the blocking backends runs a statement with ctid
            // in it, which is how the prune is recognised. Unlike the count above, this one goes
            // up for each waiting statement, so one sample can add several.
            if (std::string_view(PQgetvalue(r, i, 2)) != "1") continue;
            ++onPrune_;
            maxOnPrune_ = std::max(maxOnPrune_, std::atof(PQgetvalue(r, i, 0)));
          }
        }
        PQclear(r);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  // The thread uses conn_, so it has to be joined before the members are destroyed.
  ~LockWaitSampler() { Stop(); }
  // May be called again without harm: after the first time the thread is no longer joinable. The
  // destructor relies on that when the caller has stopped the sampler already.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The figures are plain members written by the sampling thread, so this and the other getters
  // are to be read after Stop has joined it.
  double MaxMs() const { return max_; }
  int Waits() const { return waits_; }
  const std::string& What() const { return what_; }
  // The same, among the waits whose blocker was the prune's backend.
  double MaxOnPruneMs() const { return maxOnPrune_; }
  int WaitsOnPrune() const { return onPrune_; }

 private:
  Bare conn_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  double max_ = 0;
  int waits_ = 0;
  std::string what_;
  double maxOnPrune_ = 0;
  int onPrune_ = 0;
};

struct DrainFigures {
  double opsPerSec = 0;
  double maxCallMs = 0;  // the slowest pick + succeed of any worker
};

// Drains what is queued with `workers` threads (PickQueuedOperation, then SucceedOperation).
DrainFigures DrainQueued(int workers) {
  // Takes whatever is queued and does not fill the table itself, since the retention section
  // decides what else lies in it. The caller also has to check the end state.
  std::atomic<std::int64_t> done{0};
  std::mutex mu;
  std::string failure;
  double maxMs = 0;
  std::barrier start(workers + 1);
  std::vector<std::thread> ts;
  for (int w = 0; w < workers; ++w) {
    ts.emplace_back([&] {
      OperationStore* ops = g_store->Operations();
      // Kept per worker and merged once at the end, so the lock does not get into the timed calls.
      double localMax = 0;
      start.arrive_and_wait();
      while (true) {
        const auto t0 = std::chrono::steady_clock::now();
        auto picked = ops->PickQueuedOperation(Background(), Time::Now());
        std::string err;
        if (!picked) {
          err = Err(picked.error());
        } else if (!picked->has_value()) {
          // Leaves before the maximum is updated, so the last, empty pick does not count as a
          // call.
          break;
        } else if (auto ok = ops->SucceedOperation(Background(), (*picked)->ID, Time::Now()); !ok) {
          err = Err(ok.error());
        }
        if (!err.empty()) {
          std::lock_guard lock(mu);
          failure = err;
          return;
        }
        localMax = std::max(localMax, std::chrono::duration<double, std::milli>(
                                          std::chrono::steady_clock::now() - t0)
                                          .count());
        ++done;
      }
      // Reached by workers that ended normally; a failed one has already returned, and the program
      // ends on its error anyway.
      std::lock_guard lock(mu);
      maxMs = std::max(maxMs, localMax);
    });
  }
  start.arrive_and_wait();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!failure.empty()) Die("retention drain: " + failure);
  return {static_cast<double>(done.load()) / secs, maxMs};
}

// Includes the indexes and the out-of-line storage, so that bloat in an index is noticed as well
// as in the table.
std::int64_t Bytes(const char* table) {
  return std::atoll(Scalar(fmt::format("SELECT pg_total_relation_size('{}')", table)).c_str());
}

void RunRetention(int reps) {
  std::vector<double> quiet, pruning, pruneRate, waits, quietWaits, pruneWaits, callMs;
  for (int rep = 0; rep < reps; ++rep) {
    // Needed for each repetition, because the prune at the end of the previous one has removed the
    // history.
    SeedHistory();
    // Quiet: the history present, nothing pruned.
    InsertQueued(kRetentionQueue, fmt::format("rq{}-", rep));
    // The planner has to know of the 100,000 queued rows beside the half million ended ones before
    // the pick is planned.
    Sql("ANALYZE operations");
    DrainFigures q;
    {
      // Lives for the quiet drain only, so its waits are not mixed with those of the pruning
      // drain.
      LockWaitSampler sampler;
      q = DrainQueued(kRetentionWorkers);
      sampler.Stop();
      std::printf(
          "retention rep=%d quiet: %.0f ops/s, slowest call %.1f ms, lock wait %.1f ms (%d "
          "samples waiting; longest: %s)\n",
          rep, q.opsPerSec, q.maxCallMs, sampler.MaxMs(), sampler.Waits(), sampler.What().c_str());
      quietWaits.push_back(sampler.MaxMs());
    }
    // Pruning: the same drain while PruneOperations removes the history.
    InsertQueued(kRetentionQueue, fmt::format("rp{}-", rep));
    Sql("ANALYZE operations");
    // Set as the last step of the prune, so the drain can tell afterwards whether the two
    // overlapped to its end.
    std::atomic<bool> pruneDone{false};
    // Written by the pruner thread and read by the main thread only after the join.
    velk::Result<velk::storage::PruneResult> pruned;
    double pruneSecs = 0;
    LockWaitSampler sampler;
    std::thread pruner([&] {
      const auto t0 = std::chrono::steady_clock::now();
      // Paced as `velkctl prune --duty 33` paces it: after each batch a pause twice as long,
      // so that on two cores the prune's backend takes a third of one core at most.
      auto last = std::chrono::steady_clock::now();
      // The limit of 30 days separates the history, ended 40 days ago, from the operations that
      // the drains have just ended. Those stay, which the exact count below relies on.
      pruned = g_store->Retention()->PruneOperations(
          Background(), {.Before = Time::Now().Add(-std::chrono::hours(24 * 30)),
                         .DryRun = false,
                         .BatchPages = 0,
                         .Progress = [&](const velk::storage::PruneResult&) {
                           const auto took = std::chrono::steady_clock::now() - last;
                           // With a duty of 33, a batch that took 330 ms is followed by a pause of
                           // 670 ms. The clock is read again after the sleep, so the pause is not
                           // taken for part of the next batch.
                           std::this_thread::sleep_for(took * (100 - kPruneDuty) / kPruneDuty);
                           last = std::chrono::steady_clock::now();
                         }});
      pruneSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      pruneDone = true;
    });
    // Runs on the main thread while the pruner works beside it.
    const DrainFigures p = DrainQueued(kRetentionWorkers);
    // Read before the join, which would make it false in every case. True means that the prune was
    // still running when the drain ended, so the whole drain was measured against it.
    const bool overlapped = !pruneDone.load();
    pruner.join();
    sampler.Stop();
    if (!pruned) Die("prune: " + Err(pruned.error()));
    // The history has to be removed completely and nothing else with it: 500,000 operations and
    // their 500,000 events.
    if (pruned->Rows != kHistoryOps || pruned->RelatedRows != kHistoryOps) {
      Die(fmt::format("prune removed {} operations and {} events, not {} each", pruned->Rows,
                      pruned->RelatedRows, kHistoryOps));
    }
    // The time includes the pauses, so this is the rate of the paced prune and not of its batches.
    const double rate = static_cast<double>(pruned->Rows + pruned->RelatedRows) / pruneSecs;
    std::printf(
        "retention rep=%d pruning: %.0f ops/s, slowest call %.1f ms; prune %lld+%lld rows in "
        "%.1f s (%.0f rows/s, %lld batches)%s; lock wait %.1f ms (%d samples waiting; "
        "longest: %s); waits on the prune: %d, longest %.1f ms\n",
        rep, p.opsPerSec, p.maxCallMs, static_cast<long long>(pruned->Rows),
        static_cast<long long>(pruned->RelatedRows), pruneSecs, rate,
        static_cast<long long>(pruned->Batches),
        overlapped ? "" : " (ended before the drain: the drain's end ran without it)",
        sampler.MaxMs(), sampler.Waits(), sampler.What().c_str(), sampler.WaitsOnPrune(),
        sampler.MaxOnPruneMs());
    std::fflush(stdout);
    quiet.push_back(q.opsPerSec);
    pruning.push_back(p.opsPerSec);
    pruneRate.push_back(rate);
    waits.push_back(sampler.MaxMs());
    pruneWaits.push_back(sampler.MaxOnPruneMs());
    callMs.push_back(p.maxCallMs);
  }
  const double qm = Median(quiet), pm = Median(pruning);
  // The drain may lose at most a fifth of its speed while the history is pruned beside it.
  g_lines.push_back({"retention drain", "drain with PruneOperations(1M rows)", kRetentionWorkers,
                     pm, qm, pm / qm, ">= 0.80", pm / qm >= 0.80});
  g_lines.push_back({"retention drain", "prune rows/s (value) during the drain", 1,
                     Median(pruneRate), 0, 0, "-", true});
  // The maximum over the repetitions and not the median, since a single long wait is what a worker
  // would feel.
  const double w = *std::max_element(waits.begin(), waits.end());
  g_lines.push_back({"retention locks", "longest drain lock wait during the prune",
                     kRetentionWorkers, w, 50, w / 50, "< 50 ms", w < 50});
  const double pw = *std::max_element(pruneWaits.begin(), pruneWaits.end());
  // Only the waits that the prune caused. The row before this one also holds waits of the drain's
  // workers on one another.
  g_lines.push_back({"retention locks", "longest drain lock wait blocked by the prune",
                     kRetentionWorkers, pw, 50, pw / 50, "< 50 ms", pw < 50});
  const double qw = *std::max_element(quietWaits.begin(), quietWaits.end());
  // The waits that occur without a prune, as a yardstick for the two rows above; they have no
  // goal.
  g_lines.push_back({"retention locks", "longest drain lock wait, no prune (value)",
                     kRetentionWorkers, qw, 50, qw / 50, "-", true});
  g_lines.push_back({"retention locks", "slowest pick+succeed during the prune (value, ms)",
                     kRetentionWorkers, Median(callMs), 0, 0, "-", true});

  // Steady state: rounds of submit, drain, prune, and the VACUUM that autovacuum would run.
  Sql("TRUNCATE operations, operation_events");
  constexpr int kRounds = 6;
  // Each round brings in and removes as many rows as the last, so tables whose space is reused
  // should settle at one size.
  constexpr std::int64_t kSteadyQueue = 20000;
  std::vector<std::int64_t> sizes;
  for (int round = 0; round < kRounds; ++round) {
    const std::string prefix = fmt::format("s{}-", round);
    InsertQueued(kSteadyQueue, prefix);
    // One event for each operation of this round, found by the round's prefix and named after it.
    // They are inserted as published, so that the prune does not have to leave them.
    Sql(fmt::format(
        "INSERT INTO operation_events (id, operation_id, type, subject, payload, created_at, "
        "published_at) SELECT 'e' || id, id, 'operation.queued', id, '{}', now(), now() "
        "FROM operations WHERE id LIKE '{}%'",
        kPayload, prefix));
    (void)DrainQueued(kRetentionWorkers);
    // The limit is the present, so everything the drain has just ended is old enough to go.
    const velk::storage::PruneRequest req{
        .Before = Time::Now(), .DryRun = false, .BatchPages = 0, .Progress = {}};
    auto ops = g_store->Retention()->PruneOperations(Background(), req);
    // Picks up events that did not go with their operations; the printed number adds both.
    auto events = g_store->Retention()->PruneEvents(Background(), req);
    if (!ops || !events) Die("steady prune: " + Err(ops ? events.error() : ops.error()));
    // Anything left behind would add to the next round's size and look like bloat, so the count
    // must be exact.
    if (ops->Rows != kSteadyQueue) {
      Die(fmt::format("steady round {} pruned {} operations, not {}", round, ops->Rows,
                      kSteadyQueue));
    }
    Sql("VACUUM operations");
    Sql("VACUUM operation_events");
    // Taken after the VACUUMs, when the space of the pruned rows is free for the next round.
    sizes.push_back(Bytes("operations") + Bytes("operation_events"));
    std::printf(
        "retention steady round=%d: pruned %lld operations + %lld events, tables and "
        "indexes %lld bytes\n",
        round, static_cast<long long>(ops->Rows),
        static_cast<long long>(ops->RelatedRows + events->Rows),
        static_cast<long long>(sizes.back()));
    std::fflush(stdout);
  }
  // The first rounds fill the free space that the later ones reuse: growth is judged over the
  // second half of the run.
  const double grow = static_cast<double>(sizes.back()) / static_cast<double>(sizes[kRounds / 2]);
  // Compares sizes[5] with sizes[3], that is, round 6 with round 4, and allows 5%. The text counts
  // rounds from 1 while the vector counts from 0, hence the plus one.
  g_lines.push_back(
      {"retention size",
       fmt::format("operations+events after round {} vs round {}", kRounds, kRounds / 2 + 1), 8,
       static_cast<double>(sizes.back()), static_cast<double>(sizes[kRounds / 2]), grow, "<= 1.05",
       grow <= 1.05});
  // Leaves the tables empty, so half-drained rows of this section do not stay in the database.
  Sql("TRUNCATE operations, operation_events");
}

}  // namespace

int main(int argc, char** argv) {
  std::string json_path;
  // Repetitions of the Google Benchmark sections. The drains take much longer and have their own
  // count, drain_reps.
  int reps = 7;
  int drain_reps = 1;
  // The default is everything. Queue health has no name of its own: it runs as part of "growth",
  // whose schemas it needs.
  std::set<std::string> sections = {"percall", "drain", "batch", "outbound",  "growth",
                                    "memory",  "unit",  "sync",  "recording", "retention"};
  // Collects the program's name and what is not recognised here, such as --benchmark_filter, for
  // the benchmark library to read.
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--json=")) {
      json_path = std::string(a.substr(7));
    } else if (a.starts_with("--reps=")) {
      reps = std::atoi(argv[i] + 7);
    } else if (a.starts_with("--drain_reps=")) {
      drain_reps = std::atoi(argv[i] + 13);
    } else if (a.starts_with("--sections=")) {
      // A given list replaces the default instead of adding to it. An unknown name is kept without
      // complaint and matches no section.
      sections.clear();
      std::string_view rest = a.substr(11);
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        sections.emplace(rest.substr(0, comma));
        // "drain,unit" yields "drain" and leaves "unit"; without a further comma the rest becomes
        // empty and the loop ends.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    } else {
      args.push_back(argv[i]);
    }
  }
  int bargc = static_cast<int>(args.size());
  benchmark::Initialize(&bargc, args.data());

  // Commits do not wait for the disk on any side (store, bare, pgbench): the figures are the
  // clients' costs, not the disk's.
  g_url = BaseURL();
  g_admin.Open(g_url);
  // A setting on the database applies to sessions that start afterwards, which is why the admin
  // connection is reopened and the store and bare connections are opened only after this. It
  // remains in the database when the bench is done.
  Sql("ALTER DATABASE " + Scalar("SELECT quote_ident(current_database())") +
      " SET synchronous_commit = off");
  // Open would overwrite the pointer, so the old session is closed by hand. The null keeps the
  // destructor from closing it again should the program end in between.
  PQfinish(g_admin.pg);
  g_admin.pg = nullptr;
  g_admin.Open(g_url);

  // The initial migration compiled into the library, made from the installed file at build time.
  const std::string migration(InitialMigration());
  // One connection per thread at the highest thread count, so that a call does not wait for the
  // pool.
  g_store = OpenStore(WithParam(g_url, "pool_max_conns=8"), migration);
  // The outbound calls need their migration; the other calls run on the same schema.
  if (velk::Error err = g_store->ApplyMigration(Background(), OutboundMigration())) {
    Die(fmt::format("outbound migration: {}", err.Message()));
  }
  // Comes before the first timed call, so that no run pays for opening connections.
  Warm(*g_store, kMaxThreads);
  for (auto& b : g_bare) b.Open(g_url);
  Sql(
      fmt::format("INSERT INTO repos (id, name, remote_url, default_branch, workspace_root) "
                  "VALUES ('{}', 'bench', 'https://git.example.test/bench.git', 'main', '/w') "
                  "ON CONFLICT DO NOTHING",
                  kRepo));

  // Benchmarks registered below and the recording section refer to these entries, so the vector
  // must stay unchanged while they run.
  const std::vector<Call> calls = Calls();
  // Done for any choice of sections. It also prepares the statements on the first bare connection.
  CheckSameStatements(calls);

  // Interleaved: every repetition runs both sides of each call and thread count back to back,
  // store first in even repetitions and bare first in odd ones, so that neither side always
  // runs on the heels of a setup or of the other.
  for (int rep = 0; rep < reps && sections.contains("percall"); ++rep) {
    for (const Call& c : calls) {
      for (int threads : {1, kMaxThreads}) {
        const std::int64_t iters = threads == 1 ? c.iters1 : c.iters8;
        for (int k = 0; k < 2; ++k) {
          if ((k == 0) == (rep % 2 == 0)) {
            // The function holds a reference to the call, not a copy; registering runs nothing
            // yet.
            Register({"percall", c.name, "store", threads}, rep, iters,
                     [&c](benchmark::State& s) { RunCall<true>(s, c); });
          } else {
            Register({"percall", c.name, "bare", threads}, rep, iters,
                     [&c](benchmark::State& s) { RunCall<false>(s, c); });
          }
        }
      }
    }
  }
  // One collector for all sections, so that errors and times come together in the shared maps.
  Collector collector;
  if (sections.contains("percall")) benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::ClearRegisteredBenchmarks();
  if (g_failed) Die("a benchmark failed (see above)");

  for (const Call& c : calls) {
    // Without the runs there is nothing to evaluate, and looking the keys up would only leave
    // empty entries in g_times.
    if (!sections.contains("percall")) break;
    for (int threads : {1, kMaxThreads}) {
      const auto& st = g_times[{"percall", c.name, "store", threads}];
      const auto& bt = g_times[{"percall", c.name, "bare", threads}];
      if (st.empty() && bt.empty()) continue;  // left out by --benchmark_filter
      if (st.empty() || bt.empty()) Die(c.name + ": one side has no timed run");
      const double s = Median(st);
      const double b = Median(bt);
      const double ratio = b > 0 ? s / b : 0;
      // A store call may cost at most 10% more than the same statements through bare libpq.
      g_lines.push_back({"per call", c.name, threads, s, b, ratio, "<= 1.10", ratio <= 1.10});
    }
  }

  if (sections.contains("recording")) RunRecording(calls, reps, &collector);

  if (sections.contains("drain")) RunDrain(drain_reps);
  if (sections.contains("batch")) RunBatch(drain_reps);
  if (sections.contains("outbound")) RunOutbound(drain_reps);

  if (sections.contains("growth")) {
    g_grown[0].schema = "growth_small";
    g_grown[1].schema = "growth_large";
    LoadHistory(g_grown[0], kSmallHistory, migration);
    LoadHistory(g_grown[1], kLargeHistory, migration);
    const std::string now = Now();
    // Plans are printed for the large schema only, to show by which index the history is passed
    // over. Explaining does not change the rows.
    Explain("growth_large", kPickQueuedOperationSQL, {"queued", "running", now.c_str()});
    Explain("growth_large", kListPendingEventsSQL, {"100"});
    Explain("growth_large", kPickPendingDeliveriesSQL, {now.c_str(), "100", now.c_str()});
    std::fflush(stdout);
    const std::vector<GrowthCall> gcalls = GrowthCalls();
    for (int rep = 0; rep < reps; ++rep) {
      for (const GrowthCall& c : gcalls) {
        for (int size = 0; size < 2; ++size) {
          Grown& g = g_grown[static_cast<std::size_t>(size)];
          Register({"growth", c.name, size == 0 ? "small" : "large", 1}, rep, c.iters,
                   [&c, &g](benchmark::State& st) {
                     // Runs before the loop and is not timed. The benchmark has a single thread,
                     // so no other has to wait for it.
                     c.setup(g);
                     for (auto _ : st) {
                       if (std::string err = c.call(*g.store); !err.empty()) {
                         st.SkipWithError(fmt::format("{}: {}", c.name, err).c_str());
                         break;
                       }
                     }
                   });
        }
      }
    }
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::ClearRegisteredBenchmarks();
    if (g_failed) Die("a benchmark failed (see above)");
    for (const GrowthCall& c : gcalls) {
      const double small = Median(g_times[{"growth", c.name, "small", 1}]);
      const double large = Median(g_times[{"growth", c.name, "large", 1}]);
      const double ratio = small > 0 ? large / small : 0;
      // With a thousand times the history a call may take at most half as long again.
      g_lines.push_back({"growth", c.name, 1, large, small, ratio, "< 1.50", ratio < 1.50});
    }
    // Needs the schemas that are dropped just below, and must come after the growth timings, as it
    // migrates the tables.
    RunQueueHealth(reps, &collector);
    // The stores are closed before their schemas go, so that no session is left working on dropped
    // tables.
    for (Grown& g : g_grown) g.store->Close();
    Sql("DROP SCHEMA growth_small CASCADE");
    Sql("DROP SCHEMA growth_large CASCADE");
  }

  if (sections.contains("memory")) RunMemory();
  if (sections.contains("unit")) RunUnit(reps, &collector);
  // At least three repetitions even when one is asked for, as the two modes are close to the noise
  // of a single drain.
  if (sections.contains("sync")) RunSyncStandby(std::max(3, drain_reps), migration);
  if (sections.contains("retention")) RunRetention(drain_reps);

  // ---- print and write ----
  for (const Section& sec : kSections) {
    // A section without rows, because it was not chosen or was filtered out, gets no heading
    // either.
    bool any = false;
    for (const Line& l : g_lines) any = any || l.section == sec.name;
    if (!any) continue;
    std::printf("\n%-12s %-38s %7s %16s %16s %14s %8s\n", sec.name, "call", "threads", sec.value,
                sec.reference, sec.ratio, "goal");
    for (const Line& l : g_lines) {
      if (l.section != sec.name) continue;
      // A row with no goal ("-") is a measurement only.
      std::printf("%-12s %-38s %7d %16.2f %16.2f %14.3f %8s %s\n", "", l.call.c_str(), l.threads,
                  l.value, l.reference, l.ratio, l.goal.c_str(),
                  l.goal == "-" ? "" : (l.met ? "met" : "MISSED"));
    }
  }
  // Written from the same rows as the table, one object per row. A missed goal is found there in
  // `met`; the exit status stays 0 for it, and only a failure of the bench itself ends with 1.
  if (!json_path.empty()) {
    nlohmann::json j = nlohmann::json::array();
    for (const Line& l : g_lines) {
      j.push_back({{"section", l.section},
                   {"call", l.call},
                   {"threads", l.threads},
                   {"value", l.value},
                   {"reference", l.reference},
                   {"ratio", l.ratio},
                   {"goal", l.goal},
                   {"met", l.met}});
    }
    std::ofstream out(json_path);
    out << j.dump(2) << "\n";
    if (!out) Die("cannot write " + json_path);
  }
  g_store->Close();
  benchmark::Shutdown();
  return 0;
}
