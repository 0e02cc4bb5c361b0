// The registry of signed-in sessions: one per address, replaced on a second
// sign-in, listed sorted, and safe to change from many threads at once.
#include "core/auth/session_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using core::auth::AccountSession;
using core::auth::SessionRegistry;

AccountSession session_of(const std::string& email, const std::string& refresh = "r") {
    return AccountSession::from_refresh_token(email, refresh, nullptr, core::auth::AuthConfig{});
}

TEST(SessionRegistry, OneSessionPerAddressListedSorted) {
    SessionRegistry registry;
    EXPECT_EQ(registry.find("a@example.com"), nullptr);
    EXPECT_TRUE(registry.emails().empty());

    auto c = registry.put(session_of("c@example.com"));
    auto a1 = registry.put(session_of("a@example.com", "r1"));
    auto a2 = registry.put(session_of("a@example.com", "r2"));  // replaces the first
    EXPECT_NE(a1, a2);
    EXPECT_EQ(registry.find("a@example.com"), a2);
    EXPECT_EQ(registry.find("c@example.com"), c);
    EXPECT_EQ(registry.find("A@example.com"), nullptr);  // addresses as given
    EXPECT_EQ(registry.emails(), (std::vector<std::string>{"a@example.com", "c@example.com"}));

    EXPECT_TRUE(registry.remove("a@example.com"));
    EXPECT_FALSE(registry.remove("a@example.com"));
    EXPECT_EQ(registry.find("a@example.com"), nullptr);
    EXPECT_EQ(a2->email(), "a@example.com");  // holders keep theirs
    EXPECT_EQ(registry.emails(), (std::vector<std::string>{"c@example.com"}));
}

TEST(SessionRegistry, ManyThreadsChangeItAtOnceAndNoChangeIsLost) {
    // Each thread signs its address in and out, looking up the others as it
    // goes; the odd ones end signed in. A lost or torn update shows in the
    // final list.
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    SessionRegistry registry;
    std::vector<std::string> kept;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            const std::string email = "u" + std::to_string(t) + "@example.com";
            if (t % 2 == 1) kept.push_back(email);
            threads.emplace_back([&registry, email, t] {
                for (int i = 0; i < kRounds; ++i) {
                    auto mine = registry.put(session_of(email));
                    EXPECT_EQ(registry.find(email), mine);
                    (void)registry.find("u" + std::to_string((t + 1) % kThreads) + "@example.com");
                    (void)registry.emails();
                    EXPECT_TRUE(registry.remove(email));
                }
                if (t % 2 == 1) (void)registry.put(session_of(email));
            });
        }
    }
    EXPECT_EQ(registry.emails(), kept);
}

}  // namespace
