# The engine's tests run the swarmfetch program as users of it do.
add_dependencies(engine_tests swarmfetch)
target_compile_definitions(engine_tests PRIVATE PORTICO_SWARMFETCH="$<TARGET_FILE:swarmfetch>")
