# Included into libpng's project by scripts/build-windows.sh: the source
# paths the static library holds become relative to QUENVAR_RELATIVE_TO, the
# folder it is built in. An option of its own, not a word of CMAKE_C_FLAGS,
# so that a folder whose name holds a blank stays one argument.
add_compile_options("-ffile-prefix-map=${QUENVAR_RELATIVE_TO}=.")
