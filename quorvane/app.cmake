# quorvane_app: the self-service program's own code (screens, models, catalog records, helpers, segues,
# the application delegate); the quorvane executable is main.cpp on top of it.
#
# Scenes and segue classes register themselves from static objects in their .cpp files, which a static
# library only brings along when something else pulls the object file in. The executable therefore links
# quorvane_app whole; tests that need the registrations link quorvane_app_whole (not together with
# quorvane_app itself). quorvane_bundle holds the bundle (Info, images, string tables) for tests that
# want the program's own resources.
set(QV_APP_DIR ${CMAKE_CURRENT_SOURCE_DIR})
# Sources are listed, not collected: a new file is added here by hand.
set(QUORVANE_APP_SOURCES
  AppDelegate.cpp AppDelegate.h
  Cells/QVApplicationCellView.cpp Cells/QVApplicationCellView.h Cells/QVApplicationCellView.ui
  Cells/QVCollectionViewItem.cpp Cells/QVCollectionViewItem.h Cells/QVCollectionViewItem.ui
  Cells/QVCompanyCellView.cpp Cells/QVCompanyCellView.h
  Controllers/QVCollectionViewController.cpp Controllers/QVCollectionViewController.h Controllers/QVCollectionViewController.ui
  Controllers/QVContainerViewController.cpp Controllers/QVContainerViewController.h Controllers/QVContainerViewController.ui
  Controllers/QVLoginViewController.cpp Controllers/QVLoginViewController.h Controllers/QVLoginViewController.ui
  Controllers/QVLoginWindowController.cpp Controllers/QVLoginWindowController.h
  Controllers/QVMainViewController.cpp Controllers/QVMainViewController.h Controllers/QVMainViewController.ui
  Controllers/QVMediaDetailsPresenter.h
  Controllers/QVMediaDetailsViewController.cpp Controllers/QVMediaDetailsViewController.h Controllers/QVMediaDetailsViewController.ui
  CustomSegues/QVCustomAnimation.cpp CustomSegues/QVCustomAnimation.h
  CustomSegues/QVFrontWindowSegue.cpp CustomSegues/QVFrontWindowSegue.h
  CustomSegues/QVNoWindowSegue.cpp CustomSegues/QVNoWindowSegue.h
  Entities/App/QVApp.cpp Entities/App/QVApp.h
  Entities/Document/QVDocument.cpp Entities/Document/QVDocument.h
  Entities/Profile/QVProfile.cpp Entities/Profile/QVProfile.h
  Entities/User/QVCurrentUser.cpp Entities/User/QVCurrentUser.h
  Entities/Wallpaper/QVWallpaper.cpp Entities/Wallpaper/QVWallpaper.h
  Helpers/QVAlertHelper.cpp Helpers/QVAlertHelper.h
  Helpers/QVAppHelper.cpp Helpers/QVAppHelper.h
  Helpers/QVAvatarBackgroundHelper.cpp Helpers/QVAvatarBackgroundHelper.h
  Helpers/QVConfigurationWatcher.cpp Helpers/QVConfigurationWatcher.h
  Helpers/QVCurrentDeviceHelper.cpp Helpers/QVCurrentDeviceHelper.h
  Helpers/QVDesktopWallpaperHelper.cpp Helpers/QVDesktopWallpaperHelper.h
  Helpers/QVMediaHelper.cpp Helpers/QVMediaHelper.h
  Helpers/QVUserDefaultsHelper.cpp Helpers/QVUserDefaultsHelper.h
  Helpers/appquellhelperProtocol.h
  Models/Apps/QVAppModel.cpp Models/Apps/QVAppModel.h
  Models/Company/QVCompanyLoginModel.cpp Models/Company/QVCompanyLoginModel.h
  Models/Devices/QVDevicesModel.cpp Models/Devices/QVDevicesModel.h
  Models/Documents/QVDocumentModel.cpp Models/Documents/QVDocumentModel.h
  Models/Profiles/QVProfileModel.cpp Models/Profiles/QVProfileModel.h
  Models/QVModelRequest.cpp Models/QVModelRequest.h
  Models/User/QVClientModel.cpp Models/User/QVClientModel.h
  Models/Wallpapers/QVWallpaperModel.cpp Models/Wallpapers/QVWallpaperModel.h)
list(TRANSFORM QUORVANE_APP_SOURCES PREPEND ${QV_APP_DIR}/)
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
