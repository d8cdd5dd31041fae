#pragma once
// Metatypes that many data-driven tests use for their columns. They are declared here once: the
// test files of a program are compiled together in batches, and a type's metatype may be declared
// only once in each. Test files get it through test_main.h.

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
