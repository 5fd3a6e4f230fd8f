# The Debian package (scripts/package.sh): the run folder under /opt/quillane,
# launchers on the PATH, the desktop entry with its icons, the AppStream
# metainfo and the server's systemd unit (disabled until the admin enables it).
set(QLN_OPT opt/quillane)
set(_packaging ${CMAKE_SOURCE_DIR}/packaging)

# Every program the build puts into the run folder, as target;folder pairs
# (folder relative to the run folder), so a new tool is shipped without a
# list to keep.
function(qln_run_folder_programs dir out)
  set(_found)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_target ${_targets})
    get_target_property(_type ${_target} TYPE)
    get_target_property(_output ${_target} RUNTIME_OUTPUT_DIRECTORY)
    if(_type STREQUAL EXECUTABLE AND _output)
      file(RELATIVE_PATH _folder ${QLN_RUN_DIR} ${_output})
      if(NOT _folder MATCHES "^\\.\\.")
        list(APPEND _found "${_target}|${_folder}")
      endif()
    endif()
  endforeach()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_subdir ${_subdirs})
    qln_run_folder_programs(${_subdir} _below)
    list(APPEND _found ${_below})
  endforeach()
  set(${out} ${_found} PARENT_SCOPE)
endfunction()

# Tools at the top of the run folder get a link on the PATH unless packaging/
# has a wrapper of that name.
set(_tool_links)
qln_run_folder_programs(${CMAKE_SOURCE_DIR} _programs)
foreach(_pair ${_programs})
  string(REPLACE "|" ";" _pair ${_pair})
  list(GET _pair 0 _target)
  list(LENGTH _pair _n)
  set(_folder "")
  if(_n GREATER 1)
    list(GET _pair 1 _folder)
  endif()
  # V8 is carried privately in /opt/quillane/lib (below), found beside the
  # program wherever the installation sits.
  file(RELATIVE_PATH _lib ${QLN_RUN_DIR}/${_folder} ${QLN_RUN_DIR}/lib)
  set_target_properties(${_target} PROPERTIES INSTALL_RPATH "\$ORIGIN/${_lib}")
  install(TARGETS ${_target} RUNTIME DESTINATION ${QLN_OPT}/${_folder})
  get_target_property(_name ${_target} OUTPUT_NAME)
  if(NOT _name)
    set(_name ${_target})
  endif()
  if(_folder STREQUAL "" AND NOT _name STREQUAL Client AND NOT EXISTS ${_packaging}/${_name})
    list(APPEND _tool_links ${_name})
  endif()
endforeach()

# Debian's libnode108 pulls in Debian's nodejs, which cannot sit beside a
# nodejs from elsewhere; the engine's library goes along with its licence.
string(REGEX REPLACE "/usr/lib/[^/]+/libnode\\.so\\.108$" "" _v8_root "${QLN_V8_LIBRARY}")
file(REAL_PATH ${QLN_V8_LIBRARY} _v8_file)
install(FILES ${_v8_file} DESTINATION ${QLN_OPT}/lib RENAME libnode.so.108)
install(FILES ${_v8_root}/usr/share/doc/libnode108/copyright
  DESTINATION ${QLN_OPT}/lib RENAME libnode108.copyright)

# What the build wrote into the run folder, without what running it left.
install(DIRECTORY ${QLN_RUN_DIR}/resources ${QLN_RUN_DIR}/cards DESTINATION ${QLN_OPT}
  PATTERN qln_log.txt EXCLUDE
  PATTERN "*.tmp" EXCLUDE
  PATTERN umeplus-p-gothic.ttf EXCLUDE)
# The settings files the launcher seeds; the build makes both.
install(FILES ${QLN_RUN_DIR}/config.json DESTINATION ${QLN_OPT})
install(FILES ${QLN_RUN_DIR}/server/config.json DESTINATION ${QLN_OPT}/server)

install(PROGRAMS ${_packaging}/quillane ${_packaging}/qln-server ${_packaging}/qln-script
  DESTINATION usr/bin)
install(FILES ${_packaging}/quillane.desktop DESTINATION usr/share/applications)
configure_file(${_packaging}/io.github.quillane.Quillane.metainfo.xml.in
  ${CMAKE_BINARY_DIR}/packaging/io.github.quillane.Quillane.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/io.github.quillane.Quillane.metainfo.xml
  DESTINATION usr/share/metainfo)
install(FILES ${_packaging}/quillane-server.service DESTINATION lib/systemd/system)
# The service's user is a lasting one, so qln-admin can run as it (sudo -u).
install(FILES ${_packaging}/quillane-server.sysusers DESTINATION usr/lib/sysusers.d
  RENAME quillane-server.conf)
foreach(_size 48 128 256)
  install(FILES ${QLN_RUN_DIR}/resources/images/icons/quillane_${_size}.png
    DESTINATION usr/share/icons/hicolor/${_size}x${_size}/apps RENAME quillane.png)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION usr/share/doc/quillane)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION usr/share/doc/quillane/docs
  PATTERN man EXCLUDE)
foreach(_page ${QLN_MAN_PAGES})
  string(REGEX REPLACE ".*\\.([0-9])\\.gz$" "\\1" _section ${_page})
  install(FILES ${_page} DESTINATION usr/share/man/man${_section})
endforeach()
# The font comes from fonts-umeplus.
install(CODE "set(_tools \"${_tool_links}\")")
install(CODE [[
  set(_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  file(MAKE_DIRECTORY "${_root}/opt/quillane/resources/fonts" "${_root}/usr/bin")
  file(CREATE_LINK /usr/share/fonts/truetype/umeplus/umeplus-p-gothic.ttf
       "${_root}/opt/quillane/resources/fonts/umeplus-p-gothic.ttf" SYMBOLIC)
  foreach(_tool ${_tools})
    file(CREATE_LINK /opt/quillane/${_tool} "${_root}/usr/bin/${_tool}" SYMBOLIC)
  endforeach()
]])

set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_NAME quillane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quillane")
set(CPACK_PACKAGE_CONTACT "Quillane maintainers <maintainers@quillane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small online 3D avatar world")
set(CPACK_PACKAGE_DESCRIPTION
  "A client that draws every connected user as an animated character and runs\n user scripts (cards), and a server that relays positions and messages.")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
# The libraries come from what the programs and libnode link; what is loaded
# at run time (GL through libepoxy) and the font are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${QLN_OPT}/lib)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-umeplus, libgl1")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libgl1-mesa-dri")
# A world on several servers needs one NATS server somewhere.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nats-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_packaging}/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
