#pragma once
// The stable text hash that names cached image files and cover images: the same text gives the
// same number in every run and on every machine, so files written earlier are found again.

#include <QStringView>
#include <QtGlobal>

// Jenkins one-at-a-time over the UTF-16 code units, cut to the low 30 bits; 0 becomes 1, so the
// result lies in [1, 2^30 - 1].
quint32 textHash(QStringView text);
