# LANBOARD_FUZZ: everything built with libFuzzer's coverage and AddressSanitizer and
# UndefinedBehaviorSanitizer, and the fuzz targets linked with libFuzzer. Needs clang; with a
# compiler that lacks -fsanitize=fuzzer the option is skipped with a message, and only the
# replay tests of the saved inputs are built.
option(LANBOARD_FUZZ "Build the libFuzzer targets (clang)" OFF)
set(LANBOARD_FUZZ_ENABLED OFF)
if(LANBOARD_FUZZ)
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS "-fsanitize=fuzzer,address,undefined")
  set(CMAKE_REQUIRED_LINK_OPTIONS "-fsanitize=fuzzer,address,undefined")
  check_cxx_source_compiles([[
#include <cstddef>
#include <cstdint>
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }
]] LANBOARD_HAS_LIBFUZZER)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(LANBOARD_HAS_LIBFUZZER)
    set(LANBOARD_FUZZ_ENABLED ON)
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
      -fno-sanitize-recover=all)
    add_link_options(-fsanitize=address,undefined)
  else()
    message(STATUS "LANBOARD_FUZZ: ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} cannot "
      "build with -fsanitize=fuzzer (clang and its runtime, libclang-rt, are needed): the fuzz "
      "targets are left out; the replay tests of their inputs are built as usual")
  endif()
endif()
