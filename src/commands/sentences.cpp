/*
 * Turns a sentence identifier of the core into the text kept for it on this side, so the core can
 * name a sentence without holding its wording. The lookup is a plain switch over named constants,
 * with no shared state and no allocation. hand_to_core passes the lookup's address to the core,
 * and control then comes back here through that pointer. That call therefore has to happen before
 * the core can get any words from here.
 */
#include "commands/sentences.h"

namespace commands::sentences {

// Returns a view of the constant itself and copies nothing, so every constant named here must
// outlive the use of the view. S::StoreBusy, for example, gives store::kBusyText.
std::string_view words(core::Sentence s) {
    using S = core::Sentence;
    // With no default label, a compiler that warns about unhandled enumerators can point out one
    // added to core::Sentence without a case here.
    switch (s) {
        case S::AuthMissingClientId: return auth::kMissingClientId;
        case S::AuthTimeout: return auth::kTimeout;
        case S::AuthCancelled: return auth::kCancelled;
        case S::AuthBrowserOpen: return auth::kBrowserOpen;
        case S::AuthMissingRefreshToken: return auth::kMissingRefreshToken;
        case S::AuthKeychainOwner: return auth::kKeychainOwner;
        case S::AuthKeychainUnavailable: return auth::kKeychainUnavailable;
        case S::AuthOtherAccountToken: return auth::kOtherAccountToken;
        case S::AuthDenied: return auth::kDenied;
        case S::AuthNoEmail: return auth::kNoEmail;
        case S::AuthReceivedPage: return auth::kSuccessPage;
        case S::AuthFailedPage: return auth::kFailurePage;
        case S::LifecycleStore: return lifecycle::kStore;
        case S::LifecycleAuth: return lifecycle::kAuth;
        case S::LifecycleReregistered: return lifecycle::kReregistered;
        case S::GmailTimeout: return gmail::kTimeoutText;
        case S::GmailConnectionLost: return gmail::kConnectionLostText;
        case S::GmailApiDisabled: return gmail::kApiDisabledText;
        case S::GmailMissingScope: return gmail::kMissingScopeText;
        case S::GmailAccessDenied: return gmail::kAccessDeniedText;
        case S::GmailRateLimited: return gmail::kRateLimitedText;
        case S::GmailOversize: return gmail::kOversizeText;
        case S::GmailQuotaDeferred: return gmail::kQuotaDeferredText;
        case S::GmailUploadTooLarge: return gmail::kUploadTooLargeText;
        case S::GmailAttachmentInvalid: return gmail::kInvalidText;
        case S::FsUnsafePath: return fs::kUnsafePathText;
        case S::FsTooLarge: return fs::kTooLargeText;
        // Distinct from FsTooLarge just above: this one returns kTooLargeReadText, that one
        // kTooLargeText. Swapping them would still compile and only change the text.
        case S::AttachmentsOver25MB: return fs::kTooLargeReadText;
        case S::FsTooDeep: return fs::kTooDeepText;
        // An enumerator's prefix does not settle the namespace: this one takes its text from fs,
        // while AttachmentCacheInUse and AttachmentFileBusy take theirs from store. Go by the
        // constant when adding a case.
        case S::StorageTooBig: return fs::kTooBigText;
        case S::FsQuarantineUnverified: return fs::kVerifyFailedText;
        case S::FsOriginUnverified: return fs::kOriginVerifyFailedText;
        case S::MimeNoRecipients: return mime::kNoRecipientsText;
        case S::MimeBodyOmitted: return mime::BODY_OMITTED_NOTICE;
        case S::MimeInlineImagesOmitted: return mime::kInlineImagesOmitted;
        case S::StoreNoLocation: return store::kNoLocationText;
        case S::StoreBusy: return store::kBusyText;
        case S::StoreInTransaction: return store::kInTransactionText;
        case S::StoreMaintenanceFailed: return store::kFailedText;
        case S::DraftDiscarded: return store::kDiscardedText;
        case S::DraftDiscardSendQueued: return store::kDiscardSendQueuedText;
        case S::QueueRecoveredSend: return store::kRecoveredSendText;
        case S::QueueRecoveredOther: return store::kRecoveredOtherText;
        case S::NoAccount: return store::kNoAccount;
        case S::AttachmentCacheInUse: return store::kInUseText;
        case S::AttachmentFileBusy: return store::kFileBusyText;
        case S::NoSender: return store::kNoSenderText;
        case S::StagedNoRoot: return store::kNoRootText;
        case S::StagedBadRoot: return store::kBadRootText;
        case S::StagedReselect: return store::kReselectText;
        case S::StagedBadSize: return store::kBadSizeText;
        case S::StagedAreaFull: return store::kAreaFullText;
        case S::StagedSourceMissing: return store::kSourceMissingText;
        case S::CleanupBadPath: return store::kBadPathText;
        case S::DamagedReplaced: return store::kDamagedReplaced;
        case S::DamagedNoAccounts: return store::kDamagedNoAccounts;
        case S::DamagedResync: return store::kDamagedResync;
        case S::DamagedCarried: return store::kDamagedCarried;
        case S::SelfName: return store::kSelfName;
        case S::ParkedBySchemaUpdate: return store::kParkedBySchemaUpdate;
        case S::NoUndoSnapshot: return sync::kNoUndoSnapshotText;
        case S::ForwardSourceNotFetched: return sync::kSourceNotFetchedText;
        case S::ForwardNotCachedOffline: return sync::kNotCachedOfflineText;
        case S::RemoteDraftGone: return sync::kNoDraftText;
        case S::RemoteDraftChanged: return sync::kChangedText;
        case S::RemoteDraftChangedRaw: return sync::kChangedRawText;
        case S::RemoteDraftNoRaw: return sync::kNoRawText;
        case S::RemoteDraftSendQueued: return sync::kSendQueuedText;
        case S::RemoteDraftReconciling: return sync::kReconcilingText;
        case S::RemoteDraftBodyTooLarge: return sync::kBodyTooLargeText;
        case S::SendUnknownOutcome: return sync::kUnknownOutcomeText;
        case S::SendNotDelivered: return sync::kNotDeliveredText;
        case S::SendSignedOutUnknown: return sync::kSignedOutUnknownText;
        case S::SendNoMessageId: return sync::kNoMessageIdText;
        // Kept apart from NoSender, which returns store::kNoSenderText, so each of the two can be
        // worded without touching the other.
        case S::NewMailNoSender: return sync::kNoSenderTitle;
        case S::NewMailNoSubject: return sync::kNoSubject;
    }
    // Reached only when s matches no case, such as a number cast to the enum. The empty view has a
    // null data pointer, so a caller has to go by its size and not read data() as a C string.
    return {};
}

// A plain function pointer stays valid for the whole run and needs no object kept alive beside it.
// The parameter and return type of words must keep fitting what the core accepts, or this call no
// longer compiles.
void hand_to_core() { core::use_sentence_words(&words); }

}  // namespace commands::sentences
