# Builds the pages from ui/ (Tailwind CSS, Alpine.js, hashed module names) and
# compiles them, Brotli-compressed, into lumenfold_ui_assets with a path table.
find_program(NODE_EXECUTABLE node REQUIRED)
find_program(NPM_EXECUTABLE npm REQUIRED)
set(LF_UI_DIR ${PROJECT_SOURCE_DIR}/ui)
if(NOT EXISTS ${LF_UI_DIR}/node_modules/.package-lock.json
   OR ${LF_UI_DIR}/package-lock.json IS_NEWER_THAN ${LF_UI_DIR}/node_modules/.package-lock.json)
  message(STATUS "Installing the page build tools (npm ci in ui/)")
  execute_process(COMMAND ${NPM_EXECUTABLE} ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY ${LF_UI_DIR} RESULT_VARIABLE npm_result)
  if(npm_result)
    message(FATAL_ERROR "npm ci failed in ui/")
  endif()
endif()

file(GLOB ui_inputs CONFIGURE_DEPENDS
  ${LF_UI_DIR}/*.html ${LF_UI_DIR}/*.js ${LF_UI_DIR}/*.mjs ${LF_UI_DIR}/*.cjs ${LF_UI_DIR}/*.png
  ${LF_UI_DIR}/package-lock.json ${LF_UI_DIR}/backgrounds/* ${LF_UI_DIR}/THIRD-PARTY.md ${PROJECT_SOURCE_DIR}/COPYING)
file(GLOB_RECURSE ui_sources CONFIGURE_DEPENDS ${LF_UI_DIR}/src/* ${LF_UI_DIR}/pages/*)
list(APPEND ui_inputs ${ui_sources})
set(ui_cpp ${CMAKE_BINARY_DIR}/ui/ui_assets.cpp)
add_custom_command(
  OUTPUT ${ui_cpp}
  COMMAND ${NODE_EXECUTABLE} ${LF_UI_DIR}/build.mjs --out ${CMAKE_BINARY_DIR}/ui/dist --cpp ${ui_cpp}
  DEPENDS ${ui_inputs}
  WORKING_DIRECTORY ${LF_UI_DIR}
  COMMENT "Building and embedding the pages")

add_library(lumenfold_ui_assets STATIC ${ui_cpp})
target_include_directories(lumenfold_ui_assets PUBLIC ${LF_UI_DIR}/include)
target_link_libraries(lumenfold_ui_assets PUBLIC lumenfold_framework)
