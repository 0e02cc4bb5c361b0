// The page's text for each kind of command failure: the layer's prefix kept
// for store and message-building errors, left out for the command's own
// pool and transaction steps, the wrapped error's own text otherwise.
#include <gtest/gtest.h>

#include "commands/error_text.h"

namespace {

using commands::Failure;
namespace st = core::store;
using core::gmail::error::GmailError;
using core::sync::initial::SyncError;

TEST(ErrorText, EachKindGivesThePagesExactText) {
    const st::StoreError busy = st::SqliteError{5, 5, "database is locked"};
    const st::StoreError pool = st::PoolError{"timed out waiting for connection"};
    const st::StoreError no_account = st::StoreError::invariant("アカウントがありません");
    struct Case {
        const char* name;
        Failure failure;
        Failure::Kind kind;
        std::string text;
    };
    const Case cases[] = {
        {"store sqlite", busy, Failure::Kind::Store, "sqlite: database is locked"},
        {"store pool", pool, Failure::Kind::Store, "pool: timed out waiting for connection"},
        {"store invariant", no_account, Failure::Kind::Store, "invariant: アカウントがありません"},
        {"store no row", st::StoreError(st::SqliteError::no_rows()), Failure::Kind::Store,
         "sqlite: query returned no rows"},
        {"own pool step", Failure::unprefixed(pool), Failure::Kind::Unprefixed, "timed out waiting for connection"},
        {"own transaction", Failure::unprefixed(busy), Failure::Kind::Unprefixed, "database is locked"},
        {"staged attachment", Failure::staging(no_account), Failure::Kind::Staging,
         "mime: invariant: アカウントがありません"},
        {"builder", core::mime::build::BuildError(core::mime::build::BuildError::NoRecipients{}), Failure::Kind::Build,
         "宛先がありません"},
        {"builder mime", core::mime::build::BuildError(core::mime::build::BuildError::Mime{"bad header"}),
         Failure::Kind::Build, "mime: bad header"},
        {"file step", core::IoError::other("permission denied"), Failure::Kind::Io, "permission denied"},
        {"gmail", GmailError::not_found(), Failure::Kind::Gmail, "not found"},
        {"gmail http", GmailError::http(500, "backend error"), Failure::Kind::Gmail, "http 500: backend error"},
        {"sync of store", SyncError(busy), Failure::Kind::Sync, "sqlite: database is locked"},
        {"sync of gmail", SyncError(GmailError::transport("connection reset")), Failure::Kind::Sync,
         "transport: connection reset"},
        {"sync history id", SyncError::invalid_history_id("abc"), Failure::Kind::Sync,
         "invalid Gmail history id: abc"},
        {"sync history record", SyncError::invalid_history_record("no id"), Failure::Kind::Sync,
         "invalid Gmail history record: no id"},
        {"auth", core::auth::AuthError::missing_client_id(), Failure::Kind::Auth,
         std::string(core::auth::texts::kMissingClientId)},
        {"lifecycle", core::auth::account_lifecycle::LifecycleError(busy), Failure::Kind::Lifecycle,
         std::string(core::auth::account_lifecycle::texts::kStore)},
        {"no session", core::auth::AuthError::not_signed_in("a@example.com"), Failure::Kind::Auth,
         "not signed in: a@example.com"},
        {"shell directory", core::DesktopError::directory("cannot use the cache directory /x: gone"),
         Failure::Kind::Desktop, "cannot use the cache directory /x: gone"},
        {"shell event", core::DesktopError::emit("event is not UTF-8 text"), Failure::Kind::Desktop,
         "event is not UTF-8 text"},
        {"fixed text", std::string_view("下書きIDがありません"), Failure::Kind::Text, "下書きIDがありません"},
        {"lower layer's text", std::string("not signed in: a@example.com"), Failure::Kind::Text,
         "not signed in: a@example.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.failure.kind(), c.kind);
        EXPECT_EQ(commands::error_text(c.failure), c.text);
    }
}

}  // namespace
