# vorel_add_plugin(<name> SOURCES ... LIBS ... [EXPORTS symbol ...])
# Builds lib<name>.so into the shared plug-in folder of the build tree, with
# hidden visibility so only the plug-in descriptor (and what the sources mark
# for export) leaves the module. EXPORTS names those marked symbols: the
# plug-in's export test (tests/CMakeLists.txt) holds the module to exactly
# the descriptor and them.
function(vorel_add_plugin name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS;EXPORTS" ${ARGN})
  add_library(${name} MODULE ${P_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX "lib"
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${VOREL_PLUGIN_DIR})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  target_link_options(${name} PRIVATE -Wl,--no-undefined
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/plugin_exports.map)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/plugin_exports.map)
  set_property(GLOBAL APPEND PROPERTY VOREL_PLUGINS ${name})
  set_property(GLOBAL PROPERTY VOREL_PLUGIN_EXPORTS_${name} gst_plugin_${name}_get_desc gst_plugin_${name}_register
               ${P_EXPORTS})
  target_compile_definitions(${name} PRIVATE
    PACKAGE="Vorel" VERSION="${PROJECT_VERSION}")
  # The project's libraries lie one folder up from the plug-in folder.
  set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN/..")
  install(TARGETS ${name} LIBRARY DESTINATION ${VOREL_PLUGIN_INSTALL_DESTINATION})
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
