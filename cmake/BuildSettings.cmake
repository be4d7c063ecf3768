# Values chosen at build time. Their defaults fit the stand-in management server of devserver/.
set(QV_DEFAULT_API_URL "https://api.quorvane.test/api/" CACHE STRING "Default API base URL (absolute https URL ending in /)")
set(QV_API_COMPANY_ID "demo-company" CACHE STRING "API account identifier (Basic user name)")
set(QV_API_KEY "demo-api-key" CACHE STRING "API key (Basic password)")
set(QV_SECOND_API_PASSWORD "demo-second-password" CACHE STRING "Second API password of the client manager factory")
set(QV_TEACHER_URL "https://teacher.quorvane.test" CACHE STRING "Teacher web address (https, no path)")
set(QV_INSTANCE_HOST_PATTERN "https://%@.quorvane.test/api/" CACHE STRING "Per-instance API host pattern of the sign-in by domain")
set(QV_SELFSERVICE_BUNDLE_ID "com.quorvane.macos.selfservice")
set(QV_STRAYHOLD_BUNDLE_ID "com.quorvane.macos.strayhold")

configure_file(${CMAKE_CURRENT_LIST_DIR}/BuildSettings.h.in ${CMAKE_BINARY_DIR}/generated/BuildSettings.h @ONLY)
add_library(qv_build_settings INTERFACE)
target_include_directories(qv_build_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)
