# The application manifest and the embedded page: library vantor-manifest,
# which vantor-app links. Included by app/CMakeLists.txt after its targets.
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
find_program(VANTOR_NODE node REQUIRED)

set(vantor_manifest_dir ${CMAKE_CURRENT_LIST_DIR})
set(vantor_manifest_gen ${CMAKE_CURRENT_BINARY_DIR}/manifest)
file(MAKE_DIRECTORY ${vantor_manifest_gen})

# Build settings. The update host and key are the product's own and never
# written in the source; both empty (the default) leave the updater off.
set(VANTOR_UPDATE_HOST "" CACHE STRING "Host (optionally :port) of the update service; empty: updater off")
set(VANTOR_UPDATE_PUBKEY "" CACHE STRING "Base64 text (152 characters) of the minisign public key of update packages")
if(NOT "${VANTOR_UPDATE_HOST}" STREQUAL "" AND
   NOT "${VANTOR_UPDATE_HOST}" MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?$")
  message(FATAL_ERROR "VANTOR_UPDATE_HOST is not a host name: ${VANTOR_UPDATE_HOST}")
endif()
if("${VANTOR_UPDATE_HOST}" STREQUAL "" AND NOT "${VANTOR_UPDATE_PUBKEY}" STREQUAL "")
  message(FATAL_ERROR "VANTOR_UPDATE_PUBKEY is set but VANTOR_UPDATE_HOST is not: set both or neither")
endif()
if(NOT "${VANTOR_UPDATE_HOST}" STREQUAL "" AND "${VANTOR_UPDATE_PUBKEY}" STREQUAL "")
  message(FATAL_ERROR "VANTOR_UPDATE_HOST is set but VANTOR_UPDATE_PUBKEY is not: set both or neither")
endif()
if(NOT "${VANTOR_UPDATE_PUBKEY}" STREQUAL "")
  execute_process(
    COMMAND ${VANTOR_NODE} ${vantor_manifest_dir}/check-update-key.mjs ${VANTOR_UPDATE_PUBKEY}
    RESULT_VARIABLE vantor_key_status
    ERROR_VARIABLE vantor_key_fault
    ERROR_STRIP_TRAILING_WHITESPACE)
  if(NOT vantor_key_status EQUAL 0)
    message(FATAL_ERROR "VANTOR_UPDATE_PUBKEY is not a minisign public key in base64: ${vantor_key_fault}")
  endif()
endif()

# The product's web site: the page may open https links on these two hosts
# (each admits "https://<host>/..." only). Bare host names in lower case;
# empty (the default): that host is not admitted.
set(VANTOR_WEB_HOST_1 "" CACHE STRING "First host name of the product's web site; empty: none")
set(VANTOR_WEB_HOST_2 "" CACHE STRING "Second host name of the product's web site; empty: none")
foreach(setting VANTOR_WEB_HOST_1 VANTOR_WEB_HOST_2)
  string(LENGTH "${${setting}}" vantor_host_length)
  if(NOT "${${setting}}" STREQUAL "" AND (vantor_host_length GREATER 253 OR
     NOT "${${setting}}" MATCHES "^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*$"))
    message(FATAL_ERROR "${setting} is not a bare host name in lower case (no scheme, port, path or user): ${${setting}}")
  endif()
endforeach()

# Debug builds only: the page's development server, and a version text that
# replaces the product's so a test build can carry one that does not parse.
set(vantor_dev_server_url "")
set(vantor_test_version "")
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(VANTOR_DEV_SERVER_URL "" CACHE STRING "Loopback http address of the page's development server; empty: the embedded page")
  set(VANTOR_TEST_VERSION "" CACHE STRING "Tests only: a version text in place of the product's")
  set(vantor_dev_server_url "${VANTOR_DEV_SERVER_URL}")
  set(vantor_test_version "${VANTOR_TEST_VERSION}")
else()
  foreach(setting VANTOR_DEV_SERVER_URL VANTOR_TEST_VERSION)
    if(DEFINED ${setting} AND NOT "${${setting}}" STREQUAL "")
      message(FATAL_ERROR "${setting} is for Debug builds only")
    endif()
  endforeach()
endif()
if(NOT "${vantor_dev_server_url}" STREQUAL "" AND
   NOT "${vantor_dev_server_url}" MATCHES "^http://(localhost|127\\.[0-9]+\\.[0-9]+\\.[0-9]+|\\[::1\\])(:[0-9]+)?/?$")
  message(FATAL_ERROR "VANTOR_DEV_SERVER_URL must be a loopback http address such as http://127.0.0.1:5173: ${vantor_dev_server_url}")
endif()
# It is written into a C++ string.
if("${vantor_test_version}" MATCHES "[\"\\\\\n]")
  message(FATAL_ERROR "VANTOR_TEST_VERSION may not hold quotes, backslashes or line breaks")
endif()
configure_file(${vantor_manifest_dir}/build_settings.h.in ${vantor_manifest_gen}/build_settings.h @ONLY)

# The embedded page: the web build's output when the page exists, else the
# placeholder page. Made again whenever a file of it changes. A bench tree may
# embed the placeholder anyway, to time the window against a hello window
# showing the same files.
option(VANTOR_EMBED_PLACEHOLDER "Embed the placeholder page even when the web page exists (bench trees)" OFF)
add_executable(vantor-xxh3-sum ${vantor_manifest_dir}/xxh3_sum.cpp)
target_link_libraries(vantor-xxh3-sum PRIVATE orlo_warnings PkgConfig::XXHASH)

if(EXISTS ${PROJECT_SOURCE_DIR}/web/package.json AND NOT VANTOR_EMBED_PLACEHOLDER)
  set(vantor_page_dir ${VANTOR_WEB_DIST_DIR})
  # vantor_web rewrites the whole folder whenever it builds the page.
  set(vantor_page_inputs ${VANTOR_WEB_DIST_DIR}/index.html vantor_web)
else()
  set(vantor_page_dir ${CMAKE_CURRENT_SOURCE_DIR}/placeholder)
  file(GLOB_RECURSE vantor_page_inputs CONFIGURE_DEPENDS ${vantor_page_dir}/*)
endif()

add_custom_command(
  OUTPUT ${vantor_manifest_gen}/embedded_files.cpp
  COMMAND ${VANTOR_NODE} ${vantor_manifest_dir}/embed-page.mjs
          --hash-tool $<TARGET_FILE:vantor-xxh3-sum>
          --out ${vantor_manifest_gen}/embedded_files.cpp
          ${vantor_page_dir}
  DEPENDS ${vantor_manifest_dir}/embed-page.mjs vantor-xxh3-sum ${vantor_page_inputs}
  COMMENT "Embedding the page from ${vantor_page_dir}"
  VERBATIM)
add_custom_command(
  OUTPUT ${vantor_manifest_gen}/window_icon.cpp
  COMMAND ${VANTOR_NODE} ${vantor_manifest_dir}/make-window-icon.mjs ${vantor_manifest_gen}/window_icon.cpp
  DEPENDS ${vantor_manifest_dir}/make-window-icon.mjs ${vantor_manifest_dir}/artwork.mjs
  COMMENT "Drawing the window icon"
  VERBATIM)

add_library(vantor-manifest STATIC
  ${vantor_manifest_dir}/manifest.cpp
  ${vantor_manifest_dir}/embedded.cpp
  ${vantor_manifest_dir}/serve.cpp
  ${vantor_manifest_gen}/embedded_files.cpp
  ${vantor_manifest_gen}/window_icon.cpp)
target_include_directories(vantor-manifest PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} PRIVATE ${vantor_manifest_gen})
target_link_libraries(vantor-manifest PUBLIC orlo-core PRIVATE orlo_warnings PkgConfig::BROTLIDEC PkgConfig::CURL)
target_link_libraries(vantor-app PUBLIC vantor-manifest)
# The production opener reads the link hosts of build_settings.h.
target_include_directories(vantor-app PRIVATE ${vantor_manifest_gen})

# The tests read the page folder and run the embedding on folders of their own.
add_dependencies(vantor-app-tests vantor-xxh3-sum)
target_link_libraries(vantor-app-tests PRIVATE PkgConfig::XXHASH)
target_compile_definitions(vantor-app-tests PRIVATE
  VANTOR_TEST_NODE="${VANTOR_NODE}"
  VANTOR_TEST_EMBED_SCRIPT="${vantor_manifest_dir}/embed-page.mjs"
  VANTOR_TEST_XXH3_SUM="$<TARGET_FILE:vantor-xxh3-sum>"
  VANTOR_TEST_PAGE_DIR="${vantor_page_dir}"
  VANTOR_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  VANTOR_TEST_VERSION_OVERRIDE="${vantor_test_version}")
