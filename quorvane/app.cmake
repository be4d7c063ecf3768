# quorvane_app: the self-service program's own code (screens, models, catalog records, helpers, segues,
# the application delegate); the quorvane executable is main.cpp on top of it.
#
# Scenes and segue classes register themselves from static objects in their .cpp files, which a static
# library only brings along when something else pulls the object file in. The executable therefore links
# quorvane_app whole; tests that need the registrations link quorvane_app_whole (not together with
# quorvane_app itself). quorvane_bundle holds the bundle (Info, images, string tables) for tests that
# want the program's own resources.
set(QV_APP_DIR ${CMAKE_CURRENT_SOURCE_DIR})
file(GLOB_RECURSE QUORVANE_APP_SOURCES CONFIGURE_DEPENDS
  ${QV_APP_DIR}/Controllers/*.cpp ${QV_APP_DIR}/Controllers/*.h ${QV_APP_DIR}/Controllers/*.ui
  ${QV_APP_DIR}/Models/*.cpp ${QV_APP_DIR}/Models/*.h
  ${QV_APP_DIR}/Entities/*.cpp ${QV_APP_DIR}/Entities/*.h
  ${QV_APP_DIR}/Helpers/*.cpp ${QV_APP_DIR}/Helpers/*.h
  ${QV_APP_DIR}/Cells/*.cpp ${QV_APP_DIR}/Cells/*.h ${QV_APP_DIR}/Cells/*.ui
  ${QV_APP_DIR}/CustomSegues/*.cpp ${QV_APP_DIR}/CustomSegues/*.h)
list(APPEND QUORVANE_APP_SOURCES ${QV_APP_DIR}/AppDelegate.cpp ${QV_APP_DIR}/AppDelegate.h)
find_package(Qt6 REQUIRED COMPONENTS Gui)
add_library(quorvane_app STATIC ${QUORVANE_APP_SOURCES})
target_include_directories(quorvane_app PUBLIC ${QV_APP_DIR})
target_link_libraries(quorvane_app PUBLIC quorvane_api platform_ui appquell_contract Qt6::Gui PRIVATE qv_warnings)

add_library(quorvane_app_whole INTERFACE)
target_link_libraries(quorvane_app_whole INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,quorvane_app>")

# An object library, so that the resources' registration is linked into every program that uses it.
add_library(quorvane_bundle OBJECT ${QV_APP_DIR}/Resources/quorvane.qrc)
target_link_libraries(quorvane_bundle PRIVATE Qt6::Core)
set_target_properties(quorvane_bundle PROPERTIES AUTORCC ON)

add_executable(quorvane ${QV_APP_DIR}/main.cpp)
target_link_libraries(quorvane PRIVATE quorvane_app_whole quorvane_bundle qv_warnings)
install(TARGETS quorvane RUNTIME DESTINATION bin)
# The desktop picture setter runs the program's own osascript from ../libexec/quorvane.
add_dependencies(quorvane qv_osascript)
