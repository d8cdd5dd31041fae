# tivorn_glob_sources(VAR dir...) collects the .cpp/.h files of the given folders (not recursive).
function(tivorn_glob_sources out)
  set(files)
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.h)
    list(APPEND files ${found})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# tivorn_add_test(NAME SOURCES ... LIBS ... [LABELS ...] [ENV ...])
# One QtTest executable registered with CTest.
function(tivorn_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE Qt6::Test tivorn_test_support ${T_LIBS})
  tivorn_test_pch(${name} "${T_LIBS}")
  tivorn_skip_pch_for_empty_moc(${name})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "LANG=C.UTF-8;LC_ALL=C.UTF-8;QT_QPA_PLATFORM=offscreen;TZ=Europe/Berlin;${T_ENV}"
    TIMEOUT 600)
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# Precompiled headers. Nearly every file parses Qt, the JSON library and QCoro; each library
# precompiles them once, and the test and benchmark programs (one file each) reuse the header of a
# library they build on instead of making their own. ccache caches such compiles only with
# -fpch-preprocess and the sloppiness scripts/build sets; -Winvalid-pch reports a header the
# compiler had to skip.
option(TIVORN_PCH "Precompile the heavy headers" ON)
set(TIVORN_PCH_CORE
  <algorithm> <chrono> <functional> <memory> <optional> <stdexcept> <string> <utility> <vector>
  <QByteArray> <QCoreApplication> <QDateTime> <QDir> <QFile> <QHash> <QList> <QObject> <QPointer>
  <QSet> <QString> <QStringList> <QTimer> <QUrl> <QVariant>
  <QNetworkAccessManager> <QNetworkReply>
  <nlohmann/json.hpp> <QCoro/QCoroTask> <QCoro/QCoroNetworkReply>)
set(TIVORN_PCH_WIDGETS <QWidget> <QPainter> <QLabel> <QPushButton> <QBoxLayout>)
set(TIVORN_PCH_TEST <QTest> <QSignalSpy> <QTemporaryDir>)

# The test library defines each test's own folders (QT_TESTCASE_SOURCEDIR and _BUILDDIR), and
# GCC does not use a precompiled header made under other definitions, so one header serves the
# tests of one folder that link the same libraries: the test support's for the unit tests beside
# it, else one made by a target of its own once the folder is read, for groups of two tests or
# more (a lone test is compiled without one).
function(tivorn_test_pch name libs)
  if(NOT TIVORN_PCH)
    return()
  endif()
  get_target_property(support_dir tivorn_test_support SOURCE_DIR)
  if(support_dir STREQUAL CMAKE_CURRENT_SOURCE_DIR AND libs STREQUAL "tivorn_core")
    tivorn_precompile(${name} REUSE_FROM tivorn_test_support)
    return()
  endif()
  string(MAKE_C_IDENTIFIER "${libs}" group)
  get_directory_property(groups TIVORN_TEST_PCH_GROUPS)
  if(NOT groups)
    cmake_language(DEFER CALL tivorn_finish_test_pch)
  endif()
  if(NOT group IN_LIST groups)
    set_property(DIRECTORY APPEND PROPERTY TIVORN_TEST_PCH_GROUPS ${group})
    set_property(DIRECTORY PROPERTY TIVORN_TEST_PCH_LIBS_${group} "${libs}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY TIVORN_TEST_PCH_MEMBERS_${group} ${name})
endfunction()

function(tivorn_finish_test_pch)
  get_directory_property(groups TIVORN_TEST_PCH_GROUPS)
  foreach(group IN LISTS groups)
    get_directory_property(members TIVORN_TEST_PCH_MEMBERS_${group})
    list(LENGTH members count)
    if(count LESS 2)
      continue()
    endif()
    get_directory_property(libs TIVORN_TEST_PCH_LIBS_${group})
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    string(MAKE_C_IDENTIFIER "tivorn_pch_${folder}_${group}" host)
    # Written only when it changes, so that running CMake again leaves the build up to date.
    file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${host}.cpp
      CONTENT "// Makes the precompiled header of this folder's tests.\n")
    add_library(${host} OBJECT ${CMAKE_CURRENT_BINARY_DIR}/${host}.cpp)
    tivorn_skip_pch_for_empty_moc(${host})
    target_link_libraries(${host} PRIVATE Qt6::Test tivorn_test_support ${libs})
    if(tivorn_ui IN_LIST libs)
      tivorn_precompile(${host} ${TIVORN_PCH_CORE} ${TIVORN_PCH_WIDGETS} ${TIVORN_PCH_TEST})
    else()
      tivorn_precompile(${host} ${TIVORN_PCH_CORE} ${TIVORN_PCH_TEST})
    endif()
    foreach(member IN LISTS members)
      tivorn_precompile(${member} REUSE_FROM ${host})
    endforeach()
  endforeach()
