target_link_libraries(${name}_tests PRIVATE tinyxml)
# The apply tests run the real patchapply program: build it with them and tell
# them where it is.
add_dependencies(${name}_tests patchapply)
target_compile_definitions(${name}_tests PRIVATE PORTICO_PATCHAPPLY_PATH="$<TARGET_FILE:patchapply>")
# The updater-launch tests copy a small stand-in for the self-updater beside the
# test program: build it with them and tell them where it is.
add_executable(upkeep_standin ${CMAKE_CURRENT_SOURCE_DIR}/patcher/standin/upkeep_standin.c)
add_dependencies(${name}_tests upkeep_standin)
target_compile_definitions(${name}_tests PRIVATE PORTICO_UPKEEP_STANDIN="$<TARGET_FILE:upkeep_standin>")
# The driver tests run the real patchctl program.
add_dependencies(${name}_tests patchctl)
target_compile_definitions(${name}_tests PRIVATE PORTICO_PATCHCTL_PATH="$<TARGET_FILE:patchctl>")
# The kill tests preload a counter of patchctl's file-system changes that
# kills it at a chosen one: built without the sanitizers, which the process's
# program brings.
add_library(killat MODULE ${CMAKE_CURRENT_SOURCE_DIR}/patcher/standin/killat.c)
target_compile_options(killat PRIVATE -fno-sanitize=all)
target_link_options(killat PRIVATE -fno-sanitize=all)
target_link_libraries(killat PRIVATE dl)
add_dependencies(${name}_tests killat)
target_compile_definitions(${name}_tests PRIVATE PORTICO_KILLAT_PATH="$<TARGET_FILE:killat>")
