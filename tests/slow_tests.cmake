# Read by CTest after the test programs have listed their tests (discovered
# tests exist only then): gives the slow ones the label "slow", so that
# `ctest -LE slow` runs the fast set. Slow means over about 3 s in a
# `ctest -j4` run, plus the keyring tests, which need a session bus with an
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
  # transfers over a throttled loopback link, seconds each
  TransferTimeouts.LargeTransfersRunWhileBytesMoveAndSmallOnesKeepTheirDeadline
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
  # a simulated hour of two accounts with all seven workers and random faults
  Soak.AnHourOfActionsRemoteChangesAndFaultsEndsInAFaithfulMirror
  # workers beside thread views on a slow fake for a simulated minute
  WorkersTiming.WorkersAndCommandsNeverOverlapAtGmail
)

# Every discovered test, from the <program>_TESTS lists the discovery sets.
set(quillory_all_tests "")
get_cmake_property(quillory_vars VARIABLES)
foreach(v IN LISTS quillory_vars)
  if(v MATCHES "^test_.*_TESTS$")
    list(APPEND quillory_all_tests ${${v}})
  endif()
endforeach()

foreach(t IN LISTS quillory_all_tests)
  if(t MATCHES "^(KeychainStoreTest|AccountCommands|AccountCommandsNoClient|AccountCommandsOneConnection|RemoveAccount|SignInAgain)\\.")
    list(APPEND quillory_slow_tests ${t})
  endif()
endforeach()

# A renamed test would silently lose its label: say so.
foreach(t IN LISTS quillory_slow_tests)
  list(FIND quillory_all_tests "${t}" quillory_at)
  if(quillory_at EQUAL -1)
    message(WARNING "tests/slow_tests.cmake names ${t}, which no test program lists")
  endif()
endforeach()
set_tests_properties(${quillory_slow_tests} PROPERTIES LABELS slow)
