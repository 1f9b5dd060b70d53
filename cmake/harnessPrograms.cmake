# Test and benchmark programs: one source file each, linked with the harness
# library and what the caller names, told where the tree is:
#   SMIL_SOURCE_DIR, SMIL_BIN_DIR (build/bin), SMIL_PLUGIN_DIR (our plugins),
#   SMIL_HAVE_SPOTWATCH / SMIL_HAVE_ARCHIVE_SERVER: 1 when this tree builds
#   that program, else 0 (what uses a missing program skips).
function(smil_add_harness_program name source)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARGN} smil_harness)
  target_compile_definitions(${name} PRIVATE
    SMIL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    SMIL_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    SMIL_PLUGIN_DIR="${SMIL_PLUGIN_DIR}"
    SMIL_HAVE_SPOTWATCH=$<TARGET_EXISTS:spotwatch>
    SMIL_HAVE_ARCHIVE_SERVER=$<TARGET_EXISTS:archive_server>)
  target_compile_options(${name} PRIVATE ${SMIL_WARNINGS})
endfunction()

# Calls `group_function(<folder> <library>)` for the player's own folders and
# for each optional part this tree builds, so that the tests and benchmarks
# of a part are built only with the part. The player's folders are named
# after the highest layer their programs need, which is all they link.
function(smil_for_each_part group_function)
  foreach(layer base media regions engine control authoring)
    cmake_language(CALL ${group_function} ${layer} smil_${layer})
  endforeach()
  cmake_language(CALL ${group_function} e2e layoutbench_scene)
  cmake_language(CALL ${group_function} harness "")
  cmake_language(CALL ${group_function} . smil_control)
  if(TARGET spotwatch_core)
    cmake_language(CALL ${group_function} spotwatch spotwatch_core)
  endif()
  if(TARGET archive_core)
    cmake_language(CALL ${group_function} archive archive_core)
  endif()
endfunction()
