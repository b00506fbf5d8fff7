# The kick API under forged traffic and slow clients.
add_executable(bench_kick kick_bench.cpp)
target_link_libraries(bench_kick PRIVATE velto_agentd)
