# Driver of bench/converter_bench.sh: one conversion through QemuImgDiskConverter.
add_executable(converter_bench ${CMAKE_CURRENT_LIST_DIR}/converter_bench.cpp)
target_link_libraries(converter_bench PRIVATE tarvolin)
