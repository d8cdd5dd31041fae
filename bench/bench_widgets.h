#pragma once
// Helpers shared by the benchmarks that build the application's widgets offscreen.

#include <benchmark/benchmark.h>

#include "models/deck_draft.h"

#include <QApplication>
#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <ctime>
#include <functional>

namespace benchwidgets {

// Runs the benchmarks under an offscreen QApplication (another platform when QT_QPA_PLATFORM
// names one, to watch them on a display).
inline int runOffscreen(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// CPU time of the calling thread, in seconds.
inline double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct Gap {
    double wallMs = 0;  // the longest the UI thread went without serving the timer
    double cpuMs = 0;   // the most CPU the UI thread spent between two of its ticks (what a busy
                        // machine's other processes add to the wall time left out)
};

// The longest the UI thread went without serving a 1 ms timer (as it serves the window's input)
// while `running` holds; `step` runs at each tick.
template <typename Running>
Gap longestGap(Running running, std::function<void()> step = {}) {
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    double lastCpu = threadSeconds();
    Gap longest;
    const auto tick = [&] {
        const qint64 now = clock.nsecsElapsed();
        const double cpu = threadSeconds();
        longest.wallMs = std::max(longest.wallMs, double(now - last) / 1e6);
        longest.cpuMs = std::max(longest.cpuMs, (cpu - lastCpu) * 1e3);
        last = now;
        lastCpu = cpu;
    };
    QTimer ticks;
    ticks.setTimerType(Qt::PreciseTimer);
    ticks.setInterval(1);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        tick();
        if (step) step();
    });
    ticks.start();
    while (running()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    tick();
    return longest;
}

// Deck `d` of a learner's library: `cards` Spanish cards whose ids say deck and card
// ("deck-D-card-I"), filed under "Languages > Spanish".
inline DeckDraft libraryDeck(int d, int cards) {
    DeckDraft draft{.topic = QStringLiteral("Deck %1").arg(d),
                    .difficulty = QStringLiteral("Beginner"),
                    .category = QStringLiteral("Languages > Spanish"),
                    .language = QStringLiteral("Spanish"),
                    .answerLanguage = QStringLiteral("English")};
    for (int i = 0; i < cards; ++i)
        draft.cards << FlashcardDraft{.id = QStringLiteral("deck-%1-card-%2").arg(d).arg(i),
                                      .question = QStringLiteral("pregunta %1").arg(i),
                                      .answer = QStringLiteral("answer %1").arg(i)};
    return draft;
}

// A 512 x 512 preview picture with enough detail that decoding it costs what a real one does.
inline QByteArray previewPng(int side = 512) {
    QImage image(side, side, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient g(0, 0, side, side);
    g.setColorAt(0, QColor(43, 179, 164));
    g.setColorAt(1, QColor(242, 193, 78));
    painter.fillRect(image.rect(), g);
    const int spot = side / 16, span = side - spot;
    for (int i = 0; i < 40; ++i) painter.fillRect((i * 37) % span, (i * 53) % span, spot, spot, QColor::fromHsv((i * 29) % 360, 200, 220));
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

}  // namespace benchwidgets
