# The study page's browser test: puppeteer-core, pinned by tests/browser/package-lock.json, in
# the build tree; Debian's chromium and node; nibabel for the values the page must show.
require_npm_packages(${CMAKE_SOURCE_DIR}/tests/browser ${CMAKE_BINARY_DIR}/npm/browser)
find_program(NODE_PROGRAM node REQUIRED)
set(BROWSER_MODULES ${CMAKE_BINARY_DIR}/npm/browser/node_modules)
if(TARGET test_study_report)
  target_compile_definitions(test_study_report PRIVATE
    NODE="${NODE_PROGRAM}" CHROMIUM="${CHROMIUM_PROGRAM}" BROWSER_MODULES="${BROWSER_MODULES}")
  # A dynamic study's page shows tac_report's curves.
  add_dependencies(test_study_report tac_report)
endif()
