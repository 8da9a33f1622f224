# The fake OpenAI-compatible streaming service: a library for tests (target fake_model_server)
# and the program corvane-fake-model built from it for demos and browser tests.
add_library(fake_model_server STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_model_server.cpp)
target_include_directories(fake_model_server PUBLIC ${PROJECT_SOURCE_DIR}/src
                                                    ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(fake_model_server PUBLIC nlohmann_json::nlohmann_json Threads::Threads)

add_executable(corvane-fake-model ${CMAKE_CURRENT_LIST_DIR}/fake_model_main.cpp)
target_link_libraries(corvane-fake-model PRIVATE fake_model_server)
