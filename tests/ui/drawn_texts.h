#pragma once
// The texts a widget draws, as its painter hands them on (after any eliding), each with where it
// went in the widget: for checks that a label is shown whole and where it is placed.

#include <QPaintDevice>
#include <QPaintEngine>
#include <QRectF>
#include <QString>
#include <QTextItem>
#include <QTransform>
#include <QWidget>

#include <climits>

struct DrawnText {
    QString text;
    QRectF box;  // from the text's left end to its right, on the widget
};

class DrawnTextRecorder final : public QPaintDevice {
public:
    explicit DrawnTextRecorder(QSize size) : m_size(size) {}
    QPaintEngine* paintEngine() const override { return &m_engine; }
    QList<DrawnText> texts() const { return m_engine.texts; }

protected:
    int metric(PaintDeviceMetric metric) const override {
        switch (metric) {
        case PdmWidth: return m_size.width();
        case PdmHeight: return m_size.height();
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY: return 96;
        case PdmDepth: return 32;
        case PdmNumColors: return INT_MAX;
        case PdmDevicePixelRatio: return 1;
        case PdmDevicePixelRatioScaled: return int(QPaintDevice::devicePixelRatioFScale());
        default: return 0;
        }
    }

private:
    struct Engine final : QPaintEngine {
        Engine() : QPaintEngine(QPaintEngine::AllFeatures) {}
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState& state) override {
            if (state.state() & QPaintEngine::DirtyTransform) transform = state.transform();
        }
        void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
        void drawPath(const QPainterPath&) override {}
        void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
        void drawTextItem(const QPointF& at, const QTextItem& item) override {
            const QRectF box(at.x(), at.y() - item.ascent(), item.width(), item.ascent() + item.descent());
            texts.append({item.text(), transform.mapRect(box)});
        }
        Type type() const override { return QPaintEngine::User; }
        QTransform transform;
        QList<DrawnText> texts;
    };
    QSize m_size;
    mutable Engine m_engine;
};

// What `widget` draws of text, itself only (children left out).
inline QList<DrawnText> drawnTexts(QWidget* widget) {
    DrawnTextRecorder device(widget->size());
    widget->render(&device, {}, {}, {});
    return device.texts();
}
