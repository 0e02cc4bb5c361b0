# Discovered tests that take over about five seconds on a busy machine.
foreach(t
    CacheDownload.CompleteOrAbsent
    LoadThread.MissingInlineImagesAreFetched128PerRequest)
  set_tests_properties(${t} PROPERTIES LABELS slow)
endforeach()
