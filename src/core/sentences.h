// The sentences the core says to the user, named here and worded at the
// command edge (commands/sentences.cpp). The edge hands its words over once at
// start, before any thread; the core's errors and the rows it stores then
// read exactly as the edge words them.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace core {

enum class Sentence {
    // Signing in, the token and the keyring.
    AuthMissingClientId,
    AuthTimeout,
    AuthCancelled,
    AuthBrowserOpen,
    AuthMissingRefreshToken,
    AuthKeychainOwner,
    AuthKeychainUnavailable,
    AuthOtherAccountToken,  // a refreshed token names another account
    AuthDenied,             // the provider's error other than access_denied
    AuthNoEmail,            // the user-info answer named no address
    AuthReceivedPage,       // the loopback receiver's page after a good redirect
    AuthFailedPage,         // … after any other request
    // Adding and removing an account.
    LifecycleStore,
    LifecycleAuth,
    LifecycleReregistered,
    // Gmail's answers and the client's own refusals.
    GmailTimeout,
    GmailConnectionLost,
    GmailApiDisabled,
    GmailMissingScope,
    GmailAccessDenied,
    GmailRateLimited,
    GmailOversize,
    GmailQuotaDeferred,
    GmailUploadTooLarge,
    GmailAttachmentInvalid,
    // Files: their paths, sizes and marks.
    FsUnsafePath,
    FsTooLarge,           // a file over the attachment limit, while it is written or copied
    AttachmentsOver25MB,  // a file read, a message's or a draft's attachments
    FsTooDeep,
    StorageTooBig,
    FsQuarantineUnverified,
    FsOriginUnverified,
    // Messages built and shown.
    MimeNoRecipients,
    MimeBodyOmitted,          // replaces a body over its display limit
    MimeInlineImagesOmitted,  // follows a page whose inline images were cut
    // The store.
    StoreNoLocation,
    StoreBusy,
    StoreInTransaction,
    StoreMaintenanceFailed,
    DraftDiscarded,
    DraftDiscardSendQueued,
    QueueRecoveredSend,   // kept in a send's row after the program ended mid-send
    QueueRecoveredOther,  // … in any other operation's row
    NoAccount,
    AttachmentCacheInUse,
    AttachmentFileBusy,
    NoSender,
    StagedNoRoot,
    StagedBadRoot,
    StagedReselect,
    StagedBadSize,
    StagedAreaFull,
    StagedSourceMissing,
    CleanupBadPath,
    DamagedReplaced,  // holes: where the old file was kept
    DamagedNoAccounts,
    DamagedResync,
    DamagedCarried,  // holes: the operations and the drafts carried over
    SelfName,        // the account itself among a thread's participants
    ParkedBySchemaUpdate,  // a send an older program may have begun, parked by the schema update
    // Synchronisation and the outbox.
    NoUndoSnapshot,
    ForwardSourceNotFetched,
    ForwardNotCachedOffline,
    RemoteDraftGone,
    RemoteDraftChanged,
    RemoteDraftChangedRaw,
    RemoteDraftNoRaw,
    RemoteDraftSendQueued,
    RemoteDraftReconciling,
    RemoteDraftBodyTooLarge,
    SendUnknownOutcome,  // holes: the failure's text
    SendNotDelivered,
    SendSignedOutUnknown,
    SendNoMessageId,
    NewMailNoSender,   // a new message's notification title without a From header
    NewMailNoSubject,  // … its subject without a Subject header
};

// The edge's words for each sentence; they live as long as the program.
using SentenceWords = std::string_view (*)(Sentence);

// Once, before any thread starts.
void use_sentence_words(SentenceWords words);

// The words of `s`. A program that never handed words over gets
// "sentence <number>", which names what is missing.
[[nodiscard]] std::string sentence(Sentence s);
// The words of `s` with each "{}" in them replaced by the next of `holes`.
[[nodiscard]] std::string sentence(Sentence s, std::initializer_list<std::string_view> holes);

}  // namespace core
