# The engine's symbols, which the desktop library takes from the program instead of
# holding a copy of its own (src/CMakeLists.txt). Run with cmake -P:
#
#   MODE=engine   ARCHIVES (the engine's libraries, separated by |): writes SYMBOLS,
#                 every symbol they define, one a line, and OUTPUT, the linker's
#                 options that let the desktop library leave those undefined.
#   MODE=imports  LIBRARY (the desktop library) and SYMBOLS: writes OUTPUT, the
#                 program's linker options that pull in and export each engine
#                 symbol the library leaves undefined.
#
# A file is written only when its text changes, so that the links after it run only
# then.

function(write_if_changed path text)
  if(EXISTS ${path})
    file(READ ${path} old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${path} "${text}")
endfunction()

# The names `nm` lists with `options` for `file` whose type is in `types` (a regular
# expression), versions cut off.
function(symbols_of out file types)
  execute_process(COMMAND ${NM} --format=posix ${ARGN} ${file}
    OUTPUT_VARIABLE listing RESULT_VARIABLE failed ERROR_VARIABLE errors)
  if(failed)
    message(FATAL_ERROR "nm ${file}: ${errors}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${listing}")
  set(names)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ :@]+)(@[^ ]*)? (${types})( |$)")
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

if(MODE STREQUAL "engine")
  string(REPLACE "|" ";" archives "${ARCHIVES}")
  set(all)
  foreach(archive IN LISTS archives)
    # Defined, of any kind: functions, data, weak and unique objects.
    symbols_of(names ${archive} "[A-TV-Zu]" --defined-only --extern-only)
    list(APPEND all ${names})
  endforeach()
  list(REMOVE_DUPLICATES all)
  list(SORT all)
  list(JOIN all "\n" text)
  write_if_changed(${SYMBOLS} "${text}\n")
  list(TRANSFORM all PREPEND "--ignore-unresolved-symbol=")
  list(JOIN all "\n" text)
  write_if_changed(${OUTPUT} "${text}\n")
elseif(MODE STREQUAL "imports")
  file(STRINGS ${SYMBOLS} engine)
  symbols_of(undefined ${LIBRARY} "U" -D --undefined-only)
  # Each list holds a name once: in both sorted together, a name met twice is in each.
  list(REMOVE_DUPLICATES undefined)
  set(both ${engine} ${undefined})
  list(SORT both)
  set(imports)
  set(previous "")
  foreach(name IN LISTS both)
    if(name STREQUAL previous)
      list(APPEND imports ${name})
    endif()
    set(previous ${name})
  endforeach()
  set(text "")
  foreach(name IN LISTS imports)
    string(APPEND text "--undefined=${name}\n--export-dynamic-symbol=${name}\n")
  endforeach()
  write_if_changed(${OUTPUT} "${text}")
else()
  message(FATAL_ERROR "engine_symbols.cmake: MODE must be engine or imports")
endif()
