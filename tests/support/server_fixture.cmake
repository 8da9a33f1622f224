# The in-process server with a temporary data tree, the HTTP client and the WebSocket client.
add_library(server_fixture STATIC
  ${CMAKE_CURRENT_LIST_DIR}/server_fixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ws_client.cpp)
target_include_directories(server_fixture PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(server_fixture PUBLIC api http testing_support GTest::gtest
                                            nlohmann_json::nlohmann_json)

# The TLS clients, apart: only the tests of the server's TLS link them (the ThreadSanitizer build
# then need not compile them).
add_library(tls_client STATIC ${CMAKE_CURRENT_LIST_DIR}/tls_client.cpp)
target_link_libraries(tls_client PUBLIC server_fixture OpenSSL::SSL OpenSSL::Crypto)
