# vorel_add_plugin(<name> SOURCES ... LIBS ...)
# Builds lib<name>.so into the shared plug-in folder of the build tree, with
# hidden visibility so only the plug-in descriptor (and what the sources mark
# for export) leaves the module.
function(vorel_add_plugin name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${P_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX "lib"
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${VOREL_PLUGIN_DIR})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  target_link_options(${name} PRIVATE -Wl,--no-undefined)
  target_compile_definitions(${name} PRIVATE
    PACKAGE="Vorel" VERSION="${PROJECT_VERSION}")
  install(TARGETS ${name} LIBRARY DESTINATION ${GST_PLUGINS_INSTALL_DIR})
endfunction()

# Internal pieces of a plug-in, compiled once and linked whole into the plug-in
# and its tests (an object library, so exported functions nobody calls stay).
function(vorel_add_plugin_core name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} OBJECT ${P_SOURCES})
  set_target_properties(${name} PROPERTIES
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${name} PUBLIC ${P_LIBS})
endfunction()
