# Writes P/share/applications/vantor.desktop at install time, when the prefix
# P is known: its Exec line names P/bin/vantor. The install rule sets
# VANTOR_DESKTOP_TEMPLATE; DESTDIR, when set, stages the file without
# changing what it names.
# The install script drops a trailing "/", so the root arrives empty; a
# relative --prefix counts from where the install runs.
set(vantor_prefix "${CMAKE_INSTALL_PREFIX}")
if(vantor_prefix STREQUAL "")
  set(vantor_prefix "/")
endif()
cmake_path(ABSOLUTE_PATH vantor_prefix NORMALIZE)
if(vantor_prefix MATCHES "[\r\n]")
  message(FATAL_ERROR "The install prefix holds a line break, which a desktop file cannot name: ${vantor_prefix}")
endif()
cmake_path(APPEND vantor_prefix bin vantor OUTPUT_VARIABLE vantor_program)
cmake_path(APPEND vantor_prefix share applications vantor.desktop OUTPUT_VARIABLE vantor_desktop_file)

# The program as one quoted argument: inside the quotes \ " ` $ take a
# backslash, which the file's string rules write doubled; % is doubled for
# the field codes.
set(VANTOR_DESKTOP_EXEC "${vantor_program}")
string(REPLACE [[\]] [[\\\\]] VANTOR_DESKTOP_EXEC "${VANTOR_DESKTOP_EXEC}")
string(REPLACE [["]] [[\\"]] VANTOR_DESKTOP_EXEC "${VANTOR_DESKTOP_EXEC}")
string(REPLACE [[`]] [[\\`]] VANTOR_DESKTOP_EXEC "${VANTOR_DESKTOP_EXEC}")
string(REPLACE [[$]] [[\\$]] VANTOR_DESKTOP_EXEC "${VANTOR_DESKTOP_EXEC}")
string(REPLACE [[%]] [[%%]] VANTOR_DESKTOP_EXEC "${VANTOR_DESKTOP_EXEC}")
set(VANTOR_DESKTOP_EXEC "\"${VANTOR_DESKTOP_EXEC}\"")

set(vantor_desktop_file "$ENV{DESTDIR}${vantor_desktop_file}")
message(STATUS "Installing: ${vantor_desktop_file}")
configure_file("${VANTOR_DESKTOP_TEMPLATE}" "${vantor_desktop_file}" @ONLY)
