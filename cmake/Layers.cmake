# The folders of src/ in layers, bottom to top: the one list that README's "Layout" describes
# and that the layering test (cmake/check_layers.cmake) enforces. A folder's headers and
# sources include headers of its own folder and of folders in lower entries only, and its
# libraries link only libraries of those folders. Folders in one entry (joined by ",") are
# siblings: neither includes the other. A file belongs to the longest listed folder its path
# starts with (src/platform/linux/ is in platform, src/tools/linkemu/ in tools).
set(LUMACORD_LAYERS
  util
  control
  platform
  net
  mux
  relayconf
  core/state
  core/links
  "core/speed,core/uplink,core/proxy,core/system"
  core/provision
  core/status
  core/app
  "relay,frontend,tools")

# Writes FILE with one line per target defined under src/: "target|folder|linked;libraries",
# the folder relative to src/. Call it after src/ is configured; the check reads it.
function(lumacord_write_layer_links file)
  set(pending ${PROJECT_SOURCE_DIR}/src)
  set(text "")
  while(pending)
    list(POP_FRONT pending dir)
    get_directory_property(subdirs DIRECTORY ${dir} SUBDIRECTORIES)
    list(APPEND pending ${subdirs})
    get_directory_property(targets DIRECTORY ${dir} BUILDSYSTEM_TARGETS)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/src ${dir})
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "UTILITY")
        continue()
      endif()
      get_target_property(libs ${t} LINK_LIBRARIES)
      if(NOT libs)
        set(libs "")
      endif()
      if(NOT type STREQUAL "EXECUTABLE")
        get_target_property(ilibs ${t} INTERFACE_LINK_LIBRARIES)
        if(ilibs)
          list(APPEND libs ${ilibs})
        endif()
      endif()
      list(REMOVE_DUPLICATES libs)
      string(APPEND text "${t}|${folder}|${libs}\n")
    endforeach()
  endwhile()
  file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
endfunction()
