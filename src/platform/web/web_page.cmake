# The page: the driver over the web backend, compiled to WebAssembly, and the
# page's own files, made into one self-contained site/index.html (the module,
# its JavaScript, page.js and the icons inside it; make_page.mjs). The module's
# own files, quenvar.js and quenvar.wasm, stay in the build folder. Included
# from src/CMakeLists.txt for Emscripten.
add_executable(quenvar_web platform/web/main.cpp platform/web/message_box.cpp platform/web/window.cpp
                           platform/web/error_text.cpp platform/window_bookkeeping.cpp)
target_link_libraries(quenvar_web PRIVATE quenvar_driver quenvar_dib_stretch)
set_target_properties(quenvar_web PROPERTIES OUTPUT_NAME quenvar RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/module)
# One module the page creates with createQuenvar(), handing it the module it
# compiled from its own bytes (instantiateWasm); it calls quenvar_convert and
# reads and writes the in-memory file system. No main: the page starts each
# run, each in a new instance. Nothing is evaluated from text. Every
# strerror call goes to error_text.cpp.
target_link_options(
  quenvar_web
  PRIVATE
  --no-entry
  -Wl,--wrap=strerror
  -sMODULARIZE=1
  -sEXPORT_NAME=createQuenvar
  -sENVIRONMENT=web
  -sDYNAMIC_EXECUTION=0
  -sFORCE_FILESYSTEM=1
  -sALLOW_MEMORY_GROWTH=1
  -sINITIAL_MEMORY=33554432
  -sEXPORTED_FUNCTIONS=_quenvar_convert
  -sEXPORTED_RUNTIME_METHODS=FS,ccall)
find_program(QUENVAR_NODE NAMES node nodejs REQUIRED)
set(quenvar_page_source ${CMAKE_CURRENT_SOURCE_DIR}/platform/web/page)
set(quenvar_page_inputs
    ${quenvar_page_source}/index.html ${quenvar_page_source}/page.js ${PROJECT_BINARY_DIR}/module/quenvar.js
    ${PROJECT_BINARY_DIR}/module/quenvar.wasm ${PROJECT_SOURCE_DIR}/res/main_icon_16.png
    ${PROJECT_SOURCE_DIR}/res/main_icon_32.png)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/site/index.html
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/site
  COMMAND ${QUENVAR_NODE} ${quenvar_page_source}/make_page.mjs ${quenvar_page_inputs}
          ${PROJECT_BINARY_DIR}/site/index.html
  DEPENDS quenvar_web ${quenvar_page_source}/make_page.mjs ${quenvar_page_inputs}
  COMMENT "Making the self-contained page site/index.html"
  VERBATIM)
add_custom_target(quenvar_page ALL DEPENDS ${PROJECT_BINARY_DIR}/site/index.html)
