# Where `cmake --install build [--prefix P]` puts things, decided with the
# prefix given at install time (it may differ from CMAKE_INSTALL_PREFIX at
# configure time):
#   P/<libdir>/gstreamer-1.0   the plug-ins; GStreamer's own plug-in folder
#                              instead when P is GStreamer's prefix
#   P/<libdir>                 the shared libraries, versioned
#   P/<libdir>/pkgconfig       vorel_meta_base.pc, vorel_bufsurftransform.pc
#   P/include/vorel            the public and platform headers
# Nothing needs LD_LIBRARY_PATH: libraries find each other beside themselves,
# plug-ins one folder up and programs in ../<libdir>.

pkg_get_variable(GST_INSTALL_PREFIX gstreamer-1.0 prefix)
pkg_get_variable(GST_PLUGINS_INSTALL_DIR gstreamer-1.0 pluginsdir)

set(CMAKE_INSTALL_RPATH "$ORIGIN")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(VOREL_PROGRAM_INSTALL_RPATH "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH _bin_to_lib "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
  set(VOREL_PROGRAM_INSTALL_RPATH "$ORIGIN/${_bin_to_lib}")
endif()

# A relative --prefix names a folder below the current one: the files
# written at install time name it in full.
install(CODE "get_filename_component(CMAKE_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)")

# The plug-in folder, relative to the prefix, in VOREL_PLUGIN_INSTALL_DIR of
# the install script; vorel_add_plugin installs there.
set(_own_plugin_dir "${CMAKE_INSTALL_LIBDIR}/gstreamer-1.0")
set(_system_plugin_dir "${_own_plugin_dir}")
if(GST_INSTALL_PREFIX AND GST_PLUGINS_INSTALL_DIR)
  file(RELATIVE_PATH _system_plugin_dir "${GST_INSTALL_PREFIX}" "${GST_PLUGINS_INSTALL_DIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(VOREL_PLUGIN_INSTALL_DESTINATION "${_own_plugin_dir}")
else()
  set(VOREL_PLUGIN_INSTALL_DESTINATION "\${VOREL_PLUGIN_INSTALL_DIR}")
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"${GST_INSTALL_PREFIX}\")
      set(VOREL_PLUGIN_INSTALL_DIR \"${_system_plugin_dir}\")
    else()
      set(VOREL_PLUGIN_INSTALL_DIR \"${_own_plugin_dir}\")
    endif()")
endif()

# vorel_install_configured(<template> <file name> <destination>)
# Installs <template> as <destination>/<file name>, configured (@ONLY) with
# this project's variables and with @CMAKE_INSTALL_PREFIX@ replaced at install
# time by the prefix actually installed to.
function(vorel_install_configured template name destination)
  if(NOT IS_ABSOLUTE "${destination}")
    set(destination "\${CMAKE_INSTALL_PREFIX}/${destination}")
  endif()
  set(CMAKE_INSTALL_PREFIX "@CMAKE_INSTALL_PREFIX@")
  set(staged ${CMAKE_CURRENT_BINARY_DIR}/install-templates/${name}.in)
  configure_file(${template} ${staged} @ONLY)
  # One file per destination, so installs to several prefixes may run at once.
  install(CODE "
    string(MD5 _where \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    set(_out \"${CMAKE_CURRENT_BINARY_DIR}/install-templates/\${_where}/${name}\")
    configure_file(\"${staged}\" \"\${_out}\" @ONLY)
    file(INSTALL DESTINATION \"${destination}\" TYPE FILE FILES \"\${_out}\")")
endfunction()
