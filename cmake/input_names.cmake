# Writes the kernel's event type and code names, as linux/input-event-codes.h
# defines them, into a table the reader of labelled captures includes:
#   cmake -DHEADER=.../linux/input-event-codes.h -DOUT=input_names.inc -P input_names.cmake
# Only the names are taken from the header's text; their values come from the
# header itself when the table is compiled. Sorted, for a binary search.
file(STRINGS "${HEADER}" defines
     REGEX "^#define[ \t]+(EV|SYN|KEY|BTN|REL|ABS|MSC|SW|LED|SND|REP|INPUT_PROP)_[A-Z0-9_]+[ \t]")
set(names "")
foreach(line IN LISTS defines)
  string(REGEX REPLACE "^#define[ \t]+([A-Z0-9_]+).*" "\\1" name "${line}")
  list(APPEND names "${name}")
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
list(LENGTH names count)
if(count LESS 100)
  message(FATAL_ERROR "${HEADER}: only ${count} event names found")
endif()
set(text "// Generated from ${HEADER} by cmake/input_names.cmake.\n")
foreach(name IN LISTS names)
  string(APPEND text "{\"${name}\", ${name}},\n")
endforeach()
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")

# The same names with their definitions, for the laptop's reader of
# labelled captures (host/evtape/recording.py), which resolves them as it
# resolves the header's own lines: the package carries them, so that it
# reads labelled lines on a machine without the header.
if(PY_OUT)
  set(text "# Generated from ${HEADER} by cmake/input_names.cmake.\nDEFINES = \"\"\"\n")
  foreach(line IN LISTS defines)
    string(REGEX REPLACE "[ \t]*/\\*.*$" "" line "${line}")
    string(APPEND text "${line}\n")
  endforeach()
  string(APPEND text "\"\"\"\n")
  file(WRITE "${PY_OUT}.tmp" "${text}")
  file(COPY_FILE "${PY_OUT}.tmp" "${PY_OUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${PY_OUT}.tmp")
endif()
