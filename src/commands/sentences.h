// The sentences the core names (core/sentences.h) in the words the page
// shows and the stored rows keep, and the one hand-over of them to the core.
#pragma once

#include <string_view>

#include "core/sentences.h"

namespace commands::sentences {

namespace auth {
// The file's place is the Linux data directory (config.json beside mail.db);
// the build-time setting is the CMake cache entry the build really reads.
inline constexpr std::string_view kMissingClientId =
    "Google の client ID がありません。ビルド時に QUILLORY_OAUTH_CLIENT_ID を渡すか、"
    "~/.local/share/quillorydesk/config.json を置いてください。";
inline constexpr std::string_view kTimeout = "ログインが時間切れです。もう一度試してください";
inline constexpr std::string_view kCancelled = "ログインをキャンセルしました";
inline constexpr std::string_view kBrowserOpen =
    "標準ブラウザを開けませんでした。既定のブラウザ設定を確認して、もう一度ログインしてください。";
inline constexpr std::string_view kMissingRefreshToken =
    "Google が再同意を返しませんでした。アカウント選択で別のアカウントを選び、権限を許可してください。";
// "Keychain" names the store; where to look is the Linux keyring: the
// "Passwords and Keys" application (GNOME Keyring) or the desktop's Secret
// Service.
inline constexpr std::string_view kKeychainOwner =
    "このビルドから Keychain の認証情報にアクセスできません。「パスワードと鍵」(GNOME Keyring) などデスクトップの "
    "Secret Service で、このアプリに認証情報へのアクセスが許可されているか確認してください。"
    "認証情報は自動削除・平文保存していません。";
inline constexpr std::string_view kKeychainUnavailable =
    "Keychain を利用できません。「パスワードと鍵」(GNOME Keyring) などデスクトップの Secret Service が動いていて、"
    "キーリングのロックが解除されているか確認してやり直してください。認証情報を平文ファイルへ退避することはありません。";
inline constexpr std::string_view kOtherAccountToken = "更新したトークンが別の Google アカウントのものです";
inline constexpr std::string_view kDenied = "認証が拒否されました";
inline constexpr std::string_view kNoEmail = "Google がメールアドレスを返しませんでした";
// The loopback receiver's pages, shown in the browser tab.
inline constexpr std::string_view kSuccessPage =
    "<!doctype html>\n<meta charset=\"utf-8\">\n<title>Quillory</title>\n"
    "<p>認証情報を受け取りました。このタブを閉じて Quillory に戻ってください。</p>\n";
inline constexpr std::string_view kFailurePage =
    "<!doctype html>\n<meta charset=\"utf-8\">\n<title>Quillory</title>\n"
    "<p>認証を完了できませんでした。このタブを閉じて Quillory で結果を確認してください。</p>\n";
}  // namespace auth

namespace lifecycle {
inline constexpr std::string_view kStore = "アカウントの保存処理を完了できませんでした。もう一度お試しください。";
inline constexpr std::string_view kAuth =
    "認証情報を保存・整理できませんでした。「パスワードと鍵」(GNOME Keyring) などデスクトップの Secret Service で、"
    "キーリングのロック解除とアクセス許可を確認して再試行してください。";
inline constexpr std::string_view kReregistered =
    "削除待ちのアカウントが再登録されています。認証情報を保護するため整理を中止しました。";
}  // namespace lifecycle

namespace gmail {
// Transport texts, shown where a list can be retried by scrolling.
inline constexpr std::string_view kTimeoutText =
    "Gmail への接続がタイムアウトしました。一覧の末尾までスクロールすると再試行します。";
inline constexpr std::string_view kConnectionLostText =
    "Gmail への接続が切れました。一覧の末尾までスクロールすると再試行します。";

// Guidance texts of friendly_google_error.
inline constexpr std::string_view kApiDisabledText =
    "Gmail API がこの Google Cloud プロジェクトで有効になっていません。コンソールで Gmail API を有効化し、数分待って"
    "からアプリを再起動してください。\nhttps://console.cloud.google.com/apis/library/gmail.googleapis.com";
inline constexpr std::string_view kMissingScopeText =
    "Google ログインは通っていますが、Gmail を読む権限が付いていません。このアカウントを一度削除し、追加し直すときに "
    "Gmail のアクセスを許可してください。Google Cloud の Data Access に gmail.modify があるかも確認してください。";
inline constexpr std::string_view kAccessDeniedText =
    "この Google アカウントはアプリからの Gmail アクセスを拒否しています。個人 Gmail なら同意画面で「詳細 → Quillory "
    "に移動」から許可してください。Workspace なら管理者が未検証アプリをブロックしていることがあります。";

inline constexpr std::string_view kRateLimitedText =
    "Gmail API の利用上限に達しました。しばらく待ってから再試行してください";
inline constexpr std::string_view kOversizeText = "Gmail応答がサイズ上限を超えています";
inline constexpr std::string_view kQuotaDeferredText = "Gmail quota到達後のmetadata取得を保留しました";
inline constexpr std::string_view kUploadTooLargeText = "メールが Gmail の上限（35MiB）を超えています";
inline constexpr std::string_view kInvalidText = "添付データの形式が不正です";
}  // namespace gmail

namespace fs {
// Permission-denied refusals: links, wrong types, bad paths, same-file copies.
inline constexpr const char* kUnsafePathText = "通常ファイル以外・リンク・不正なパスは使用できません";
inline constexpr const char* kTooLargeText = "添付がサイズ上限を超えています（最大25MiB）";
inline constexpr const char* kTooLargeReadText = "添付が 25MB を超えています";
inline constexpr const char* kTooDeepText = "保存先の階層が深すぎます";
inline constexpr const char* kTooBigText = "保存容量が大きすぎます";
inline constexpr const char* kVerifyFailedText = "quarantine属性を確認できません";
inline constexpr const char* kOriginVerifyFailedText = "保存元の属性を確認できません";
}  // namespace fs

namespace store {
inline constexpr const char* kNoLocationText = "保存データの場所を確認できません";
inline constexpr const char* kBusyText =
    "保存データが使用中のため整理を完了できませんでした。同期が落ち着いてから、もう一度お試しください。";
inline constexpr const char* kInTransactionText = "保存領域の整理はトランザクション外で実行してください";
inline constexpr const char* kFailedText =
    "保存領域の整理を完了できませんでした。空き容量と保存先のアクセス権を確認し、もう一度お試しください。";
inline constexpr std::string_view kDiscardedText = "この下書きは破棄されています";
inline constexpr std::string_view kRecoveredSendText =
    "送信中にアプリが終了したため、Gmail 上の結果を確認しています。";
inline constexpr std::string_view kRecoveredOtherText = "処理中にアプリが終了したため、安全に再試行します。";
inline constexpr std::string_view kNoAccount = "アカウントがありません";
inline constexpr std::string_view kDiscardSendQueuedText =
    "送信待ちの下書きは破棄できません。送信の取り消し操作を使用してください。";
inline constexpr const char* kInUseText = "添付キャッシュが使用中です。後でもう一度お試しください。";
inline constexpr const char* kFileBusyText = "添付ファイルが使用中です";
inline constexpr const char* kNoSenderText = "送信元アドレスがありません";
inline constexpr std::string_view kNoRootText = "添付保存先がありません";
inline constexpr std::string_view kBadRootText = "添付保存先が不正です";
inline constexpr std::string_view kReselectText =
    "古い添付または不正な添付があります。添付を削除して再選択してください。";
inline constexpr std::string_view kBadSizeText = "添付サイズが不正です";
inline constexpr std::string_view kAreaFullText = "下書き添付の保存容量が上限です";
inline constexpr std::string_view kSourceMissingText = "転送元の添付を取得できません";
inline constexpr const char* kBadPathText = "添付キャッシュの参照パスが不正です";
inline constexpr std::string_view kListTooLargeText = fs::kTooLargeReadText;
// The notice after a damaged database was replaced, its holes filled in order.
inline constexpr std::string_view kDamagedReplaced =
    "メールデータベースが壊れていたため、新しく作り直しました。古いファイルは {} に保存してあります。";
inline constexpr std::string_view kDamagedNoAccounts = "アカウントを読み出せなかったため、もう一度追加してください。";
inline constexpr std::string_view kDamagedResync = "メールは Gmail から同期し直します。";
inline constexpr std::string_view kDamagedCarried = "未送信の操作 {} 件と下書き {} 件は引き継ぎました。";
inline constexpr std::string_view kParkedBySchemaUpdate =
    "更新前に送信処理が中断された可能性があるため、再送せず確認が必要です。";
// The account itself among a thread's participants.
inline constexpr std::string_view kSelfName = "自分";
}  // namespace store
namespace sync {
// A label operation whose row holds no snapshot (StoreError::Invariant).
inline constexpr std::string_view kNoUndoSnapshotText = "元状態snapshotがない操作は復元できません";
inline constexpr std::string_view kSourceNotFetchedText = "転送元のメールを取得してから再試行してください";
inline constexpr std::string_view kNotCachedOfflineText = "転送元の添付が未取得です。オンラインで再試行してください。";
inline constexpr std::string_view kNoDraftText =
    "Gmail の下書きが更新または削除されています。同期して開き直してください。";
inline constexpr std::string_view kChangedText = "Gmail の下書きが更新されています。同期して開き直してください。";
inline constexpr std::string_view kChangedRawText = "下書きが更新されました。開き直してください。";
inline constexpr std::string_view kNoRawText = "下書き本文がありません";
inline constexpr std::string_view kSendQueuedText = "この下書きは送信待ちです。送信を取り消してから編集してください。";
inline constexpr std::string_view kReconcilingText =
    "この下書きは照合中、または破棄済みです。同期後に確認してください。";
inline constexpr std::string_view kBodyTooLargeText = "本文が編集可能なサイズを超えています。Gmail で編集してください。";
// last_error of a send whose outcome is unknown; "{}" takes the failure's text.
inline constexpr std::string_view kUnknownOutcomeText =
    "送信結果を確認できません。Gmail 上で Message-ID を照合しています。「再試行」は照合のみを再実行し、「破棄」は送信"
    "を取り消して下書きに戻します: {}";
// last_error and "op-failed" of a send that ends without reaching Gmail: its
// copy was not found within the search window, or it cannot be searched for.
inline constexpr std::string_view kNotDeliveredText =
    "送信できませんでした。Gmail の送信済みにこのメールが見つかりません。下書きは残っています。「再試行」で送り直し、"
    "「破棄」で送信を取り消して下書きに戻します。";
// last_error and "op-failed" of an unknown send whose account is no longer
// signed in once its window has passed: it cannot be searched for.
inline constexpr std::string_view kSignedOutUnknownText =
    "送信されたか確認できませんでした。このアカウントはログアウトしているため Gmail の送信済みを照合できません。"
    "下書きは残っています。Gmail の送信済みを確認し、届いていなければ「再試行」で送り直してください。";
// "op-failed" for an unknown row that cannot be searched for.
inline constexpr std::string_view kNoMessageIdText =
    "Message-ID がないため送信結果を自動照合できません。Gmail の送信済みを確認し、届いていなければ「再試行」で送り直し、"
    "「破棄」で送信を取り消して下書きに戻してください。";
inline constexpr std::string_view kTooLargeText = fs::kTooLargeReadText;
inline constexpr std::string_view kAttachmentsTooLargeText = fs::kTooLargeReadText;
// A new message's notification without a From or a Subject header.
inline constexpr std::string_view kNoSenderTitle = "新着";
inline constexpr std::string_view kNoSubject = "(件名なし)";
}  // namespace sync

namespace mime {
inline constexpr std::string_view kNoRecipientsText = "宛先がありません";
inline constexpr std::string_view BODY_OMITTED_NOTICE =
    "このメールの本文は安全な表示上限を超えたため、省略されました。";
inline constexpr std::string_view kInlineImagesOmitted =
    "一部のインライン画像は、安全な表示上限を超えたため省略されました。";
}  // namespace mime

// The words of a sentence.
[[nodiscard]] std::string_view words(core::Sentence s);
// Hands words() to the core: once, at start, before any thread.
void hand_to_core();

}  // namespace commands::sentences
