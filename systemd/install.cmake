# Run at install time (cmake --install, cpack): writes the units with the
# prefix the tree is installed under, which is only known then. SMIL_UNITS
# lists name:kind of the units of the programs the tree builds;
# SMIL_SYSTEM_UNIT_DIR and SMIL_USER_UNIT_DIR say where the units of each
# kind go (relative to the prefix, or absolute: the CMake settings
# SMIL_SYSTEMD_SYSTEM_UNIT_DIR and SMIL_SYSTEMD_USER_UNIT_DIR).
# The units name the installed programs and data by their full paths.
foreach(dir BINDIR DATADIR)
  if(IS_ABSOLUTE "${SMIL_INSTALL_${dir}}")
    set(SMIL_${dir} "${SMIL_INSTALL_${dir}}")
  else()
    set(SMIL_${dir} "${CMAKE_INSTALL_PREFIX}/${SMIL_INSTALL_${dir}}")
  endif()
endforeach()
if(NOT SMIL_SYSTEM_UNIT_DIR)
  set(SMIL_SYSTEM_UNIT_DIR "lib/systemd/system")
endif()
if(NOT SMIL_USER_UNIT_DIR)
  set(SMIL_USER_UNIT_DIR "lib/systemd/user")
endif()

# Where systemd looks for units of each kind (systemd.unit(5)); /lib is
# /usr/lib on Debian.
set(system_search_path /etc/systemd/system /run/systemd/system /usr/local/lib/systemd/system
  /usr/lib/systemd/system /lib/systemd/system)
set(user_search_path /etc/systemd/user /run/systemd/user /usr/local/share/systemd/user /usr/share/systemd/user
  /usr/local/lib/systemd/user /usr/lib/systemd/user /lib/systemd/user)

set(unseen "")
foreach(unit ${SMIL_UNITS})
  string(REPLACE ":" ";" parts "${unit}")
  list(GET parts 0 name)
  list(GET parts 1 kind)
  if(kind STREQUAL "user")
    set(dir "${SMIL_USER_UNIT_DIR}")
  else()
    set(dir "${SMIL_SYSTEM_UNIT_DIR}")
  endif()
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  set(SMIL_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(dest "$ENV{DESTDIR}${dir}")
  file(MAKE_DIRECTORY "${dest}")
  configure_file("${SMIL_UNIT_SOURCE_DIR}/${name}.service.in" "${dest}/${name}.service" @ONLY)
  message(STATUS "Installing: ${dest}/${name}.service")
  # Outside systemd's search path a unit must be linked in before it can be
  # enabled (a package's staging directory, DESTDIR, is not checked).
  set(staged "$ENV{DESTDIR}")
  set(real "${dir}")
  if(staged STREQUAL "")
    file(REAL_PATH "${dir}" real)
  endif()
  list(FIND ${kind}_search_path "${real}" known)
  if(known EQUAL -1)
    list(FIND ${kind}_search_path "${dir}" known)
  endif()
  if(staged STREQUAL "" AND known EQUAL -1)
    if(kind STREQUAL "user")
      list(APPEND unseen "systemctl --user link ${dir}/${name}.service   (as the kiosk user)")
    else()
      list(APPEND unseen "sudo systemctl link ${dir}/${name}.service")
    endif()
  endif()
endforeach()
if(unseen)
  message(STATUS "systemd does not look for units where these were installed; link them in with")
  foreach(line ${unseen})
    message(STATUS "  ${line}")
  endforeach()
  message(STATUS "or configure the build with -DSMIL_SYSTEMD_SYSTEM_UNIT_DIR=/etc/systemd/system"
                 " -DSMIL_SYSTEMD_USER_UNIT_DIR=/etc/systemd/user before installing")
endif()

# The font look-up: share/smilplay/fonts/DejaVuSans.ttf is a link to
# Debian's font (package fonts-dejavu-core); an operator may replace it.
set(fonts "$ENV{DESTDIR}${SMIL_DATADIR}/fonts")
file(MAKE_DIRECTORY "${fonts}")
file(CREATE_LINK /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf "${fonts}/DejaVuSans.ttf" SYMBOLIC)
message(STATUS "Installing: ${fonts}/DejaVuSans.ttf")
