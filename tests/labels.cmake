# Run by ctest after it has read one test program's discovered tests: gives
# each test its subsystem's label and the labels its suite declares (the
# program's "<suite> <label>;<label>" lines) or the test itself declares
# ("<suite>.<test> ..."), plus "interop" for a suite whose name ends in
# "Interop". A test's suite is the part of its name before the first '.', in
# which a prefix or a type index is split off by '/' (Forms/Sha1Paths,
# Types/HeadlessUpdateTest/0); its test is the rest up to a parameter suffix
# ('/' or '<').
#   PORTICO_LABEL_SUBSYSTEM  the program's subsystem
#   PORTICO_LABEL_FILE       the labels the program printed
#   PORTICO_LABEL_TESTS      the discovered test names
if(NOT EXISTS "${PORTICO_LABEL_FILE}")
  return()
endif()
file(STRINGS "${PORTICO_LABEL_FILE}" portico_lines)
foreach(portico_line IN LISTS portico_lines)
  if(portico_line MATCHES "^([A-Za-z0-9_.]+) (.+)$")
    set("portico_labels_${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
  endif()
endforeach()
foreach(portico_test IN LISTS PORTICO_LABEL_TESTS)
  string(REGEX REPLACE "\\..*$" "" portico_suite "${portico_test}")
  string(REGEX REPLACE "^[^.]*\\.([^/<]*).*$" "\\1" portico_case "${portico_test}")
  string(REPLACE "/" ";" portico_parts "${portico_suite}")
  set(portico_labels ${PORTICO_LABEL_SUBSYSTEM})
  foreach(portico_part IN LISTS portico_parts)
    string(REGEX REPLACE "^DISABLED_" "" portico_part "${portico_part}")
    if(portico_part MATCHES "Interop$")
      list(APPEND portico_labels interop)
    endif()
    foreach(portico_key "${portico_part}" "${portico_part}.${portico_case}")
      if(DEFINED "portico_labels_${portico_key}")
        list(APPEND portico_labels ${portico_labels_${portico_key}})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES portico_labels)
  list(LENGTH portico_labels portico_count)
  if(portico_count GREATER 1)
    set_tests_properties("${portico_test}" PROPERTIES LABELS "${portico_labels}")
  endif()
  # Slow tests start first, so that none of them is left running alone at the end.
  list(FIND portico_labels slow portico_slow)
  if(portico_slow GREATER -1)
    set_tests_properties("${portico_test}" PROPERTIES COST 1000)
  endif()
  # A window test runs a display, a window manager and the web view's processes:
  # one at a time, so that no crowd of them starves its own page loads past the
  # time-out (each takes the machine's display lock as well, see
  # tests/frontend/xsession.cpp, but one waiting for it would hold its job
  # idle). One job each: a test counted as several waited until as many were
  # free at once, which the short tests around it never left, and the window
  # tests ran one after the other at the end of the run.
  # They also start before any other: one after the other they take most of a
  # run's length, so the first starts at once and each next one as soon as the
  # display is free, ahead of the slow tests waiting for a job.
  list(FIND portico_labels window portico_window)
  if(portico_window GREATER -1)
    set_tests_properties("${portico_test}" PROPERTIES RESOURCE_LOCK portico_display COST 2000)
  endif()
endforeach()
