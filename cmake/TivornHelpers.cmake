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
  # Widget tests see the widget library's definitions, so they share a header of their own, made
  # by the first of them.
  if(tivorn_ui IN_LIST T_LIBS)
    get_property(host GLOBAL PROPERTY TIVORN_UI_TEST_PCH_HOST)
    if(host)
      tivorn_precompile(${name} REUSE_FROM ${host})
    else()
      tivorn_precompile(${name} ${TIVORN_PCH_CORE} ${TIVORN_PCH_WIDGETS} ${TIVORN_PCH_TEST})
      set_property(GLOBAL PROPERTY TIVORN_UI_TEST_PCH_HOST ${name})
    endif()
  else()
    tivorn_precompile(${name} REUSE_FROM tivorn_test_support)
  endif()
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
