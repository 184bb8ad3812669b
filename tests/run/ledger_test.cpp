// The ledger of a shared run on a real server, as processes use it: each
// chunk claimed by one process at a time, a chunk whose lease ran out taken
// over with a new lease token, the save of a claim that lost its lease
// fenced off (refused, nothing written), and the end of the run once every
// chunk is saved or when it is cancelled. Two ledgers on connections of
// their own stand for two processes; a lease runs out because the test
// moves it into the past, never by waiting for a clock.
#include <gtest/gtest.h>

#include <set>

#include "db/pg/chunk_loans.hpp"
#include "run/shared/run_ledger.hpp"
#include "server_helpers.hpp"

namespace kuvra::host::shared_run {
namespace {

// One process taking part: its connection and its ledger.
struct Process {
    Process(const std::string& uri, std::int64_t pid, const Lease& lease)
        : link(uri, kTestWait), ledger(link, ProcessName{"test-host", pid}, lease) {}
    pg::Connection link;
    RunLedger ledger;

    RunJoined join() {
        return ledger.join_or_start(2, RunLedger::first_open_run(link), [] {});
    }
    SaveOutcome save(const Claim& claim, double installment) {
        const std::vector<Loan> loans = read_loans(link, claim.range);
        return ledger.save(claim, loans, std::vector<double>(loans.size(), installment));
    }
};

class Ledger : public ::testing::Test {
protected:
    // Five loans in chunks of two: three chunks.
    ServerDatabase database{5};
    Lease lease{30};
    Process first{database.uri(), 101, lease};
    Process second{database.uri(), 202, lease};

    void end_lease(const Claim& claim) {
        database.value("UPDATE KUVRA_CHUNK SET LEASE_UNTIL = now() - interval '1 second' WHERE RUN = " +
                       std::to_string(claim.run) + " AND SEQ = " + std::to_string(claim.seq));
    }
    std::string installments() const {
        return database.value("SELECT string_agg(coalesce(Cuota::text, '-'), ',' ORDER BY KEY_A) FROM MSP");
    }
};

TEST_F(Ledger, ProcessesJoinOneRunAndEachChunkGoesToOneOfThem) {
    const RunJoined started = first.join();
    EXPECT_TRUE(started.started_here);
    EXPECT_EQ(started.loans, 5);
    EXPECT_EQ(started.chunks, 3);
    const RunJoined joined = second.join();
    EXPECT_EQ(joined.id, started.id);
    EXPECT_FALSE(joined.started_here);

    std::set<std::int64_t> claimed;
    for (Process* process : {&first, &second, &first}) {
        const std::optional<Claim> claim = process->ledger.claim(started.id);
        ASSERT_TRUE(claim);
        EXPECT_FALSE(claim->takeover);
        claimed.insert(claim->seq);
    }
    EXPECT_EQ(claimed.size(), 3u) << "no chunk claimed twice";
    EXPECT_FALSE(first.ledger.claim(started.id)) << "every chunk is held under a live lease";
    EXPECT_FALSE(second.ledger.claim(started.id));
}

TEST_F(Ledger, ChunkWhoseLeaseRanOutIsTakenOverAndTheEarlierSaveIsFenced) {
    const RunJoined run = first.join();
    second.join();
    const Claim lapsed = *first.ledger.claim(run.id);
    end_lease(lapsed);
    // The other process claims every chunk there is: the two pending, and
    // the one whose lease ran out.
    std::optional<Claim> taken;
    int claims = 0;
    while (const std::optional<Claim> claim = second.ledger.claim(run.id)) {
        ++claims;
        EXPECT_EQ(claim->takeover, claim->seq == lapsed.seq) << claim->seq;
        if (claim->seq == lapsed.seq) taken = claim;
    }
    EXPECT_EQ(claims, 3);
    ASSERT_TRUE(taken);
    EXPECT_GT(taken->attempt, lapsed.attempt) << "a new lease token";
    EXPECT_EQ(database.value("SELECT TAKEOVERS FROM KUVRA_RUN"), "1");

    const std::string before = installments();
    const SaveOutcome fenced = first.save(lapsed, 11);
    EXPECT_FALSE(fenced.saved);
    EXPECT_EQ(installments(), before) << "a refused save writes nothing";
    EXPECT_EQ(database.value("SELECT REFUSED_SAVES FROM KUVRA_RUN"), "1");

    const SaveOutcome saved = second.save(*taken, 22);
    EXPECT_TRUE(saved.saved);
    EXPECT_EQ(saved.changed, 2);
    EXPECT_NE(installments(), before);
    EXPECT_EQ(database.value("SELECT STATE FROM KUVRA_CHUNK WHERE SEQ = " + std::to_string(taken->seq)), "done");
}

TEST_F(Ledger, RunIsDoneOnceEveryChunkIsSaved) {
    const RunJoined run = first.join();
    std::vector<Claim> claims;
    while (const std::optional<Claim> claim = first.ledger.claim(run.id)) claims.push_back(*claim);
    ASSERT_EQ(claims.size(), 3u);
    for (std::size_t i = 0; i < claims.size(); ++i) {
        EXPECT_EQ(first.ledger.finish_if_done(run.id), RunLedger::RunEnd::running) << i << " chunks saved";
        EXPECT_TRUE(first.save(claims[i], 50).saved);
    }
    EXPECT_EQ(first.ledger.finish_if_done(run.id), RunLedger::RunEnd::done);
    EXPECT_EQ(installments(), "50,50,50,50,50");
    EXPECT_FALSE(first.ledger.claim(run.id));
}

TEST_F(Ledger, CancelledRunHandsOutNoMoreChunks) {
    const RunJoined run = first.join();
    ASSERT_TRUE(first.ledger.claim(run.id));
    database.value("UPDATE KUVRA_RUN SET STATE = 'cancelled', ENDED = now()");
    EXPECT_FALSE(second.ledger.claim(run.id));
    EXPECT_EQ(first.ledger.finish_if_done(run.id), RunLedger::RunEnd::cancelled);
}

}  // namespace
}  // namespace kuvra::host::shared_run
