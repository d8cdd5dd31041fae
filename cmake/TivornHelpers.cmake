# tivorn_glob_sources(VAR dir...) collects the .cpp/.h files of the given folders (not recursive).
function(tivorn_glob_sources out)
  set(files)
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.h)
    list(APPEND files ${found})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# Test programs. The QtTest classes of one folder (and one set of libraries) are built into one
# program with one main (tests/test_main.cpp, support/test_main.h), which saves a link, a moc run and
# a precompiled header per class; CTest still has one entry per class, which runs the program with the
# class's file name, so a failure names its class.
#
# The classes are compiled in batches of eight files (a unity build), so that each batch parses the
# precompiled header and instantiates the templates its files share (JSON, QCoro, Qt containers) once
# instead of eight times: about half of the tests' compile time. The files of a program therefore
# share one translation unit per batch, and with it one anonymous namespace: the names a test file
# declares outside its class (fixtures, helpers, table types, constants) are unique in its program,
# and metatypes of shared types are declared once, in support/test_metatypes.h (which every test
# file gets through support/test_main.h). A file that opens a
# namespace for the rest of its text (`using namespace` outside a function) is compiled on its own.
#
# tivorn_add_test_program(PROGRAM LIBS ... [PCH_FROM TARGET])
# An empty program to add classes to. Without PCH_FROM it gets a precompiled header of its own.
function(tivorn_add_test_program program)
  cmake_parse_arguments(P "" "PCH_FROM" "LIBS" ${ARGN})
  add_executable(${program} ${PROJECT_SOURCE_DIR}/tests/test_main.cpp)
  target_link_libraries(${program} PRIVATE Qt6::Test tivorn_test_support ${P_LIBS})
  set_target_properties(${program} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  # GCC warns of a class with a member of a type in an anonymous namespace when the class is not in
  # the compiled file itself, which in a batch is every test class with a fixture member.
  target_compile_options(${program} PRIVATE -Wno-subobject-linkage)
  tivorn_skip_pch_for_empty_moc(${program})
  if(P_PCH_FROM)
    tivorn_precompile(${program} REUSE_FROM ${P_PCH_FROM})
  elseif(tivorn_ui IN_LIST P_LIBS)
    tivorn_precompile(${program} ${TIVORN_PCH_CORE} ${TIVORN_PCH_WIDGETS} ${TIVORN_PCH_TEST})
  else()
    tivorn_precompile(${program} ${TIVORN_PCH_CORE} ${TIVORN_PCH_TEST})
  endif()
endfunction()

# tivorn_add_test(NAME PROGRAM PROGRAM SOURCE FILE [LABELS ...] [ENV ...])
# Adds the class in FILE to PROGRAM and registers it with CTest as NAME.
function(tivorn_add_test name)
  cmake_parse_arguments(T "" "PROGRAM;SOURCE" "LABELS;ENV" ${ARGN})
  target_sources(${T_PROGRAM} PRIVATE ${T_SOURCE})
  # A namespace opened for the whole file would reach into the files after it in its batch
  # (literal operators excepted: they cannot change what other names mean).
  file(STRINGS ${T_SOURCE} opened REGEX "^using namespace ")
  list(FILTER opened EXCLUDE REGEX "_literals;?$")
  if(opened)
    set_source_files_properties(${T_SOURCE} TARGET_DIRECTORY ${T_PROGRAM} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  get_filename_component(key ${T_SOURCE} NAME_WE)
  add_test(NAME ${name} COMMAND ${T_PROGRAM} ${key})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "LANG=C.UTF-8;LC_ALL=C.UTF-8;QT_QPA_PLATFORM=offscreen;TZ=Europe/Berlin;${T_ENV}"
    TIMEOUT 600)
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# Precompiled headers. Nearly every file parses Qt, the JSON library and QCoro; each library
# precompiles them once, and each test program makes one for its classes (the unit tests reuse the
# test support's, made under the same definitions). ccache caches such compiles only with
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

# Unity builds of the libraries. A library's files are compiled in batches (one translation unit per
# batch), so each batch loads the precompiled header and instantiates the templates its files share
# (JSON, QCoro, Qt's containers) once; at -O2 that work was most of each file's compile. A file's
# batch follows from its path alone (a hash of it, modulo the library's number of batches), so a new
# file joins one batch and leaves every other file where it was: the only new neighbours are its own.
# The files of a batch share one anonymous namespace: a name a file declares at file level (a static
# function, a constant, a helper in an anonymous namespace) that a file of its batch declares too is a
# plain compile error, fixed by renaming one of them or by naming the file in TIVORN_UNITY_ALONE
# below. A file that opens a namespace for the rest of its text (`using namespace` outside a
# function) is compiled on its own, as in the test programs. -DTIVORN_UNITY=OFF compiles every file
# on its own (which also shows a file that leans on an include of a file before it in its batch).
option(TIVORN_UNITY "Compile the libraries' files in batches (a unity build)" ON)
# Files (relative to the source folder) compiled on their own in any case: each declares a file-level
# helper under the same name as one in a file of its batch.
set(TIVORN_UNITY_ALONE
  src/models/deck_preset.cpp                    # readInt and readBool, as admin_ai_models.cpp
  src/models/srs_card_state.cpp                 # readTime, as admin_user.cpp
  src/services/openai_service.cpp               # textOrEmpty, as study_goal.cpp; fail, as eleven_labs_service.cpp
  src/services/srs_store.cpp                    # isBlank, as deck_library_store.cpp
  src/services/supabase_deck_service_edits.cpp  # textOf, as grammar_support.cpp
  backend/gateway/realtime_hub.cpp)             # text and quoteIdent, as storage_module.cpp and postgrest_sql.cpp

# tivorn_unity_build(TARGET BATCHES): called once every folder has added its sources. BATCHES is
# fixed rather than worked out from the number of files, so that adding files moves none; raise it
# when the library's batches grow well past ten files.
function(tivorn_unity_build target batches)
  if(NOT TARGET ${target})
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY" OR NOT TIVORN_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # GCC warns of a class with a member of a type in an anonymous namespace when the class is not in
  # the compiled file itself, which in a batch is every coroutine frame holding a local lambda.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    if(NOT IS_ABSOLUTE ${src})
      set(src ${source_dir}/${src})
    endif()
    if(NOT EXISTS ${src})
      continue()
    endif()
    file(STRINGS ${src} opened REGEX "^using namespace ")
    list(FILTER opened EXCLUDE REGEX "_literals;?$")
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${src})
    # Files without a group are compiled on their own.
    if(opened OR relative IN_LIST TIVORN_UNITY_ALONE)
      continue()
    endif()
    string(MD5 hash ${relative})
    string(SUBSTRING ${hash} 0 6 hash)
    math(EXPR batch "0x${hash} % ${batches}")
    set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP batch${batch})
  endforeach()
