/*
 * Pins the kind, the display text and the debug text of authentication errors, one table row per
 * way of building one. Rows are made either by a named factory or by conversion from an HTTP, URL
 * or I/O error, and a single loop runs the same checks on each. The loop also ties the kind to the
 * cause accessors, so an error that wraps another must expose it and the rest must expose none.
 */
#include <gtest/gtest.h>

#include "core/auth/error.h"

namespace core::auth {
namespace {

// Texts are compared in full, so any change of wording, the Japanese sentences included, has to be
// made in this table too.
TEST(AuthError, DisplayTextsOfEveryVariant) {
    struct Case {
        AuthError err;
        AuthError::Kind kind;
        std::string text;
        std::string debug;
    };
    // The last three rows initialise err straight from another error type, which compiles only
    // while those conversions to AuthError are implicit. A detail appears after a prefix in text
    // and quoted in debug: oauth("X") gives oauth: X and OAuth("X").
    const Case cases[] = {
        {AuthError::missing_client_id(), AuthError::Kind::MissingClientId,
         "Google の client ID がありません。ビルド時に QUILLORY_OAUTH_CLIENT_ID を渡すか、~/.local/share/quillorydesk/"
         "config.json を置いてください。",
         "MissingClientId"},
        {AuthError::oauth("X"), AuthError::Kind::OAuth, "oauth: X", "OAuth(\"X\")"},
        {AuthError::timeout(), AuthError::Kind::Timeout, "ログインが時間切れです。もう一度試してください", "Timeout"},
        {AuthError::csrf(), AuthError::Kind::Csrf, "csrf state mismatch", "Csrf"},
        {AuthError::provider("X"), AuthError::Kind::Provider, "authorization server returned error: X",
         "Provider(\"X\")"},
        {AuthError::cancelled(), AuthError::Kind::Cancelled, "ログインをキャンセルしました", "Cancelled"},
        {AuthError::browser_open(), AuthError::Kind::BrowserOpen,
         "標準ブラウザを開けませんでした。既定のブラウザ設定を確認して、もう一度ログインしてください。", "BrowserOpen"},
        {AuthError::missing_refresh_token(), AuthError::Kind::MissingRefreshToken,
         "Google が再同意を返しませんでした。アカウント選択で別のアカウントを選び、権限を許可してください。",
         "MissingRefreshToken"},
        {AuthError::store("locked"), AuthError::Kind::Store, "token store: locked", "Store(\"locked\")"},
        {AuthError::keychain_owner(), AuthError::Kind::KeychainOwner,
         "このビルドから Keychain の認証情報にアクセスできません。「パスワードと鍵」(GNOME Keyring) などデスクトップの "
         "Secret Service で、このアプリに認証情報へのアクセスが許可されているか確認してください。"
         "認証情報は自動削除・平文保存していません。",
         "KeychainOwner"},
        {AuthError::keychain_unavailable(), AuthError::Kind::KeychainUnavailable,
         "Keychain を利用できません。「パスワードと鍵」(GNOME Keyring) などデスクトップの Secret Service が動いていて、"
         "キーリングのロックが解除されているか確認してやり直してください。認証情報を平文ファイルへ退避することはありません。",
         "KeychainUnavailable"},
        {AuthError::not_signed_in("a@example.com"), AuthError::Kind::NotSignedIn, "not signed in: a@example.com",
         "NotSignedIn(\"a@example.com\")"},
        {http::HttpError::timed_out("operation timed out"), AuthError::Kind::Http, "http: operation timed out",
         "Http(HttpError { timeout, \"operation timed out\" })"},
        {http::UrlError{"relative URL without a base"}, AuthError::Kind::Url, "url: relative URL without a base",
         "Url(\"relative URL without a base\")"},
        {IoError::other("boom"), AuthError::Kind::Io, "io: boom", "Io(\"boom\")"},
    };
    for (const auto& c : cases) {
        // The debug text starts with the variant's name, so it serves as the row's label in a
        // failure.
        SCOPED_TRACE(c.debug);
        EXPECT_EQ(c.err.kind(), c.kind);
        EXPECT_EQ(c.err.text(), c.text);
        EXPECT_EQ(c.err.debug(), c.debug);
        // True when at least one of the three cause accessors returns something. A timeout shows
        // the difference: AuthError::timeout() has kind Timeout and no cause, while a converted
        // HttpError::timed_out has kind Http and carries one.
        const bool has_cause = c.err.http_error() || c.err.url_error() || c.err.io_error();
        EXPECT_EQ(has_cause, c.kind == AuthError::Kind::Http || c.kind == AuthError::Kind::Url ||
                                 c.kind == AuthError::Kind::Io);
    }
}

}  // namespace
}  // namespace core::auth
