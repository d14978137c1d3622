# Fails when a Windows program of the build imports a DLL that is not Windows' own: a user's machine
# would lack it and the program would not start. Every .exe, .ofx and .dll under BIN_DIR is read.
#   cmake -DBIN_DIR=<build>/bin -DOBJDUMP=<objdump> -P check_dll_imports.cmake
cmake_minimum_required(VERSION 3.20)

set(windows_dlls kernel32 advapi32 shell32 user32 psapi ntdll msvcrt ucrtbase)

foreach(deliverable VantorelleSidecar.exe VantorelleAI.ofx.bundle/Contents/Win64/VantorelleAI.ofx)
    if(NOT EXISTS "${BIN_DIR}/${deliverable}")
        message(FATAL_ERROR "${deliverable} is not built in ${BIN_DIR}")
    endif()
endforeach()

file(GLOB_RECURSE programs "${BIN_DIR}/*.exe" "${BIN_DIR}/*.ofx" "${BIN_DIR}/*.dll")
set(failures "")
foreach(program IN LISTS programs)
    execute_process(COMMAND "${OBJDUMP}" -p "${program}"
        OUTPUT_VARIABLE dump ERROR_VARIABLE error RESULT_VARIABLE result)
    string(REGEX MATCHALL "DLL Name: [^\r\n]+" entries "${dump}")
    if(NOT result EQUAL 0 OR NOT entries)
        list(APPEND failures "${program}: no import table read (${error})")
        continue()
    endif()
    foreach(entry IN LISTS entries)
        string(REGEX REPLACE "^DLL Name: *" "" dll "${entry}")
        string(STRIP "${dll}" dll)
        string(TOLOWER "${dll}" name)
        string(REGEX REPLACE "\\.dll$" "" name "${name}")
        if(NOT name IN_LIST windows_dlls AND NOT name MATCHES "^api-ms-win-")
            list(APPEND failures "${program}: ${dll}")
        endif()
    endforeach()
endforeach()

list(LENGTH programs count)
if(failures)
    list(JOIN failures "\n  " text)
    message(FATAL_ERROR "Programs that import DLLs other than Windows' own:\n  ${text}")
endif()
message(STATUS "${count} programs import only Windows' own DLLs")
