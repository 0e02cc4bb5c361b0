// Accounts signed in against the fake Google service over a temporary
// store, with the session factory the rounds and the warm-up take, a
// recording change callback and a recording worker context.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/sync/rounds.h"
#include "core/sync/sync_fixture.h"
#include "core/sync/workers.h"

namespace rounds_test {

using namespace sync_test;
namespace h = core::sync::history;
namespace w = core::sync::workers;

// What a worker context told the page, in order.
struct Recorded {
    // Mutable so that the const copy functions can lock it. The callbacks of context() and
    // on_change() take it for each write.
    mutable std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;  // (event, payload)
    std::vector<h::AccountSyncChange> changes;
    // This list and notified have no copy function; tests read them directly once the call that
    // fills them has returned.
    std::vector<bool> network;  // publish_network_state calls
    std::vector<std::vector<h::NewMail>> notified;
    std::vector<std::string> lookups;  // session lookups, in order

    std::vector<h::AccountSyncChange> changes_copy() const {
        std::lock_guard l(mutex);
        return changes;
    }
    std::vector<std::string> lookups_copy() const {
        std::lock_guard l(mutex);
        return lookups;
    }
    std::vector<std::pair<std::string, std::string>> events_copy() const {
        std::lock_guard l(mutex);
        return events;
    }
};

// Everything the callbacks see goes into recorded, and the rounds, the context and the tests share
// one set of locks, so a test can make an account busy by holding its lock.
class RoundsFixture : public SyncFixture {
protected:
    void SetUp() override {
        // The base creates the session that the next line stores, so it has to run first.
        SyncFixture::SetUp();
        sessions[std::string(kAccount)] = session;
    }

    // Adds only the session. A test that wants a round to take the account must also put its row
    // into the store.
    void sign_in(const std::string& account) {
        sessions[account] = std::make_shared<core::auth::AccountSession>(core::auth::AccountSession::from_refresh_token(
            account, google.issue_refresh_token(account), http, google.auth_config(), clock));
    }

    // The returned function refers to this fixture and must not outlive it. The map has no lock of
    // its own, so change sessions only between runs.
    core::sync::scheduler::SessionLookup lookup() {
        return [this](std::string_view account)
                   -> std::expected<std::shared_ptr<const core::auth::AccountSession>, core::auth::AuthError> {
            {
                std::lock_guard l(recorded.mutex);
                // Recorded before the search, so a lookup that finds no session counts as well.
                recorded.lookups.emplace_back(account);
            }
            auto it = sessions.find(std::string(account));
            if (it == sessions.end()) return std::unexpected(core::auth::AuthError::not_signed_in(std::string(account)));
            return it->second;
        };
    }
    // Gmail requests and batch requests go to two separate fake hosts, and the client keeps time
    // by the fixture's clock.
    core::gmail::client::ClientOptions options() const {
        core::gmail::client::ClientOptions o;
        o.clock = &clock;
        o.gmail_host = google.base_url();
        o.batch_host = apis.base_url();
        return o;
    }
    core::sync::scheduler::SessionFactory factory() {
        return core::sync::scheduler::make_session_factory(lookup(), http, options());
    }
    h::ChangeCallback on_change() {
        return [this](const h::AccountSyncChange& c) {
            std::lock_guard l(recorded.mutex);
            recorded.changes.push_back(c);
        };
    }

    // Each call builds a new context by value, so a test can replace a callback such as emit
    // without touching another context. The callbacks refer to the fixture and write to the same
    // recorded lists.
    w::Context context() {
        w::Context ctx{
            .pool = *pool,
            .locks = locks,
            .http = http,
            .clock = &clock,
            .cache_dir = [this]() -> std::expected<std::filesystem::path, core::DesktopError> { return dir / "cache"; },
            .session = lookup(),
            .gmail = options(),
            .emit = [this](std::string_view event, std::string payload) -> std::expected<void, core::DesktopError> {
                std::lock_guard l(recorded.mutex);
                recorded.events.emplace_back(event, std::move(payload));
                return {};
            },
            .emit_threads_changed = on_change(),
            .publish_network_state =
                [this](bool offline) {
                    std::lock_guard l(recorded.mutex);
                    recorded.network.push_back(offline);
                },
            .notify_new_mail =
                [this](const std::vector<h::NewMail>& m) {
                    std::lock_guard l(recorded.mutex);
                    recorded.notified.push_back(m);
                },
            .failure_keys = {},
        };
        return ctx;
    }

    // Initial synchronisation of one account, then a clean request log.
    void synced(const std::string& account = std::string(kAccount)) {
        // Throws if the account has no session; call sign_in first for any account but kAccount.
        auto c = core::gmail::client::GmailClient(http, sessions.at(account), options());
        auto s = core::sync::initial::sync_initial(c, *pool, account, clock);
        // A failed assertion leaves only this helper, not the test that called it.
        ASSERT_TRUE(s) << s.error().text();
        gmail.clear_log();
    }
    void set_active(const std::string& account) const {
        auto c = conn();
        // One statement marks the given account and unmarks the rest. An unknown id therefore
        // leaves no account active, which tests use to make kAccount inactive.
        must(c->execute("UPDATE accounts SET is_active = (id = ?1)", account));
    }
    // Empty when the key was never stored, which tests tell apart from a stored "0".
    std::optional<std::string> kv(const std::string& key) const {
        auto c = conn();
        return must(core::store::get_kv(*c, key));
    }
    void put_kv(const std::string& key, const std::string& value) const {
        auto c = conn();
        must(core::store::set_kv(*c, key, value));
    }
    // The key goes into the sender, subject, Message-ID and body, so different keys give distinct
    // messages. The empty line after the headers starts the body.
    std::string mail(const std::string& k) const {
        return "From: Sender " + k + " <s" + k + "@example.org>\r\nTo: " + std::string(kAccount) + "\r\nSubject: " +
               k + "\r\nMessage-ID: <" + k + "@example.org>\r\nContent-Type: text/plain\r\n\r\nBody " + k + "\r\n";
    }

    std::shared_ptr<core::sync::coordinator::AccountSyncCoordinator> locks =
        std::make_shared<core::sync::coordinator::AccountSyncCoordinator>();
    // Sessions by account id; removing an entry signs that account out for the next lookup.
    std::map<std::string, std::shared_ptr<core::auth::AccountSession>> sessions;
    Recorded recorded;
};

}  // namespace rounds_test
