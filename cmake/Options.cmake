# SPDX-License-Identifier: MIT
# Warnings and sanitizer flags shared by every target of the project.
add_library(orv_options INTERFACE)
target_compile_options(orv_options INTERFACE -Wall -Wextra -Wpedantic -Wno-unused-parameter)
target_include_directories(orv_options INTERFACE ${PROJECT_SOURCE_DIR})
# The test command builds with ORV_WERROR=ON so that no warning gets in; off
# by default, so that a newer compiler's new warnings do not stop a user's build.
option(ORV_WERROR "Treat compiler warnings as errors" OFF)
if(ORV_WERROR)
  target_compile_options(orv_options INTERFACE -Werror)
endif()
# The one version number of the program (project() in the top CMakeLists.txt),
# as a string literal: ORV_VERSION is "4.6.0" for VERSION 4.6.0.
target_compile_definitions(orv_options INTERFACE ORV_VERSION="${PROJECT_VERSION}")

if(ORV_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(ORV_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ORV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ORV_SANITIZE must be empty, address or thread")
endif()

if(ORV_FUZZ)
  # Libraries are instrumented for coverage; the fuzz executables add -fsanitize=fuzzer.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
