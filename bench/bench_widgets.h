#pragma once
// Helpers shared by the benchmarks that build the application's widgets offscreen.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>

namespace benchwidgets {

// Runs the benchmarks under an offscreen QApplication.
inline int runOffscreen(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// A 512 x 512 preview picture with enough detail that decoding it costs what a real one does.
inline QByteArray previewPng() {
    QImage image(512, 512, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient g(0, 0, 512, 512);
    g.setColorAt(0, QColor(43, 179, 164));
    g.setColorAt(1, QColor(242, 193, 78));
    painter.fillRect(image.rect(), g);
    for (int i = 0; i < 40; ++i) painter.fillRect((i * 37) % 480, (i * 53) % 480, 32, 32, QColor::fromHsv((i * 29) % 360, 200, 220));
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

}  // namespace benchwidgets
