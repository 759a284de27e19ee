// Section 1, per call: each hot store call against the same statements sent through bare
// libpq, and the check that both sides send the same texts.
#include "bench/store/harness.hpp"

namespace storebench {

// Builds the table that both the timed runs and CheckSameStatements walk. Setup gets the run
// number, the thread count and the calls per thread, and truncates its table so that an earlier
// run's rows cannot interfere. The store and bare functions return an empty string for success and
// a reason otherwise. An entry's two sides must touch equivalent rows and send the same
// statements, so a change to one side needs the matching change on the other.
std::vector<Call> Calls() {
  std::vector<Call> calls;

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
        // Both sides build the ID and the key from the same Ids with the same prefixes. A call
        // that does not create its operation counts as a failure, so the figure covers inserts
        // only.
        op.IdempotencyKey = id("key");
        op.CreatedBy = "bench";
        auto r = g_store->Operations()->CreateOperation(Background(), op);
        if (!r) return Err(r.error());
        return r->Created ? "" : "not created";
      },
      .bare = [](Bare& b, const Ids& id, std::int64_t) -> std::string {
        const std::string opID = id("co"), key = id("key");
        // The store is given no state for the new operation, while the bare client has to pass
        // "queued" itself as the fourth parameter.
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
            // Each call takes one row out of the queue, so the queue needs threads * per rows,
            // with 100 to spare for the last calls. With 8 threads and per = 200 that is 1,700
            // rows.
            InsertQueued(threads * per + 100, "q");
            Sql("VACUUM ANALYZE operations");
          },
      .store = [](const Ids&, std::int64_t) -> std::string {
        auto r = g_store->Operations()->PickQueuedOperation(Background(), Time::Now());
        if (!r) return Err(r.error());
        // An empty queue is a successful result without an operation, so it is tested apart from
        // the error; otherwise picks that found nothing would be timed as if they had done the
        // work.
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
            // Every thread gets rows of its own, named by run, thread and index, such as st-5-3-0.
            // A thread starts each of its rows once, so threads never compete for an operation and
            // no call meets one already started.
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
        // The start takes two statements: a read of the operation, then an update that names the
        // state just read. The bare side repeats both, so its time includes the same two exchanges
        // with the server.
        PGresult* r = b.Exec(kGetOperationSQL, {opID.c_str()});
        if (CopyOut(r) != 1) {
          PQclear(r);
          return "not found";
        }
        // PQgetvalue points into the result, so the value is copied into a string before PQclear
        // frees it.
        const std::string from = PQgetvalue(r, 0, 3);
        PQclear(r);
        const std::string now = Now();
        // The state read above goes in as the expected one. If no row comes back, the operation
        // was no longer in that state and the call reports "lost".
        r = b.Exec(kTransitionOperationSQL, {opID.c_str(), from.c_str(), "running", now.c_str()});
        const int n = CopyOut(r);
        PQclear(r);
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
            // This call only reads, so 1,000 rows serve any number of threads and iterations
            // without being used up.
            InsertQueued(1000, "g");
            Sql("VACUUM ANALYZE operations");
          },
      .store = [](const Ids& id, std::int64_t) -> std::string {
        // The factor 131 starts the threads at different rows, and the modulo keeps the index
        // inside the 1,000 inserted: thread 2 at i = 5 reads g267, thread 7 at i = 100 reads g17.
        // Ranges may overlap, which does no harm to a read. The bare side must use the same
        // formula to read the same rows.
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
            // This makes 8 repos of 4 slots, 32 leases in all, such as l-2-3 with the path /w/2/3.
            // Thread t uses only repo lr-t, so threads do not compete for slots. Thread numbers
            // above 7 would find no repo, so a higher thread count needs a longer first series.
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
        // Having no free slot is a successful result without a lease, so it needs its own test
        // before the lease is dereferenced.
        if (!got->has_value()) return "no slot";
        // The release belongs to the measured call and gives the slot back, which is why a fixed
        // set of leases lasts for any number of iterations. A clean, succeeded release corresponds
        // to "available" on the bare side.
        auto rel = leases->ReleaseLease(
            Background(), (*got)->ID,
            LeaseRelease{.OperationState = core::OperationState::Succeeded(), .Dirty = false});
        return rel ? "" : Err(rel.error());
      },
      .bare = [](Bare& b, const Ids& id, std::int64_t) -> std::string {
        const std::string repo = fmt::format("lr-{}", id.tid);
        const std::string expires = Time::Now().UTC().Add(std::chrono::minutes(5)).RFC3339Nano();
        // Only the acquire runs inside an explicit transaction; the release after COMMIT is a
        // transaction of its own. A successful bare call therefore sends four statements: BEGIN,
        // the acquire, COMMIT and the release.
        b.Simple("BEGIN");
        PGresult* r =
            b.Exec(kAcquireLeaseSQL, {repo.c_str(), "available", "leased", expires.c_str()});
        if (CopyOut(r) != 1) {
          PQclear(r);
          // The connection is used again by later calls, so the transaction has to be closed on
          // this path too.
          b.Simple("ROLLBACK");
          return "no slot";
        }
        // The release needs the ID after the result is freed, hence the copy.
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
        OperationEvent ev;
        // All events name the same operation, and only the event ID changes from call to call. The
        // setup inserts no operation op-1, so this call depends on events being accepted without
        // one.
        ev.OperationID = "op-1";
        ev.Event.ID = id("ev");
        ev.Event.Type = "operation.started";
        ev.Event.Subject = "op-1";
        ev.Event.Payload = kPayload;
        ev.Event.CreatedAt = Time::Now();
        // AppendEvent returns an error rather than a result, so the test is the reverse of the
        // other calls: a true value means failure.
        auto err = g_store->OperationEvents()->AppendEvent(Background(), ev);
        return err ? Err(err) : "";
      },
      .bare = [](Bare& b, const Ids& id, std::int64_t) -> std::string {
        const std::string evID = id("ev"), now = Now();
        PGresult* r = b.Exec(kAppendEventSQL, {evID.c_str(), "op-1", "operation.started", "op-1",
                                               kPayload, now.c_str()});
        // This insert is judged by its affected-row count, not by returned rows as in the calls
        // that use CopyOut.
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
            InsertPendingEvents(1000, "pe");
            Sql("VACUUM ANALYZE operation_events");
          },
      .store = [](const Ids&, std::int64_t) -> std::string {
        auto r = g_store->OperationEvents()->ListPendingEvents(Background(), 100);
        if (!r) return Err(r.error());
        // The cost of the call depends on the rows returned, so a list shorter than 100 is a
        // failure and not a fast success. The 1,000 pending rows are only read, so later calls
        // still find a full list.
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
              // The rows are split by thread as for StartOperation: with per = 200, thread 3 of
              // run 5 owns mp-5-3-0 to mp-5-3-199 and publishes each once. More iterations than
              // per would ask for events that do not exist.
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
        // A delivery already on record is not an error but a result with First unset. It would
        // time the duplicate path, so it is counted as a failure; the bare side sees the same case
        // as zero affected rows.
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
        core::WebhookDelivery d;
        d.ID = id("wd");
        d.EventID = id("ev");
        // The subscription is constant and the event ID changes per call, so the pair of event and
        // subscription is new each time.
        d.SubscriptionID = "sub-1";
        auto r = g_store->WebhookDeliveries()->EnqueueDelivery(Background(), d);
        if (!r) return Err(r.error());
        return r->Created ? "" : "not created";
      },
      .bare = [](Bare& b, const Ids& id, std::int64_t) -> std::string {
        const std::string wd = id("wd"), ev = id("ev"), now = Now();
        // One reading of the clock fills three of the parameters, so those times are equal within
        // a row.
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
            // One call takes 100 deliveries, so the rows needed are a hundred times the calls,
            // plus one spare batch: 8 threads with per = 15 need 8 * 15 * 100 + 100 = 12,100. With
            // fewer, the last calls would fail with a short batch.
            InsertDeliveries(threads * per * 100 + 100, "pp", "pending");
            Sql("VACUUM ANALYZE webhook_deliveries");
          },
      .store = [](const Ids&, std::int64_t) -> std::string {
        auto r = g_store->WebhookDeliveries()->PickPendingDeliveries(Background(), 100,
                                                                     Time::Now().UTC());
        if (!r) return Err(r.error());
        return r->size() == 100 ? "" : "short batch";
      },
      .bare = [](Bare& b, const Ids&, std::int64_t) -> std::string {
        const std::string now = Now();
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
        // The ID depends on the thread and not on the iteration. After the truncate, a thread's
        // first call finds no config under its ID and the later ones save over the same ID, so
        // nearly all timed calls are repeats on an existing config.
        cfg.ID = velk::provider::ProviderID{fmt::format("hub-{}", id.tid)};
        cfg.Endpoint = "https://git.example.test/api";
        cfg.CredentialRef = "secret/hub";
        cfg.Capabilities = velk::provider::CapabilityWebhook | velk::provider::CapabilityChecks;
        auto r = g_store->ProviderConfigs()->SaveProviderConfig(Background(), cfg);
        return r ? "" : Err(r.error());
      },
      .bare = [](Bare& b, const Ids& id, std::int64_t) -> std::string {
        const std::string pid = fmt::format("hub-{}", id.tid);
        // The capability set is passed here as the literal "6". The statement check compares query
        // texts and not parameter values, so it would not notice if the flags on the store side
        // changed and this number did not.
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
            // Claimed events are not put back, so the table must hold a full batch for every call:
            // one thread with per = 60 needs 6,000 events, and 100 more are spare.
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
        // The temporary string made from the lost-claim reason lives until the end of this full
        // expression, so its pointer stays valid while Exec runs.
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
              InsertClaimedEvents(per, fmt::format("me-{}-{}-", run, t));
            }
            Sql("VACUUM ANALYZE operation_events");
          },
      .store = [](const Ids& id, std::int64_t) -> std::string {
        // The 1 is the claim's token. It has to match the token on the rows that
        // InsertClaimedEvents made, and the bare side passes the same value as text; a claim that
        // does not match is refused.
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
              // Here one call marks 100 events, so each thread owns per * 100 rows.
              InsertClaimedEvents(per * 100, fmt::format("mb-{}-{}-", run, t));
            }
            Sql("VACUUM ANALYZE operation_events");
          },
      .store = [](const Ids& id, std::int64_t) -> std::string {
        std::vector<EventClaim> claims;
        claims.reserve(100);
        for (int k = 0; k < 100; ++k) {
          // Call i covers the indexes i * 100 to i * 100 + 99, so call 3 marks 300 to 399 and no
          // two calls of a thread share an event.
          claims.push_back({fmt::format("mb-{}-{}-{}", id.run, id.tid, id.i * 100 + k), 1});
        }
        auto r = g_store->EventRelay()->MarkEventsPublished(Background(), claims, Time::Now());
        if (!r) return Err(r.error());
        // Both conditions are needed: no claim refused, and all 100 reported as published.
        return r->Refused.empty() && r->Published.size() == 100 ? "" : "refused";
      },
      .bare = [](Bare& b, const Ids& id, std::int64_t) -> std::string {
        // The two lists travel as PostgreSQL array literals in text form, for example
        // {"mb-5-0-0","mb-5-0-1"} and {1,1}. The IDs and the tokens are paired by position, so
        // both must have the same length and order.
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
        // Success is zero rows here, unlike in the other calls: a returned row stands for a claim
        // that was refused.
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
              InsertClaimedEvents(per, fmt::format("re-{}-{}-", run, t));
            }
            Sql("VACUUM ANALYZE operation_events");
          },
      .store = [](const Ids& id, std::int64_t) -> std::string {
        // Each prepared claim is released once, because a released claim can no longer be released
        // with the same token. The retry time is a minute ahead and the attempt limit is 10, the
        // same values that the bare side sends as text.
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
            // Listing dead events changes nothing, so the 1,000 rows give every call a full list
            // of 100.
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
              // A requeue takes the event out of the dead ones, so each call needs a dead event of
              // its own; a second requeue of the same ID would count as "not requeued".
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
            // The row count follows the same rule as for ClaimEvents(100): a full batch for each
            // call and one to spare.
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
              // The outcome is accepted only for a delivery that is being sent under the given
              // claim, so the rows start out as sending, and both sides present token 1. Each row
              // takes one outcome, hence the separate rows per thread.
              InsertSendingDeliveries(per, fmt::format("ro-{}-{}-", run, t), true);
            }
            Sql("VACUUM ANALYZE webhook_deliveries");
          },
      .store = [](const Ids& id, std::int64_t) -> std::string {
        auto r = g_store->WebhookQueue()->RecordClaimedOutcome(
            Background(), {fmt::format("ro-{}-{}-{}", id.run, id.tid, id.i), 1},
            {.Status = core::WebhookDeliveryStatus::Succeeded(), .StatusCode = 200}, Time::Now());
        return r ? "" : Err(r.error());
      },
      .bare = [](Bare& b, const Ids& id, std::int64_t) -> std::string {
        const std::string dID = fmt::format("ro-{}-{}-{}", id.run, id.tid, id.i), now = Now();
        // A null pointer in the parameter list is sent as SQL NULL, which is different from the
        // empty string passed two places later. The two must not be swapped or merged.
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
            InsertDeliveries(1000, "dd", "dead");
            Sql("VACUUM ANALYZE webhook_deliveries");
          },
      .store = [](const Ids&, std::int64_t) -> std::string {
        auto r = g_store->WebhookQueue()->ListDeadDeliveries(Background(), 100);
        if (!r) return Err(r.error());
        return r->size() == 100 ? "" : "short list";
      },
      .bare = [](Bare& b, const Ids&, std::int64_t) -> std::string {
        // The status comes first and the limit second, the reverse of what the single-parameter
        // event list might suggest.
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
              // As with dead events, a requeue uses up its row, so the dead deliveries are divided
              // by run, thread and index.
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
            // A rescue moves 100 deliveries out of the sending state, so the supply is sized per
            // batch: one thread with per = 60 gets 6,100 rows.
            InsertSendingDeliveries(threads * per * 100 + 100, "rs", false);
            Sql("VACUUM ANALYZE webhook_deliveries");
          },
      .store = [](const Ids&, std::int64_t) -> std::string {
        // One instant serves as both time arguments, and the bare side likewise passes one string
        // twice. Two separate clock readings would make the arguments differ slightly.
        const Time now = Time::Now();
        auto r = g_store->WebhookQueue()->RescueStalledDeliveries(Background(), now, now, 100, 10);
        if (!r) return Err(r.error());
        return r->size() == 100 ? "" : "short batch";
      },
      .bare = [](Bare& b, const Ids&, std::int64_t) -> std::string {
        const std::string now = Now();
        PGresult* r = b.Exec(
            kRescueStalledDeliveriesSQL,
            {now.c_str(), now.c_str(), "100", "10", std::string(kDeliveryStalled).c_str(), "dead"});
        const int n = CopyOut(r);
        PQclear(r);
        return n == 100 ? "" : "short batch";
      },
  });
  return calls;
}

