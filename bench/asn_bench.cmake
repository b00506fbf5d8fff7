# bench_asn: the ASN table over a generated asn.dat of 1,000,000 prefixes.
add_executable(bench_asn asn_bench.cpp)
target_link_libraries(bench_asn PRIVATE velto_mtr)
