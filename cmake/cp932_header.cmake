# Makes the header of the report's fixed texts from its UTF-8 source: the whole source converted to
# code page 932 by the C library's iconv program, then every byte of 80h or above, and every second
# byte of a double-byte character whatever its value (5Ch among them, the code of the backslash),
# written as a \xHH escape. An ASCII hex digit right after an escape starts a new literal ("" ""),
# so that the escape takes no more than its two digits. The source's own escapes (\n, \x1b) pass
# as they are.
#   cmake -DICONV=iconv -DIN=messages.h.in -DOUT=messages.h -P cp932_header.cmake
set(converted "${OUT}.cp932")
get_filename_component(folder "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${folder}")
execute_process(COMMAND "${ICONV}" -f UTF-8 -t CP932 "${IN}"
                OUTPUT_FILE "${converted}" RESULT_VARIABLE status ERROR_VARIABLE why)
if(NOT status EQUAL 0)
  file(REMOVE "${converted}")
  message(FATAL_ERROR "${IN}: iconv cannot convert it to CP932 (${status}): ${why}")
endif()
file(READ "${converted}" hex HEX)
file(REMOVE "${converted}")
string(REGEX MATCHALL ".." bytes "${hex}")

set(out "// Made by cmake/cp932_header.cmake from src/report/messages.h.in: do not edit.\n")
set(second FALSE)   # the byte is the second of a double-byte character
set(escaped FALSE)  # the last thing written was a \xHH escape
foreach(byte IN LISTS bytes)
  math(EXPR code "0x${byte}")
  if(second OR code GREATER_EQUAL 128)
    string(TOUPPER "${byte}" upper)
    string(APPEND out "\\x${upper}")
    # Lead bytes of a double-byte character: 81h-9Fh and E0h-FCh.
    if(NOT second AND ((code GREATER_EQUAL 129 AND code LESS_EQUAL 159) OR
                       (code GREATER_EQUAL 224 AND code LESS_EQUAL 252)))
      set(second TRUE)
    else()
      set(second FALSE)
    endif()
    set(escaped TRUE)
  else()
    string(ASCII ${code} char)
    if(escaped AND char MATCHES "^[0-9A-Fa-f]$")
      string(APPEND out "\" \"")
    endif()
    string(APPEND out "${char}")
    set(escaped FALSE)
  endif()
endforeach()
file(WRITE "${OUT}.new" "${out}")
file(RENAME "${OUT}.new" "${OUT}")
