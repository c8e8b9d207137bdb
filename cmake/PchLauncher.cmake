# Compiler launcher of the shared precompiled header (proto/CMakeLists.txt):
#
#   cmake -DORVA_ROOT=<checkout> -P PchLauncher.cmake -- <compiler> <arguments>
#
# Runs the compile as given, without ccache. When it made a precompiled header, writes beside it
# "<header>.pch.sum", a checksum of what the header was made from: its compile flags without the
# checkout's path, and the name and content of every file it read. The header's own bytes name
# the checkout it was built in, so ccache hashes this file in its place (pch_external_checksum),
# and the files that use the header hit the cache of every checkout of the machine alike.
#
# The checksum is written by the same build step that writes the header, so a file that uses the
# header never sees a checksum older than it.

set(command "")
set(in_command FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE 1 ${last})
  if(in_command)
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(in_command TRUE)
  endif()
endforeach()
if(NOT command)
  message(FATAL_ERROR "PchLauncher: no compile command after --")
endif()

execute_process(COMMAND ${command} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  # The compiler has printed why; fail the build step with it.
  cmake_language(EXIT 1)
endif()

set(output "")
set(depfile "")
list(LENGTH command count)
math(EXPR last "${count} - 2")
foreach(i RANGE 0 ${last})
  list(GET command ${i} arg)
  math(EXPR next "${i} + 1")
  if(arg STREQUAL "-o")
    list(GET command ${next} output)
  elseif(arg STREQUAL "-MF")
    list(GET command ${next} depfile)
  endif()
endforeach()
if(NOT output MATCHES "\\.pch$")
  return()
endif()
if(NOT depfile OR NOT EXISTS "${depfile}")
  # Without the list of what it read there is no sound checksum: ccache then hashes the header.
  file(REMOVE "${output}.sum")
  return()
endif()

# The flags, with the checkout's path taken out; the output and depfile names are the build's own.
list(JOIN command " " flags)
string(REPLACE "${ORVA_ROOT}" "<checkout>" flags "${flags}")
set(summary "flags ${flags}\n")

file(READ "${depfile}" deps)
string(REPLACE "\\\n" " " deps "${deps}")
string(REGEX REPLACE "^[^:]*:" "" deps "${deps}")
string(REGEX REPLACE "[ \t\r\n]+" ";" deps "${deps}")
list(REMOVE_ITEM deps "")
list(SORT deps)
foreach(dep IN LISTS deps)
  if(NOT IS_ABSOLUTE "${dep}")
    # Relative names are relative to the build folder, where the compile ran.
    get_filename_component(dep "${dep}" ABSOLUTE)
  endif()
  file(SHA256 "${dep}" hash)
  string(REPLACE "${ORVA_ROOT}" "<checkout>" name "${dep}")
  string(APPEND summary "${name} ${hash}\n")
endforeach()
string(SHA256 sum "${summary}")
file(WRITE "${output}.sum" "${sum}\n")
