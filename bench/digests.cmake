# The in-memory SHA-1 reference: libcrypto's EVP digest (libssl-dev, for the
# benchmarks only).
find_package(OpenSSL REQUIRED)
target_link_libraries(bench_${name} PRIVATE OpenSSL::Crypto)
