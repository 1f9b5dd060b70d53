# Run at install time (cmake --install, cpack): writes the units with the
# prefix the tree is installed under, which is only known then. SMIL_UNITS
# lists name:kind of the units of the programs the tree builds.
# The units name the installed programs and data by their full paths.
foreach(dir BINDIR DATADIR)
  if(IS_ABSOLUTE "${SMIL_INSTALL_${dir}}")
    set(SMIL_${dir} "${SMIL_INSTALL_${dir}}")
  else()
    set(SMIL_${dir} "${CMAKE_INSTALL_PREFIX}/${SMIL_INSTALL_${dir}}")
  endif()
endforeach()
foreach(unit ${SMIL_UNITS})
  string(REPLACE ":" ";" parts "${unit}")
  list(GET parts 0 name)
  list(GET parts 1 kind)
  set(SMIL_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(dest "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/${kind}")
  file(MAKE_DIRECTORY "${dest}")
  configure_file("${SMIL_UNIT_SOURCE_DIR}/${name}.service.in" "${dest}/${name}.service" @ONLY)
  message(STATUS "Installing: ${dest}/${name}.service")
endforeach()

# The font look-up: share/smilplay/fonts/DejaVuSans.ttf is a link to
# Debian's font (package fonts-dejavu-core); an operator may replace it.
set(fonts "$ENV{DESTDIR}${SMIL_DATADIR}/fonts")
file(MAKE_DIRECTORY "${fonts}")
file(CREATE_LINK /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf "${fonts}/DejaVuSans.ttf" SYMBOLIC)
message(STATUS "Installing: ${fonts}/DejaVuSans.ttf")
