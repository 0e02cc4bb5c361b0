// The texts that tell a user where to look name what a Linux desktop has:
// the keyring's application and the Secret Service, the build setting the
// build reads, the Linux data directory. Each is held to its literal.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "commands/mod.h"
#include "core/auth/account_lifecycle.h"
#include "core/auth/error.h"

namespace {

TEST(LinuxTexts, EachTextThatSendsTheUserSomewhereNamesALinuxPlace) {
    struct Case {
        const char* name;
        std::string actual;
        std::string_view want;
    };
    const Case cases[] = {
        {"missing client id", core::auth::AuthError::missing_client_id().text(),
         "Google の client ID がありません。ビルド時に QUILLORY_OAUTH_CLIENT_ID を渡すか、"
         "~/.local/share/quillorydesk/config.json を置いてください。"},
        {"keychain owner", core::auth::AuthError::keychain_owner().text(),
         "このビルドから Keychain の認証情報にアクセスできません。「パスワードと鍵」(GNOME Keyring) などデスクトップの "
         "Secret Service で、このアプリに認証情報へのアクセスが許可されているか確認してください。"
         "認証情報は自動削除・平文保存していません。"},
        {"keychain unavailable", core::auth::AuthError::keychain_unavailable().text(),
         "Keychain を利用できません。「パスワードと鍵」(GNOME Keyring) などデスクトップの Secret Service が動いていて、"
         "キーリングのロックが解除されているか確認してやり直してください。認証情報を平文ファイルへ退避することはありません。"},
        {"account lifecycle", core::auth::account_lifecycle::LifecycleError(core::auth::AuthError::keychain_owner()).text(),
         "認証情報を保存・整理できませんでした。「パスワードと鍵」(GNOME Keyring) などデスクトップの Secret Service "
         "で、キーリングのロック解除とアクセス許可を確認して再試行してください。"},
        {"credential cleanup", std::string(commands::kCredentialCleanupText),
         "削除したアカウントの認証情報を整理できませんでした。「パスワードと鍵」(GNOME Keyring) などデスクトップの "
         "Secret Service で、キーリングのロック解除とアクセス許可を確認してください。"
         "設定の「保存領域を整理」または再起動で再試行します。"},
    };
    // Places and settings a Linux user cannot act on.
    constexpr std::string_view kMacOnly[] = {"キーチェーンアクセス", "署名", "LARKSPUR_CLIENT_ID", "Library/",
                                             "Application Support"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.actual, c.want);
        for (auto bad : kMacOnly) EXPECT_EQ(c.actual.find(bad), std::string::npos) << bad;
    }
}

}  // namespace
