# Builds the web UI with npm and Vite into the build folder, for embedding.
# With MAVLET_BUILD_FRONTEND OFF a minimal page stands in (quick local builds).
option(MAVLET_BUILD_FRONTEND "Build the web UI with npm" ON)

set(MAVLET_UI_DIST ${CMAKE_BINARY_DIR}/frontend-dist)
set(MAVLET_UI_STAMP ${CMAKE_BINARY_DIR}/frontend-dist.stamp)
set(ui_root ${CMAKE_SOURCE_DIR}/frontend)

if(MAVLET_BUILD_FRONTEND)
  find_program(NPM_PROGRAM npm REQUIRED)
  file(GLOB_RECURSE ui_inputs CONFIGURE_DEPENDS ${ui_root}/src/* ${ui_root}/public/* ${ui_root}/scripts/*)
  add_custom_command(
    OUTPUT ${MAVLET_UI_STAMP}
    COMMAND ${NPM_PROGRAM} ci --no-audit --no-fund --loglevel=error
    COMMAND ${CMAKE_COMMAND} -E env MAVLET_UI_OUT=${MAVLET_UI_DIST} ${NPM_PROGRAM} run build --silent
    COMMAND ${CMAKE_COMMAND} -E touch ${MAVLET_UI_STAMP}
    WORKING_DIRECTORY ${ui_root}
    DEPENDS ${ui_inputs} ${ui_root}/package.json ${ui_root}/package-lock.json ${ui_root}/index.html
            ${ui_root}/vite.config.ts ${ui_root}/tsconfig.json
    COMMENT "Building the web UI"
    VERBATIM)
else()
  file(MAKE_DIRECTORY ${MAVLET_UI_DIST})
  file(WRITE ${MAVLET_UI_DIST}/index.html "<!doctype html><title>Mavlet</title><div id=\"root\"><p>Web UI not built.</p></div>\n")
  file(WRITE ${MAVLET_UI_DIST}/LICENSE.txt "Mavlet End-User Licence Agreement\n")
  file(TOUCH ${MAVLET_UI_STAMP})
endif()
add_custom_target(mavlet_frontend DEPENDS ${MAVLET_UI_STAMP})
