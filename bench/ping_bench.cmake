# bench_ping: the ICMP engine side by side with fping; it borrows the
# namespace helpers and the echo responder of the engine's tests.
add_executable(bench_ping ping_bench.cpp)
target_link_libraries(bench_ping PRIVATE velto_icmp)
target_include_directories(bench_ping PRIVATE ${PROJECT_SOURCE_DIR}/tests/unit)
target_compile_definitions(bench_ping PRIVATE ECHO_RESPONDER="$<TARGET_FILE:icmp_echo_responder>")
add_dependencies(bench_ping icmp_echo_responder)
