#pragma once
// Helpers shared by the benchmarks that start the local backend.

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QString>

#include <algorithm>
#include <vector>

namespace benchsupport {

inline QString sourceRoot() { return QStringLiteral(TIVORN_SOURCE_DIR); }

// TIVORN_BACKEND_BIN when set, else the gateway of this build tree.
inline QString backendBinary() {
    const QByteArray fromEnv = qgetenv("TIVORN_BACKEND_BIN");
    if (!fromEnv.isEmpty()) return QString::fromLocal8Bit(fromEnv);
    return QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../backend/gateway/tivorn-backend"));
}

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

}  // namespace benchsupport
