# Run by `cmake --install`: puts the package ellipse_toolkit where the build's interpreter
# imports packages from for the install prefix (python/site_dir.py asks it), or into
# ELLIPSE_PYTHON_INSTALL_DIR when that was set (relative: under the prefix), and says where.
# Set by the install rule before: ELLIPSE_PYTHON, ELLIPSE_SITE_DIR_SCRIPT,
# ELLIPSE_PYTHON_INSTALL_DIR, ELLIPSE_PYTHON_INSTALL_FILES (the module first).
execute_process(COMMAND "${ELLIPSE_PYTHON}" "${ELLIPSE_SITE_DIR_SCRIPT}" "${CMAKE_INSTALL_PREFIX}"
                        "${ELLIPSE_PYTHON_INSTALL_DIR}"
                OUTPUT_VARIABLE ellipse_answer RESULT_VARIABLE ellipse_failed
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(ellipse_failed)
  message(FATAL_ERROR "${ELLIPSE_PYTHON} could not name its package directory for "
                      "${CMAKE_INSTALL_PREFIX}; set ELLIPSE_PYTHON_INSTALL_DIR")
endif()
string(REPLACE "\n" ";" ellipse_answer "${ellipse_answer}")
list(GET ellipse_answer 0 ellipse_site)
list(GET ellipse_answer 1 ellipse_on_path)

list(GET ELLIPSE_PYTHON_INSTALL_FILES 0 ellipse_module)
set(ellipse_files ${ELLIPSE_PYTHON_INSTALL_FILES})
list(REMOVE_AT ellipse_files 0)
file(INSTALL DESTINATION "${ellipse_site}/ellipse_toolkit" TYPE SHARED_LIBRARY
     FILES "${ellipse_module}")
file(INSTALL DESTINATION "${ellipse_site}/ellipse_toolkit" TYPE FILE FILES ${ellipse_files})
message(STATUS "The Python package ellipse_toolkit is in ${ellipse_site}")
if(NOT ellipse_on_path STREQUAL "searched")
  message(STATUS "${ELLIPSE_PYTHON} does not look there by itself; to import the package:\n"
                 "     export PYTHONPATH=${ellipse_site}")
endif()
