# The Debian package (scripts/package.sh): the run folder under /opt/quillane,
# launchers on the PATH, the desktop entry with its icons, the AppStream
# metainfo and the server's systemd unit (disabled until the admin enables it).
set(QLN_OPT opt/quillane)
set(_packaging ${CMAKE_SOURCE_DIR}/packaging)

# Installed programs find libnode where Debian's libnode108 puts it, not in
# the build tree.
foreach(_target Client Server qln_model qln-script qln_bot_program qln_admin_program)
  if(TARGET ${_target})
    set_target_properties(${_target} PROPERTIES INSTALL_RPATH "")
  endif()
endforeach()
foreach(_target Client qln_model qln-script qln_bot_program qln_admin_program)
  if(TARGET ${_target})
    install(TARGETS ${_target} RUNTIME DESTINATION ${QLN_OPT})
  endif()
endforeach()
install(TARGETS Server RUNTIME DESTINATION ${QLN_OPT}/server)

# What the build wrote into the run folder, without what running it left.
install(DIRECTORY ${QLN_RUN_DIR}/resources ${QLN_RUN_DIR}/cards DESTINATION ${QLN_OPT}
  PATTERN qln_log.txt EXCLUDE
  PATTERN "*.tmp" EXCLUDE
  PATTERN umeplus-p-gothic.ttf EXCLUDE)
foreach(_config ${QLN_RUN_DIR}/config.json)
  if(EXISTS ${_config})
    install(FILES ${_config} DESTINATION ${QLN_OPT})
  endif()
endforeach()
install(FILES ${QLN_RUN_DIR}/server/config.json DESTINATION ${QLN_OPT}/server OPTIONAL)

install(PROGRAMS ${_packaging}/quillane ${_packaging}/qln-server ${_packaging}/qln-script
  DESTINATION usr/bin)
install(FILES ${_packaging}/quillane.desktop DESTINATION usr/share/applications)
install(FILES ${_packaging}/io.github.quillane.Quillane.metainfo.xml DESTINATION usr/share/metainfo)
install(FILES ${_packaging}/quillane-server.service DESTINATION lib/systemd/system)
# The service's user is a lasting one, so qln-admin can run as it (sudo -u).
install(FILES ${_packaging}/quillane-server.sysusers DESTINATION usr/lib/sysusers.d
  RENAME quillane-server.conf)
foreach(_size 48 128 256)
  install(FILES ${QLN_RUN_DIR}/resources/images/icons/quillane_${_size}.png
    DESTINATION usr/share/icons/hicolor/${_size}x${_size}/apps RENAME quillane.png)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION usr/share/doc/quillane)
# The font comes from fonts-umeplus; the tools need no wrapper of their own.
install(CODE [[
  set(_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  file(MAKE_DIRECTORY "${_root}/opt/quillane/resources/fonts" "${_root}/usr/bin")
  file(CREATE_LINK /usr/share/fonts/truetype/umeplus/umeplus-p-gothic.ttf
       "${_root}/opt/quillane/resources/fonts/umeplus-p-gothic.ttf" SYMBOLIC)
  foreach(_tool qln-model qln-bot qln-admin)
    if(EXISTS "${_root}/opt/quillane/${_tool}")
      file(CREATE_LINK /opt/quillane/${_tool} "${_root}/usr/bin/${_tool}" SYMBOLIC)
    endif()
  endforeach()
]])

set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_NAME quillane)
set(CPACK_PACKAGE_VERSION 0.1.0)
set(CPACK_PACKAGE_VENDOR "Quillane")
set(CPACK_PACKAGE_CONTACT "Quillane maintainers <maintainers@quillane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small online 3D avatar world")
set(CPACK_PACKAGE_DESCRIPTION
  "A client that draws every connected user as an animated character and runs\n user scripts (cards), and a server that relays positions and messages.")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libnode108, libboost-filesystem1.74.0, libcrypto++8, liblz4-1, libsdl2-2.0-0, libepoxy0, libfreetype6, libstb0, fonts-umeplus, libgl1, libnats3.4")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libgl1-mesa-dri")
# A world on several servers needs one NATS server somewhere.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nats-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_packaging}/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
