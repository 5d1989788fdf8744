# korvi_check_listed(<pattern> <listed file>...): sources are named one by one, so a file that
# nobody lists would never be built or run. Fails the configuration on the first file below
# the calling folder that matches <pattern> (a GLOB_RECURSE pattern relative to that folder)
# and is not in the list (paths relative to the same folder).
include_guard(GLOBAL)
function(korvi_check_listed pattern)
  file(GLOB_RECURSE found RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
    ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
  foreach(file IN LISTS found)
    if(NOT file IN_LIST ARGN)
      file(RELATIVE_PATH source ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${file})
      file(RELATIVE_PATH lists ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_LIST_FILE})
      message(FATAL_ERROR "${source} is not listed in ${lists}")
    endif()
  endforeach()
endfunction()
