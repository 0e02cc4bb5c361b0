# Writes the GResource description of the built page:
#   cmake -DDIR=<built page> -DOUT=<xml> -P cmake/page_gresource.cmake
# Every file of the page is served under /app/quillory/page; the script's
# hash source (script-hash.txt) is kept apart under /app/quillory/meta.
file(GLOB_RECURSE files RELATIVE ${DIR} ${DIR}/*)
list(SORT files)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/app/quillory/page\">\n")
foreach(f ${files})
  if(NOT f STREQUAL "script-hash.txt")
    string(APPEND xml "    <file compressed=\"true\">${f}</file>\n")
  endif()
endforeach()
string(APPEND xml "  </gresource>\n  <gresource prefix=\"/app/quillory/meta\">\n    <file>script-hash.txt</file>\n  </gresource>\n</gresources>\n")
file(WRITE ${OUT} "${xml}")
