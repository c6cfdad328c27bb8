# The page: the driver over the web backend, compiled to WebAssembly, and the
# page's own files, all in the build folder's site/ (index.html, quenvar.js,
# quenvar.wasm, page.js). Included from src/CMakeLists.txt for Emscripten.
add_executable(quenvar_web platform/web/main.cpp platform/web/message_box.cpp platform/web/window.cpp
                           platform/window_bookkeeping.cpp)
target_link_libraries(quenvar_web PRIVATE quenvar_driver quenvar_dib_stretch)
set(quenvar_site ${PROJECT_BINARY_DIR}/site)
set_target_properties(quenvar_web PROPERTIES OUTPUT_NAME quenvar RUNTIME_OUTPUT_DIRECTORY ${quenvar_site})
# One module the page creates with createQuenvar(); it calls quenvar_convert
# and reads and writes the in-memory file system. No main: the page starts
# each run.
target_link_options(
  quenvar_web
  PRIVATE
  --no-entry
  -sMODULARIZE=1
  -sEXPORT_NAME=createQuenvar
  -sENVIRONMENT=web
  -sFORCE_FILESYSTEM=1
  -sALLOW_MEMORY_GROWTH=1
  -sINITIAL_MEMORY=33554432
  -sEXPORTED_FUNCTIONS=_quenvar_convert
  -sEXPORTED_RUNTIME_METHODS=FS,ccall)
foreach(page_file index.html page.js)
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/platform/web/page/${page_file} ${quenvar_site}/${page_file} COPYONLY)
endforeach()
