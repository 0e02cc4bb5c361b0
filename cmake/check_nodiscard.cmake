# Fails when a header under src/ declares a function returning a result
# (std::expected or one of its aliases, e.g. Result<T>, DecodeResult<T>)
# without [[nodiscard]], so that no result can be dropped unseen.
#   cmake -DSRC=<src dir> [-DEXTRA=<header>] -P cmake/check_nodiscard.cmake
# EXTRA checks one more header (the test that proves the check catches a
# missing attribute uses it).
#
# The check reads declarations, not C++: comments and literals are dropped,
# the text is cut at ';', '{' and '}', and a piece that holds a result type
# followed by a name and '(' must also hold [[nodiscard]].
file(GLOB_RECURSE headers ${SRC}/*.h)
list(SORT headers)
if(EXTRA)
  list(APPEND headers ${EXTRA})
endif()

# The header's text without comments and literals, cut into declarations
# (a CMake list); [[nodiscard]] becomes the word NODISCARD.
function(quillory_declarations path out_var)
  file(READ ${path} text)
  # Brackets and backslashes would change how CMake splits the list.
  string(REPLACE "[[nodiscard]]" " NODISCARD " text "${text}")
  string(REPLACE "\\" "/" text "${text}")
  string(REGEX REPLACE "'([^'/\n]|//.)'" "''" text "${text}")
  string(REGEX REPLACE "\"([^\"/\n]|//.)*\"" "\"\"" text "${text}")
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" " " text "${text}")
  string(REGEX REPLACE "//[^\n]*" "" text "${text}")
  string(REPLACE "[" "(" text "${text}")
  string(REPLACE "]" ")" text "${text}")
  string(REGEX REPLACE "(public|private|protected)[ \t\n]*:" ";" text "${text}")
  string(REGEX REPLACE "[{}]" ";" text "${text}")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# The result aliases: every "using X = std::expected<" in the headers.
set(aliases "")
foreach(h ${headers})
  file(STRINGS ${h} lines REGEX "using[ \t]+[A-Za-z_][A-Za-z0-9_]*[ \t]*=[ \t]*std::expected<")
  foreach(line ${lines})
    string(REGEX REPLACE ".*using[ \t]+([A-Za-z_][A-Za-z0-9_]*)[ \t]*=.*" "\\1" name "${line}")
    list(APPEND aliases ${name})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES aliases)
string(JOIN "|" alias_re ${aliases})
# A result type, then the declared name (qualified names and operators too)
# and its parameter list.
set(result_re "[^A-Za-z0-9_](std::expected<.*>|(${alias_re})(<.*>)?)[ \t\n&]+[A-Za-z_][A-Za-z0-9_:]*[ \t\n]*\\(")

set(bad 0)
set(count 0)
foreach(h ${headers})
  quillory_declarations(${h} decls)
  foreach(d IN LISTS decls)
    if(" ${d}" MATCHES "${result_re}")
      math(EXPR count "${count} + 1")
      if(NOT d MATCHES "NODISCARD")
        string(REGEX REPLACE "[ \t\n]+" " " shown "${d}")
        string(STRIP "${shown}" shown)
        file(RELATIVE_PATH rel ${SRC} ${h})
        message(SEND_ERROR "nodiscard: ${rel} declares a result without [[nodiscard]]: ${shown}")
        set(bad 1)
      endif()
    endif()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "nodiscard: results that can be dropped found")
endif()
message(STATUS "nodiscard: ${count} result declarations, all [[nodiscard]] (aliases: ${aliases})")