// ---- statement check ----

std::vector<std::string> StatementsSinceReset() {
  // The view covers the whole server, so the rows are limited to this database, and the harness's
  // own queries on the view are left out by their text. Sorting makes two lists comparable
  // whatever order the statements ran in; how often a statement ran and with which parameters is
  // not part of the result.
  PGresult* r = PQexec(g_admin.pg,
                       "SELECT query FROM pg_stat_statements WHERE query NOT LIKE "
                       "'%pg_stat_statements%' AND dbid = (SELECT oid FROM pg_database WHERE "
                       "datname = current_database()) ORDER BY query");
  if (PQresultStatus(r) != PGRES_TUPLES_OK) Die(PQresultErrorMessage(r));
  std::vector<std::string> out;
  for (int i = 0; i < PQntuples(r); ++i) out.emplace_back(PQgetvalue(r, i, 0));
  PQclear(r);
  return out;
}

// Each call's statements, as the server saw them, must be the same texts on both sides.
void CheckSameStatements(const std::vector<Call>& calls) {
  Sql("CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
  for (const Call& c : calls) {
    std::array<std::vector<std::string>, 2> seen;
    for (int side = 0; side < 2; ++side) {
      // Each side gets a fresh run number, so the IDs it builds and the rows its setup prepares
      // are not those of the other side.
      const std::int64_t run = ++g_run;
      // The setup has to come before the reset, or its truncates and inserts would be listed as
      // statements of the call. One thread with two calls is enough rows, since only iteration 0
      // is run.
      c.setup(run, 1, 2);
      Sql("SELECT pg_stat_statements_reset()");
      std::string err;
      // An exception is turned into the same kind of message as a returned failure, so that the
      // exit below names the call it came from.
      try {
        err = side == 0 ? c.store(Ids{run, 0, 0}, 2) : c.bare(g_bare[0], Ids{run, 0, 0}, 2);
      } catch (const std::exception& e) {
        err = e.what();
      }
      if (!err.empty()) Die(fmt::format("{}: {}", c.name, err));
      seen[static_cast<std::size_t>(side)] = StatementsSinceReset();
    }
    // Two empty lists would compare as equal, so an empty one is refused as well: it means the
    // server recorded nothing and the check has proved nothing.
    if (seen[0] != seen[1] || seen[0].empty()) {
      std::fprintf(stderr, "%s: the store and the bare client sent different statements\n",
                   c.name.c_str());
      for (int side = 0; side < 2; ++side) {
        for (const auto& q : seen[static_cast<std::size_t>(side)]) {
          std::fprintf(stderr, "  %s: %s\n", side == 0 ? "store" : "bare", q.c_str());
        }
      }
      // No timing starts after a mismatch, because the ratio of store to bare would then compare
      // different work. Both lists are printed first so the differing text can be found.
      std::exit(1);
    }
    std::printf("same statements: %-36s %zu statement(s)\n", c.name.c_str(), seen[0].size());
  }
}

}  // namespace storebench
