# Read by CTest through tests/gtest_suites.cmake while it registers each
# program's suites: every test named here runs as a CTest entry of its own
# with the label "slow", so that `ctest -LE slow` runs the fast set. Slow
# means over about 3 s in a `ctest -j4` run, plus the keyring tests, which need a session bus with an
# unlocked keyring and wait on it. The browser check and the page's tests are
# labelled where they are added (tests/browser, ui).
set(quillory_slow_tests
  # 25 MiB transfers through the fake Gmail service
  Download.FailuresLeaveNothingInTheCache
  Download.ExactlyTheLimitPasses
  GmailAttachments.DataLimits
  # uploads around and at the 35 MiB message limit
  Upload.BothSidesOfTheThresholdReachGmailWhole
  Upload.MessagesTheUploadRouteCannotTakeFailWithoutARequest
  Upload.ExactlyThirtyFiveMebibytesAreSent
  # 30 MB sends by the resumable upload, whole and broken off
  Resumable.AnUnbrokenSendGoesInChunksOfGooglesGranuleAndIsChargedOnce
  Resumable.ADroppedSendResumesWithTheRestAndArrivesOnce
  Resumable.ASendThatCannotBeCompletedIsUncertainOnlyWhenGmailMayHaveSentIt
  # transfers over a throttled loopback link, seconds each; 8 MiB at 200 KB/s
  # take about 42 s
  TransferTimeouts.TransfersThatAreNotSmallRunWhileBytesMoveAndSmallOnesKeepTheirDeadline
  TransferTimeouts.EightMebibytesAtTwoHundredKilobytesPerSecondArriveUnderTheDefaultLimits
  TransferTimeouts.ALargeRawMessageArrivesThroughTheGmailPipelineOnASlowLink
  # every refused form against the fake service
  Fidelity.RefusedFormsDrawGooglesAnswerAndTheClientsError
  # a generated store
  SearchLocal.GeneratedStoreFindsEveryMatchingThreadOnBothPaths
  # every older schema migrated with its rows
  Migrations.EveryOlderVersionReachesTheCurrentSchemaKeepingItsRows
  # the operation queue against other writers, and its property and per-kind runs
  QueueConcurrency.EnqueueAndUndoNeverFailBesideOtherWriters
  QueueProperty.SurvivorsAloneGiveTheSameStore
  Enqueue.EachKindAppliesLocallyAndQueuesItsRow
  # sign-in and synchronisation of full inbox pages against the fake service
  SignInAndSync.EveryInboxThreadIsStoredOnce
  InitialSync.StoresTheFirstFiftyInboxThreadsLabelsCursorAndHistoryId
  # 500 command pairs beside a writer
  ActionsBesideWriters.MarkReadAndUndoNeverFailOnTheLock
  # the thread view: streamed downloads at the transfer bound, 258 inline
  # images through the fake service, 129 cached inline images
  CacheDownload.CompleteOrAbsent
  LoadThread.MissingInlineImagesAreFetched128PerRequest
  View.The129thInlineImageIsNeitherTestedNorMapped
  # the outbox process killed and restarted while sends are on their way
  OutboxRestart.KilledAtAnyMomentEverySendReachesGmailAtMostOnce
  # sends and draft creations searched for over a simulated day
  FaultEnds.AnUnknownSendEndsFoundOrNotDeliveredWithItsDraftKept
  FaultEnds.ANotDeliveredSendKeepsItsDraftWithEveryAttachment
  FaultEnds.AnUncertainDraftCreationReachesGmail
  FaultEnds.AnUncertainCreationIsMadeAgainOnlyAfterASearchFoundNothing
  # 9 MiB queued sends by the resumable upload, broken off
  LargeSend.WhatTheSessionKnowsDecidesTheRowsState
  # a simulated hour of two accounts with all seven workers and random faults
  Soak.AnHourOfActionsRemoteChangesAndFaultsEndsInAFaithfulMirror
  # the same with every uncertain fault, three hours of refused connections
  # and a burst of 429s and 503s after them, on three seeds
  Seeds/HarderSoak.AnOutageOnTopOfEveryUncertainFaultLosesNothing/0
  Seeds/HarderSoak.AnOutageOnTopOfEveryUncertainFaultLosesNothing/1
  Seeds/HarderSoak.AnOutageOnTopOfEveryUncertainFaultLosesNothing/2
  # a simulated day offline, then Gmail asking to slow down
  FaultEnds.ADayOfflineThenABurstOfSlowDownsEndsNothing
  # workers beside thread views on a slow fake for a simulated minute
  WorkersTiming.WorkersAndCommandsNeverOverlapAtGmail
)

# Suites slow as a whole: the keyring tests (one process per test, since they
# share the session's keyring and name their accounts by process id).
set(quillory_slow_suites
  "^(KeychainStoreTest|AccountCommands|AccountCommandsNoClient|AccountCommandsOneConnection|RemoveAccount|SignInAgain)$")
