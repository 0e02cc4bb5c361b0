// The page's text for each kind of command failure: the layer's prefix kept
// for store and message-building errors, left out for the command's own
// pool and transaction steps, the wrapped error's own text otherwise; and
// the kind the page decides on, from the error itself.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/error_text.h"
#include "commands/sentences.h"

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
         std::string(commands::sentences::auth::kMissingClientId)},
        {"lifecycle", core::auth::account_lifecycle::LifecycleError(busy), Failure::Kind::Lifecycle,
         std::string(commands::sentences::lifecycle::kStore)},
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

// Whether a text holds a Japanese character (a sentence the page shows as it comes).
bool japanese(std::string_view text) {
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        const auto b1 = static_cast<unsigned char>(text[i + 1]);
        if (b0 == 0xE3 && b1 >= 0x81 && b1 <= 0x83) return true;  // hiragana, katakana
        if (b0 >= 0xE4 && b0 <= 0xE9) return true;                 // common ideographs
    }
    return false;
}

TEST(ErrorKind, EachFailureNamesWhatThePageDecidesOn) {
    using commands::ErrorKind;
    using core::auth::AuthError;
    const st::StoreError busy = st::SqliteError{5, 5, "database is locked"};
    const st::StoreError full = st::SqliteError{13, 13, "database or disk is full"};
    const st::StoreError pool = st::PoolError{"timed out waiting for connection"};
    const st::StoreError no_space = core::IoError::from_errno(ENOSPC);
    const AuthError revoked = AuthError::grant_revoked(
        "Server returned error response: invalid_grant: Token has been expired or revoked.");
    struct Case {
        const char* name;
        Failure failure;
        ErrorKind kind;
    };
    const Case cases[] = {
        {"store", busy, ErrorKind::Store},
        {"store full", full, ErrorKind::DiskFull},
        {"store file full", no_space, ErrorKind::DiskFull},
        {"store file", st::StoreError(core::IoError::from_errno(EACCES)), ErrorKind::Io},
        {"store pool behind its prefix", pool, ErrorKind::Unexpected},
        {"store payload", st::StoreError::json("bad"), ErrorKind::Unexpected},
        {"store sentence", st::StoreError::invariant("アカウントがありません"), ErrorKind::Unexpected},
        {"own pool step", Failure::unprefixed(pool), ErrorKind::Store},
        {"own transaction", Failure::unprefixed(busy), ErrorKind::Unexpected},
        {"own transaction full", Failure::unprefixed(full), ErrorKind::DiskFull},
        {"staged attachment", Failure::staging(busy), ErrorKind::Unexpected},
        {"staged attachment full", Failure::staging(no_space), ErrorKind::DiskFull},
        {"builder", core::mime::build::BuildError(core::mime::build::BuildError::NoRecipients{}),
         ErrorKind::Unexpected},
        {"file step", core::IoError::other("permission denied"), ErrorKind::Unexpected},
        {"file step full", core::IoError::from_errno(ENOSPC), ErrorKind::DiskFull},
        {"gmail unreachable", GmailError::transport("connection reset"), ErrorKind::Offline},
        {"gmail never asked", GmailError::not_dispatched("offline"), ErrorKind::Offline},
        {"gmail 503", GmailError::http(503, "backend error"), ErrorKind::GmailUnavailable},
        {"gmail quota", GmailError::rate_limited(30), ErrorKind::GmailUnavailable},
        {"gmail 400", GmailError::http(400, "bad request"), ErrorKind::Gmail},
        {"gmail not found", GmailError::not_found(), ErrorKind::Gmail},
        {"gmail unreadable", GmailError::response("not json"), ErrorKind::Gmail},
        {"gmail unauthorized", GmailError::unauthorized(), ErrorKind::Auth},
        {"gmail refused locally", GmailError::invalid("empty id in request path"), ErrorKind::Unexpected},
        {"gmail token revoked", GmailError(revoked), ErrorKind::SignInAgain},
        {"gmail keyring", GmailError(AuthError::keychain_unavailable()), ErrorKind::KeyringLocked},
        {"gmail token store", GmailError(AuthError::store("locked")), ErrorKind::Auth},
        {"sync of store", SyncError(full), ErrorKind::DiskFull},
        {"sync of gmail", SyncError(GmailError::transport("connection reset")), ErrorKind::Offline},
        {"sync history id", SyncError::invalid_history_id("abc"), ErrorKind::Gmail},
        {"sign-in revoked", revoked, ErrorKind::SignInAgain},
        {"sign-in refused", AuthError::oauth("callback has duplicate parameters"), ErrorKind::Auth},
        {"sign-in state", AuthError::csrf(), ErrorKind::Auth},
        {"sign-in provider", AuthError::provider("access_denied"), ErrorKind::Auth},
        {"sign-in cancelled", AuthError::cancelled(), ErrorKind::Auth},
        {"sign-in unconfigured", AuthError::missing_client_id(), ErrorKind::Auth},
        {"keyring locked", AuthError::keychain_unavailable(), ErrorKind::KeyringLocked},
        {"keyring refuses this build", AuthError::keychain_owner(), ErrorKind::Auth},
        {"sign-in file", AuthError(core::IoError::from_errno(EACCES)), ErrorKind::Io},
        {"no session", AuthError::not_signed_in("a@example.com"), ErrorKind::Unexpected},
        // Its sentence says what to do; unlocking from the page is not it.
        {"account keyring step", core::auth::account_lifecycle::LifecycleError(AuthError::keychain_unavailable()),
         ErrorKind::Auth},
        {"account store step", core::auth::account_lifecycle::LifecycleError(busy), ErrorKind::Store},
        {"shell", core::DesktopError::emit("event is not UTF-8 text"), ErrorKind::Unexpected},
        {"fixed sentence", std::string_view("下書きIDがありません"), ErrorKind::Unexpected},
        {"fixed text of a kind", Failure(std::string("ipc: gone"), ErrorKind::Internal), ErrorKind::Internal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(commands::error_kind(c.failure), c.kind);
        const auto reply = commands::failure_reply(c.failure);
        EXPECT_EQ(reply.error, commands::error_text(c.failure));
        EXPECT_EQ(reply.kind, c.kind);
        // A queued operation keeps only the text: read back, it gives the
        // page the same decisions (the sentence before a raw text, the two
        // offers), so a changed prefix in a lower layer fails here.
        const auto stored = commands::stored_failure_kind(reply.error);
        // Its form says what its script does: a sentence for the user, or a raw text.
        EXPECT_EQ(commands::text_form(reply.error) != commands::TextForm::Raw, japanese(reply.error)) << reply.error;
        if (!japanese(reply.error)) {
            EXPECT_EQ(stored, c.kind) << reply.error;
        }
        EXPECT_EQ(stored == ErrorKind::SignInAgain, c.kind == ErrorKind::SignInAgain) << reply.error;
        EXPECT_EQ(stored == ErrorKind::KeyringLocked, c.kind == ErrorKind::KeyringLocked) << reply.error;
    }
}

TEST(ErrorKind, TheEnvelopeCarriesTheKindBesideTheText) {
    using commands::ErrorKind;
    using commands::Reply;
    EXPECT_EQ(Reply::failure("sqlite: busy", ErrorKind::Store).envelope(),
              R"({"ok":false,"error":"sqlite: busy","kind":"store"})");
    EXPECT_EQ(Reply::failure("x").envelope(), R"({"ok":false,"error":"x","kind":"unexpected"})");
    // A sentence says so after its kind; a raw text carries no form.
    EXPECT_EQ(Reply::failure("ログインをキャンセルしました", ErrorKind::Auth).envelope(),
              R"({"ok":false,"error":"ログインをキャンセルしました","kind":"auth","form":"sentence"})");
    // Every kind has its own name on the wire.
    std::set<std::string_view> names;
    for (int k = 0; k <= static_cast<int>(ErrorKind::Unexpected); ++k)
        names.insert(commands::kind_name(static_cast<ErrorKind>(k)));
    EXPECT_EQ(names, (std::set<std::string_view>{"offline", "sign_in_again", "auth", "keyring_locked",
                                                 "gmail_unavailable", "gmail", "disk_full", "store", "io",
                                                 "internal", "unexpected"}));
}

TEST(TextForm, TheFormOfEachTextTellsThePageHowToShowIt) {
    using commands::TextForm;
    namespace ge = commands::sentences::gmail;
    struct Case {
        std::string text;
        TextForm form;
    };
    const Case cases[] = {
        {"sqlite: database is locked", TextForm::Raw},
        {"", TextForm::Raw},
        {"ipc: HTTP 502", TextForm::Raw},
        {"caf\xc3\xa9 \xe2\x80\x94 \xe2\x82\xac", TextForm::Raw},  // Latin, a dash, the euro: not Japanese
        {"invalid \xe3", TextForm::Raw},                          // a cut sequence
        {"ログインをキャンセルしました", TextForm::Sentence},
        {"下書きIDがありません", TextForm::Sentence},
        {"x\xef\xbc\x88y", TextForm::Sentence},  // a full-width parenthesis
        {std::string(ge::kRateLimitedText), TextForm::Sentence},
        {std::string(ge::kTimeoutText), TextForm::SentenceWithListHint},
        {"not dispatched: " + std::string(ge::kConnectionLostText), TextForm::SentenceWithListHint},
        // The hint not at the end: a sentence all the same.
        {std::string(ge::kConnectionLostText) + " (2)", TextForm::Sentence},
    };
    for (const auto& c : cases) EXPECT_EQ(commands::text_form(c.text), c.form) << c.text;
    EXPECT_EQ(commands::form_name(TextForm::Raw), "raw");
    EXPECT_EQ(commands::form_name(TextForm::Sentence), "sentence");
    EXPECT_EQ(commands::form_name(TextForm::SentenceWithListHint), "sentence_with_list_hint");
}

TEST(TextForm, AQueuedOperationsFailureCarriesItsKindAndForm) {
    using Keys = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(commands::stored_failure_keys("http 400: bad"), (Keys{{"kind", "gmail"}}));
    EXPECT_EQ(commands::stored_failure_keys("transport: " + std::string(commands::sentences::gmail::kTimeoutText)),
              (Keys{{"kind", "offline"}, {"form", "sentence_with_list_hint"}}));
    EXPECT_EQ(commands::stored_failure_keys("操作が見つかりません。"), (Keys{{"kind", "unexpected"}, {"form", "sentence"}}));
}

}  // namespace
