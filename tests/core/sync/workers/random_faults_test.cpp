// The fake's seeded random faults: one account's requests meet them with
// the given probability, the same seed draws the same faults, and other
// accounts and injected faults are left as they were.
#include <gtest/gtest.h>

#include "core/sync/sync_fixture.h"

namespace {

using namespace sync_test;

class RandomFaults : public SyncFixture {
protected:
    // One profile request per step; 'x' where it met a fault.
    std::string pattern(std::size_t n) {
        std::string out;
        const auto c = client();
        for (std::size_t i = 0; i < n; ++i) out += c.get_profile() ? '.' : 'x';
        return out;
    }
};

TEST_F(RandomFaults, TheSameSeedDrawsTheSameFaultsAtTheGivenRate) {
    const std::vector<GmailFault> kinds = {GmailFault(GmailFault::NotFound), GmailFault(GmailFault::BadRequest)};
    gmail.set_random_faults(std::string(kAccount), 42, 0.5, kinds);
    const auto first = pattern(30);
    const auto met = gmail.random_faults_met(std::string(kAccount));
    EXPECT_EQ(static_cast<std::size_t>(std::count(first.begin(), first.end(), 'x')), met);
    EXPECT_GT(met, 5u);
    EXPECT_LT(met, 25u);

    gmail.set_random_faults(std::string(kAccount), 42, 0.5, kinds);
    EXPECT_EQ(pattern(30), first);
    gmail.set_random_faults(std::string(kAccount), 43, 0.5, kinds);
    EXPECT_NE(pattern(30), first);

    gmail.set_random_faults(std::string(kAccount), 42, 0.0, kinds);
    EXPECT_EQ(pattern(10), std::string(10, '.'));
    gmail.set_random_faults(std::string(kAccount), 42, 1.0, kinds);
    EXPECT_EQ(pattern(10), std::string(10, 'x'));

    // An injected fault comes first and draws nothing.
    gmail.set_random_faults(std::string(kAccount), 42, 0.0, kinds);
    gmail.inject(GmailFault(GmailFault::NotFound, 2));
    EXPECT_EQ(pattern(3), "xx.");
    EXPECT_EQ(gmail.random_faults_met(std::string(kAccount)), 0u);

    gmail.clear_random_faults(std::string(kAccount));
    gmail.set_random_faults("someone@example.com", 42, 1.0, kinds);
    EXPECT_EQ(pattern(5), std::string(5, '.'));
}

}  // namespace