endfunction()

# A test includes its moc output in its own source, so the file AUTOMOC collects the rest in is
# empty; compiled with a precompiled header it still costs more than a CPU-second (loading the
# header and instantiating what its inline functions use), about three CPU-minutes over all tests.
function(tivorn_skip_pch_for_empty_moc target)
  set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/mocs_compilation.cpp
    PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endfunction()

# tivorn_precompile(TARGET HEADERS...) or tivorn_precompile(TARGET REUSE_FROM OTHER)
function(tivorn_precompile target)
  if(NOT TIVORN_PCH)
    return()
  endif()
  cmake_parse_arguments(P "" "REUSE_FROM" "" ${ARGN})
  if(P_REUSE_FROM)
    target_precompile_headers(${target} REUSE_FROM ${P_REUSE_FROM})
  else()
    target_precompile_headers(${target} PRIVATE ${P_UNPARSED_ARGUMENTS})
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -fpch-preprocess -Winvalid-pch)
  endif()
endfunction()

# The JSON library's header ends with two string literal operators (`_json`, `_json_pointer`) whose
# inline bodies call its parser. GCC instantiates whatever an inline function uses in every file that
# sees the function, used or not, and does not keep that work in a precompiled header, so every file
# compiled the whole JSON parser again: about half a CPU-second per file, a tenth of a clean build.
# Nothing here uses the literals, so the build reads a copy of the installed header without them,
# written when CMake runs. Should the installed header not have the block as expected, the build
# uses it as it is.
function(tivorn_json_without_literals)
  get_target_property(dirs nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
  find_file(TIVORN_JSON_HEADER nlohmann/json.hpp HINTS ${dirs} NO_CACHE)
  if(NOT TIVORN_JSON_HEADER)
    return()
  endif()
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TIVORN_JSON_HEADER})
  file(READ ${TIVORN_JSON_HEADER} text)
  set(open "inline namespace literals\n")
  set(close "}  // namespace literals\n")
  set(global_use "#if JSON_USE_GLOBAL_UDLS\n")
  string(FIND "${text}" "${open}" begin)
  string(FIND "${text}" "${close}" end)
  string(FIND "${text}" "${global_use}" use)
  if(begin LESS 0 OR end LESS begin OR use LESS end)
    message(STATUS "JSON header: literal operators not found as expected; using ${TIVORN_JSON_HEADER}")
    return()
  endif()
  string(LENGTH "${close}" close_length)
  math(EXPR tail "${end} + ${close_length}")
  string(SUBSTRING "${text}" 0 ${begin} head)
  string(SUBSTRING "${text}" ${tail} -1 rest)
  string(REPLACE "${global_use}" "#if 0 // literal operators left out by the build\n" rest "${rest}")
  set(dir ${PROJECT_BINARY_DIR}/json_without_literals)
  # Written only when it changes, so that running CMake again leaves the build up to date.
  set(copy ${dir}/nlohmann/json.hpp)
  set(old "")
  if(EXISTS ${copy})
    file(READ ${copy} old)
  endif()
  if(NOT old STREQUAL "${head}${rest}")
    file(WRITE ${copy} "${head}${rest}")
  endif()
  include_directories(BEFORE SYSTEM ${dir})
endfunction()
