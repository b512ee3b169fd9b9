# Checks that a program of a sysroot build runs on the sysroot's loader and libraries, and takes
# none from the build machine: under qemu-arm -L a library missing from the sysroot is quietly
# taken from the build machine, and then a test proves nothing about the box.
#   cmake -DEMULATOR=qemu-arm|-L|... -DSYSROOT=dir -DBUILD=dir -DPROGRAM=path -P check_loaded.cmake
cmake_minimum_required(VERSION 3.25)

string(REPLACE "|" ";" emulator "${EMULATOR}")
execute_process(COMMAND ${emulator} -E LD_TRACE_LOADED_OBJECTS=1 ${PROGRAM}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM}: the loader could not list its libraries (${rc}):\n${out}${err}")
endif()

string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(count 0)
foreach(line ${lines})
  string(STRIP "${line}" line)
  if(line MATCHES "=> not found")
    message(FATAL_ERROR "${PROGRAM}: ${line}")
  elseif(line MATCHES "^[^ ]+ => ([^ ]+) \\(0x")
    set(path ${CMAKE_MATCH_1})
  elseif(line MATCHES "^(/[^ ]+) \\(0x")
    # The loader, by the name the program asks for; qemu-arm -L finds it in the sysroot.
    set(path ${CMAKE_MATCH_1})
    if(NOT EXISTS "${SYSROOT}${path}")
      message(FATAL_ERROR "${PROGRAM}: its loader ${path} is not in ${SYSROOT}")
    endif()
    continue()
  else()
    continue()
  endif()
  math(EXPR count "${count} + 1")
  string(FIND "${path}" "${SYSROOT}/" in_sysroot)
  string(FIND "${path}" "${BUILD}/" in_build)
  if(NOT in_sysroot EQUAL 0 AND NOT in_build EQUAL 0)
    message(FATAL_ERROR "${PROGRAM}: ${line}: not from the sysroot ${SYSROOT}")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${PROGRAM}: the loader listed no libraries:\n${out}")
endif()
message(STATUS "${PROGRAM}: ${count} libraries, all from ${SYSROOT} or ${BUILD}")
