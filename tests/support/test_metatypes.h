// Metatypes that many data-driven tests use for their columns. They are declared here once: the
// test files of a program are compiled together in batches, and a type's metatype may be declared
// only once in each. (A classic include guard: this header is also part of the tests' precompiled
// header, and GCC may read a `#pragma once` header from there a second time.)
#ifndef TIVORN_TEST_METATYPES_H
#define TIVORN_TEST_METATYPES_H

#include "platform/json.h"

#include <QMetaType>
#include <QString>

#include <optional>

Q_DECLARE_METATYPE(Json)
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(std::optional<bool>)
Q_DECLARE_METATYPE(std::optional<int>)
Q_DECLARE_METATYPE(std::optional<qint64>)
Q_DECLARE_METATYPE(std::optional<double>)

#endif  // TIVORN_TEST_METATYPES_H