endfunction()

# moc expands every header a file includes, the standard library's as well, which is about two
# thirds of its time on a test file (four seconds there, over a hundred for a test program's
# AUTOMOC step on two cores). Nothing moc reads a class from is declared there, so moc runs through
# a small script that leaves out the compiler's own include folders (it skips an #include it cannot
# find): the same output in a third of the time.
# tivorn_lean_moc(): call once every folder has added its targets.
function(tivorn_lean_moc)
  if(NOT TARGET Qt6::moc OR NOT CMAKE_HOST_UNIX)
    return()
  endif()
  get_target_property(moc Qt6::moc IMPORTED_LOCATION)
  if(NOT moc)
    get_target_property(moc Qt6::moc LOCATION)
  endif()
  set(cases "")
  foreach(dir IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    string(APPEND cases "    '-I${dir}') continue ;;\n")
  endforeach()
  set(script ${CMAKE_BINARY_DIR}/lean-moc)
  file(CONFIGURE OUTPUT ${script} @ONLY CONTENT [[#!/bin/sh
# Written by CMake (cmake/TivornHelpers.cmake, tivorn_lean_moc): moc without the compiler's own
# include folders.
for arg do
  shift
  case $arg in
@cases@  esac
  set -- "$@" "$arg"
done
exec '@moc@' "$@"
]])
  file(CHMOD ${script} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
  tivorn_all_targets(targets ${PROJECT_SOURCE_DIR})
  foreach(target IN LISTS targets)
    get_target_property(automoc ${target} AUTOMOC)
    if(automoc)
      set_target_properties(${target} PROPERTIES AUTOMOC_EXECUTABLE ${script})
    endif()
  endforeach()
endfunction()

# tivorn_all_targets(VAR DIR): the targets DIR and its subfolders define.
function(tivorn_all_targets out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    tivorn_all_targets(more ${sub})
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()
