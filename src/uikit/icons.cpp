#include "uikit/icons.h"

#include "theme/app_theme.h"

#include <QApplication>
#include <QCache>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

#include <cmath>
#include <functional>
#include <optional>

namespace {

// Each drawing fills `solid` always, strokes `line`, and in the solid form also fills `line`'s
// closed shapes.
struct Drawing {
    Drawing(QPainterPath l, QPainterPath s = {}, bool f = true) : line(std::move(l)), solid(std::move(s)), fillable(f) {}
    QPainterPath line;
    QPainterPath solid;
    bool fillable = true;
};

using Maker = std::function<Drawing()>;

QPainterPath circle(double cx, double cy, double r) {
    QPainterPath p;
    p.addEllipse(QPointF(cx, cy), r, r);
    return p;
}

QPainterPath roundRect(double x, double y, double w, double h, double r) {
    QPainterPath p;
    p.addRoundedRect(QRectF(x, y, w, h), r, r);
    return p;
}

QPainterPath polyline(std::initializer_list<QPointF> pts, bool closed = false) {
    QPainterPath p;
    bool first = true;
    for (const auto& pt : pts) {
        if (first) p.moveTo(pt); else p.lineTo(pt);
        first = false;
    }
    if (closed) p.closeSubpath();
    return p;
}

QPainterPath star(double cx, double cy, double outer, double inner, int points) {
    QPainterPath p;
    for (int i = 0; i < points * 2; ++i) {
        const double r = i % 2 == 0 ? outer : inner;
        const double a = -M_PI / 2 + i * M_PI / points;
        const QPointF pt(cx + r * std::cos(a), cy + r * std::sin(a));
        if (i == 0) p.moveTo(pt); else p.lineTo(pt);
    }
    p.closeSubpath();
    return p;
}

QPainterPath sparkle(double cx, double cy, double r) {
    QPainterPath p;
    p.moveTo(cx, cy - r);
    p.quadTo(cx, cy, cx + r, cy);
    p.quadTo(cx, cy, cx, cy + r);
    p.quadTo(cx, cy, cx - r, cy);
    p.quadTo(cx, cy, cx, cy - r);
    return p;
}

const QHash<QString, Maker>& makers() {
    static const QHash<QString, Maker> table = [] {
        QHash<QString, Maker> t;
        t["home"] = [] { return Drawing{polyline({{4, 10.5}, {12, 4}, {20, 10.5}, {20, 20}, {14.5, 20}, {14.5, 14}, {9.5, 14}, {9.5, 20}, {4, 20}}, true)}; };
        t["storefront"] = [] {
            QPainterPath l = polyline({{4, 9}, {5.5, 4}, {18.5, 4}, {20, 9}}, false);
            l.addRoundedRect(QRectF(4, 9, 16, 3), 1.5, 1.5);
            l.addPath(polyline({{5.5, 12}, {5.5, 20}, {18.5, 20}, {18.5, 12}}));
            l.addPath(roundRect(9.5, 15, 5, 5, 0.5));
            return Drawing{l};
        };
        t["dashboard"] = [] {
            QPainterPath l = roundRect(4, 4, 7, 9, 1.5);
            l.addPath(roundRect(13, 4, 7, 5, 1.5));
            l.addPath(roundRect(4, 15, 7, 5, 1.5));
            l.addPath(roundRect(13, 11, 7, 9, 1.5));
            return Drawing{l};
        };
        t["auto_awesome"] = [] {
            QPainterPath l = sparkle(10, 13, 7);
            l.addPath(sparkle(18, 6, 3));
            l.addPath(sparkle(18.5, 18.5, 2.5));
            return Drawing{l};
        };
        t["admin_panel_settings"] = [] {
            QPainterPath l;
            l.moveTo(12, 3);
            l.lineTo(19.5, 6);
            l.lineTo(19.5, 11.5);
            l.cubicTo(19.5, 16, 16.5, 19.5, 12, 21);
            l.cubicTo(7.5, 19.5, 4.5, 16, 4.5, 11.5);
            l.lineTo(4.5, 6);
            l.closeSubpath();
            QPainterPath s = circle(12, 10.5, 2.2);
            Drawing d{l, {}};
            d.line.addPath(s);
            d.line.addPath(polyline({{8.5, 16}, {9.5, 14.5}, {14.5, 14.5}, {15.5, 16}}));
            return d;
        };
        t["tune"] = [] {
            QPainterPath l = polyline({{4, 7}, {20, 7}});
            l.addPath(polyline({{4, 12}, {20, 12}}));
            l.addPath(polyline({{4, 17}, {20, 17}}));
            QPainterPath s = circle(9, 7, 2.2);
            s.addPath(circle(15, 12, 2.2));
            s.addPath(circle(7, 17, 2.2));
            return Drawing{l, s, false};
        };
        t["settings"] = [] {
            QPainterPath l = star(12, 12, 8.5, 6.5, 8);
            l.addPath(circle(12, 12, 3));
            return Drawing{l, {}, false};
        };
        t["bolt"] = [] { return Drawing{polyline({{13, 3}, {5.5, 13.5}, {11.5, 13.5}, {10.5, 21}, {18.5, 10}, {12.5, 10}}, true)}; };
        t["light_mode"] = [] {
            QPainterPath l = circle(12, 12, 4);
            for (int i = 0; i < 8; ++i) {
                const double a = i * M_PI / 4;
                l.addPath(polyline({{12 + 7 * std::cos(a), 12 + 7 * std::sin(a)}, {12 + 9 * std::cos(a), 12 + 9 * std::sin(a)}}));
            }
            return Drawing{l};
        };
        t["dark_mode"] = [] {
            QPainterPath outer = circle(12, 12, 8);
            QPainterPath cut = circle(16.5, 8.5, 6.5);
            return Drawing{outer.subtracted(cut)};
        };
        t["close"] = [] {
            QPainterPath l = polyline({{6, 6}, {18, 18}});
            l.addPath(polyline({{18, 6}, {6, 18}}));
            return Drawing{l, {}, false};
        };
        t["check"] = [] { return Drawing{polyline({{5, 12.5}, {10, 17.5}, {19, 7}}), {}, false}; };
        t["add"] = [] {
            QPainterPath l = polyline({{12, 5}, {12, 19}});
            l.addPath(polyline({{5, 12}, {19, 12}}));
            return Drawing{l, {}, false};
        };
        t["remove"] = [] { return Drawing{polyline({{5, 12}, {19, 12}}), {}, false}; };
        t["delete"] = [] {
            QPainterPath l = polyline({{4.5, 6.5}, {19.5, 6.5}});
            l.addPath(polyline({{9.5, 6.5}, {9.5, 4}, {14.5, 4}, {14.5, 6.5}}));
            l.addPath(polyline({{6.5, 6.5}, {7.5, 20}, {16.5, 20}, {17.5, 6.5}}, false));
            l.addPath(polyline({{10, 10}, {10, 16.5}}));
            l.addPath(polyline({{14, 10}, {14, 16.5}}));
            return Drawing{l, {}, false};
        };
        t["refresh"] = [] {
            QPainterPath l;
            l.arcMoveTo(QRectF(5, 5, 14, 14), 45);
            l.arcTo(QRectF(5, 5, 14, 14), 45, 290);
            l.addPath(polyline({{17.5, 3.5}, {17.5, 8}, {13, 8}}));
            return Drawing{l, {}, false};
        };
        // Two arcs chasing each other, each ending in an arrowhead.
        t["sync"] = [] {
            QPainterPath l;
            l.arcMoveTo(QRectF(5, 5, 14, 14), 200);
            l.arcTo(QRectF(5, 5, 14, 14), 200, -150);
            l.addPath(polyline({{15.7, 2.1}, {16.5, 6.6}, {11.9, 6.7}}));
            l.arcMoveTo(QRectF(5, 5, 14, 14), 20);
            l.arcTo(QRectF(5, 5, 14, 14), 20, -150);
            l.addPath(polyline({{8.3, 21.9}, {7.5, 17.4}, {12.1, 17.3}}));
            return Drawing{l, {}, false};
        };
        t["search"] = [] {
            QPainterPath l = circle(10.5, 10.5, 6);
            l.addPath(polyline({{15, 15}, {20, 20}}));
            return Drawing{l, {}, false};
        };
        t["play_arrow"] = [] { return Drawing{polyline({{8, 5}, {19, 12}, {8, 19}}, true)}; };
        t["stop"] = [] { return Drawing{roundRect(6, 6, 12, 12, 2)}; };
        t["star"] = [] { return Drawing{star(12, 12.5, 9, 4, 5)}; };
        t["person"] = [] {
            QPainterPath l = circle(12, 8, 4);
            QPainterPath body;
            body.moveTo(4.5, 20);
            body.cubicTo(4.5, 15, 8, 13.5, 12, 13.5);
            body.cubicTo(16, 13.5, 19.5, 15, 19.5, 20);
            body.closeSubpath();
            l.addPath(body);
            return Drawing{l};
        };
        t["lock"] = [] {
            QPainterPath l = roundRect(5, 10.5, 14, 10, 2);
            QPainterPath shackle;
            shackle.moveTo(8, 10.5);
            shackle.lineTo(8, 7.5);
            shackle.arcTo(QRectF(8, 3.5, 8, 8), 180, -180);
            shackle.lineTo(16, 10.5);
            Drawing d{l};
            d.line.addPath(shackle);
            return d;
        };
        t["key"] = [] {
            QPainterPath l = circle(8, 12, 4);
            l.addPath(polyline({{12, 12}, {20, 12}, {20, 15}}));
            l.addPath(polyline({{17, 12}, {17, 14.5}}));
            return Drawing{l, {}, false};
        };
        t["content_copy"] = [] {
            QPainterPath l = roundRect(8.5, 8.5, 11, 12, 2);
            l.addPath(polyline({{5, 15.5}, {5, 5.5}, {6.5, 4}, {15.5, 4}}));
            return Drawing{l, {}, false};
        };
        t["cloud"] = [] {
            QPainterPath l;
            l.moveTo(7, 18.5);
            l.cubicTo(3.5, 18.5, 3, 13, 7, 12.5);
            l.cubicTo(7.5, 8, 14.5, 6.5, 16.5, 11);
            l.cubicTo(21, 10.5, 21.5, 18.5, 17, 18.5);
            l.closeSubpath();
            return Drawing{l};
        };
        t["image"] = [] {
            QPainterPath l = roundRect(4, 5, 16, 14, 2);
            l.addPath(polyline({{6, 17}, {10, 12}, {13, 15}, {15, 13}, {18, 17}}));
            QPainterPath s = circle(15.5, 9, 1.5);
            return Drawing{l, s, false};
        };
        t["language"] = [] {
            QPainterPath l = circle(12, 12, 8.5);
            QPainterPath e;
            e.addEllipse(QPointF(12, 12), 3.8, 8.5);
            l.addPath(e);
            l.addPath(polyline({{3.5, 12}, {20.5, 12}}));
            return Drawing{l, {}, false};
        };
        t["translate"] = [] {
            // A glyph with its stroke on the left, a Latin "A" on the right.
            QPainterPath l = polyline({{3, 6}, {12, 6}});
            l.addPath(polyline({{7.5, 4}, {7.5, 6}}));
            l.addPath(polyline({{10.5, 6}, {9.5, 9.5}, {7, 12.5}, {4, 14.5}}));
            l.addPath(polyline({{6, 9}, {8.5, 12}, {11, 13.5}}));
            l.addPath(polyline({{12, 20}, {16, 10}, {20, 20}}));
            l.addPath(polyline({{13.6, 16.5}, {18.4, 16.5}}));
            return Drawing{l, {}, false};
        };
        t["timer"] = [] {
            QPainterPath l = circle(12, 13.5, 7.5);
            l.addPath(polyline({{12, 13.5}, {12, 9.5}}));
            l.addPath(polyline({{9.5, 3.5}, {14.5, 3.5}}));
            return Drawing{l, {}, false};
        };
        t["mail"] = [] {
            QPainterPath l = roundRect(3.5, 5.5, 17, 13, 2);
            l.addPath(polyline({{4, 7}, {12, 13}, {20, 7}}));
            return Drawing{l, {}, false};
        };
        t["verified"] = [] {
            QPainterPath l = star(12, 12, 9, 7.2, 8);
            l.addPath(polyline({{8.5, 12}, {11, 14.5}, {15.5, 9.5}}));
            return Drawing{l, {}, false};
        };
        t["account_balance_wallet"] = [] {
            QPainterPath l = roundRect(3.5, 6, 17, 13, 2.5);
            l.addPath(roundRect(13.5, 10, 7, 5, 1.5));
            l.addPath(polyline({{6, 6}, {15.5, 3.5}, {16.5, 6}}));
            return Drawing{l, {}, false};
        };
        t["receipt_long"] = [] {
            QPainterPath l = polyline({{5.5, 3.5}, {18.5, 3.5}, {18.5, 20.5}, {16.5, 19}, {14.5, 20.5}, {12, 19}, {9.5, 20.5},
                                       {7.5, 19}, {5.5, 20.5}}, true);
            l.addPath(polyline({{8.5, 8}, {15.5, 8}}));
            l.addPath(polyline({{8.5, 11.5}, {15.5, 11.5}}));
            l.addPath(polyline({{8.5, 15}, {12.5, 15}}));
            return Drawing{l, {}, false};
        };
        t["shield"] = [] {
            QPainterPath l;
            l.moveTo(12, 3.5);
            l.lineTo(19, 6.5);
            l.cubicTo(19, 13, 16.5, 18, 12, 20.5);
            l.cubicTo(7.5, 18, 5, 13, 5, 6.5);
            l.closeSubpath();
            return Drawing{l};
        };
        t["fingerprint"] = [] {
            QPainterPath l;
            for (double r : {3.0, 5.5, 8.0}) {
                QPainterPath arc;
                arc.arcMoveTo(QRectF(12 - r, 12 - r, 2 * r, 2 * r), 200);
                arc.arcTo(QRectF(12 - r, 12 - r, 2 * r, 2 * r), 200, -220);
                l.addPath(arc);
            }
            l.addPath(polyline({{12, 12}, {12, 19}}));
            return Drawing{l, {}, false};
        };
        t["graphic_eq"] = [] {
            QPainterPath l;
            const double heights[] = {4, 10, 16, 10, 6};
            for (int i = 0; i < 5; ++i) l.addPath(polyline({{4.0 + i * 4, 12 - heights[i] / 2}, {4.0 + i * 4, 12 + heights[i] / 2}}));
            return Drawing{l, {}, false};
        };
        t["bar_chart"] = [] {
            QPainterPath l = polyline({{6, 19}, {6, 12}});
            l.addPath(polyline({{12, 19}, {12, 6}}));
            l.addPath(polyline({{18, 19}, {18, 9.5}}));
            return Drawing{l, {}, false};
        };
        t["save"] = [] {
            QPainterPath l = polyline({{4.5, 4.5}, {16.5, 4.5}, {19.5, 7.5}, {19.5, 19.5}, {4.5, 19.5}}, true);
            l.addPath(roundRect(8, 13, 8, 6.5, 1));
            l.addPath(polyline({{8, 4.5}, {8, 8.5}, {14.5, 8.5}, {14.5, 4.5}}));
            return Drawing{l, {}, false};
        };
        t["system_update"] = [] {
            QPainterPath l = roundRect(6.5, 2.5, 11, 19, 2);
            l.addPath(polyline({{12, 7}, {12, 14}}));
            l.addPath(polyline({{9, 11.5}, {12, 14.5}, {15, 11.5}}));
            return Drawing{l, {}, false};
        };
        t["article"] = [] {
            QPainterPath l = roundRect(4.5, 4.5, 15, 15, 2);
            l.addPath(polyline({{8, 9}, {16, 9}}));
            l.addPath(polyline({{8, 12}, {16, 12}}));
            l.addPath(polyline({{8, 15}, {13, 15}}));
            return Drawing{l, {}, false};
        };
        t["monitor_heart"] = [] {
            QPainterPath l = roundRect(3.5, 4.5, 17, 15, 2);
            l.addPath(polyline({{3.5, 12.5}, {8, 12.5}, {10, 9}, {13, 16}, {15, 12.5}, {20.5, 12.5}}));
            return Drawing{l, {}, false};
        };
        t["cleaning_services"] = [] {
            QPainterPath l = polyline({{12, 3}, {12, 10}});
            l.addPath(polyline({{7, 10.5}, {17, 10.5}, {19, 20.5}, {5, 20.5}}, true));
            l.addPath(polyline({{10, 15}, {9.5, 20.5}}));
            l.addPath(polyline({{14, 15}, {14.5, 20.5}}));
            return Drawing{l, {}, false};
        };
        t["style"] = [] {
            QPainterPath l = roundRect(8, 4, 11, 15, 2);
            l.addPath(polyline({{8, 7}, {4.5, 8.5}, {8, 19}}));
            return Drawing{l, {}, false};
        };
        t["flag"] = [] {
            QPainterPath l = polyline({{6, 21}, {6, 4}});
            l.addPath(polyline({{6, 4.5}, {18.5, 4.5}, {15.5, 8.5}, {18.5, 12.5}, {6, 12.5}}, true));
            return Drawing{l};
        };
        t["menu_book"] = [] {
            QPainterPath l = polyline({{12, 6.5}, {12, 19.5}});
            l.addPath(polyline({{12, 6.5}, {8, 5}, {3.5, 5}, {3.5, 18}, {8, 18}, {12, 19.5}, {16, 18}, {20.5, 18}, {20.5, 5}, {16, 5}}, true));
            return Drawing{l, {}, false};
        };
        t["download"] = [] {
            QPainterPath l = polyline({{12, 4}, {12, 15}});
            l.addPath(polyline({{7.5, 10.5}, {12, 15}, {16.5, 10.5}}));
            l.addPath(polyline({{5, 19.5}, {19, 19.5}}));
            return Drawing{l, {}, false};
        };
        t["upload"] = [] {
            QPainterPath l = polyline({{12, 15}, {12, 4}});
            l.addPath(polyline({{7.5, 8.5}, {12, 4}, {16.5, 8.5}}));
            l.addPath(polyline({{5, 19.5}, {19, 19.5}}));
            return Drawing{l, {}, false};
        };
        t["edit"] = [] {
            QPainterPath l = polyline({{4.5, 19.5}, {5.5, 15}, {15.5, 5}, {19, 8.5}, {9, 18.5}}, true);
            return Drawing{l};
        };
        t["more_vert"] = [] {
            QPainterPath s = circle(12, 6, 1.8);
            s.addPath(circle(12, 12, 1.8));
            s.addPath(circle(12, 18, 1.8));
            return Drawing{QPainterPath(), s, false};
        };
        t["arrow_back"] = [] {
            QPainterPath l = polyline({{19.5, 12}, {5, 12}});
            l.addPath(polyline({{11, 6}, {5, 12}, {11, 18}}));
            return Drawing{l, {}, false};
        };
        t["chevron_right"] = [] { return Drawing{polyline({{9.5, 6}, {15.5, 12}, {9.5, 18}}), {}, false}; };
        t["chevron_left"] = [] { return Drawing{polyline({{14.5, 6}, {8.5, 12}, {14.5, 18}}), {}, false}; };
        t["chevron_down"] = [] { return Drawing{polyline({{6, 9.5}, {12, 15.5}, {18, 9.5}}), {}, false}; };
        t["stop_circle"] = [] { return Drawing{circle(12, 12, 8.5), roundRect(9, 9, 6, 6, 1), false}; };
        t["report"] = [] {
            QPainterPath l = polyline({{8.5, 3.5}, {15.5, 3.5}, {20.5, 8.5}, {20.5, 15.5}, {15.5, 20.5}, {8.5, 20.5}, {3.5, 15.5}, {3.5, 8.5}}, true);
            l.addPath(polyline({{12, 7.5}, {12, 13}}));
            return Drawing{l, circle(12, 16.3, 1.1), false};
        };
        t["person_add"] = [] {
            QPainterPath l = circle(10, 8, 4);
            QPainterPath body;
            body.moveTo(2.5, 20);
            body.cubicTo(2.5, 15, 6, 13.5, 10, 13.5);
            body.cubicTo(14, 13.5, 17.5, 15, 17.5, 20);
            body.closeSubpath();
            l.addPath(body);
            l.addPath(polyline({{19.5, 6}, {19.5, 12}}));
            l.addPath(polyline({{16.5, 9}, {22.5, 9}}));
            return Drawing{l, {}, false};
        };
        t["grid_view"] = [] {
            QPainterPath l = roundRect(4, 4, 7, 7, 1.5);
            l.addPath(roundRect(13, 4, 7, 7, 1.5));
            l.addPath(roundRect(4, 13, 7, 7, 1.5));
            l.addPath(roundRect(13, 13, 7, 7, 1.5));
            return Drawing{l};
        };
        t["crop_portrait"] = [] { return Drawing{roundRect(6.5, 3.5, 11, 17, 1.5), {}, false}; };
        t["description"] = [] {
            QPainterPath l = polyline({{6, 3.5}, {14, 3.5}, {18.5, 8}, {18.5, 20.5}, {6, 20.5}}, true);
            l.addPath(polyline({{14, 3.5}, {14, 8}, {18.5, 8}}));
            l.addPath(polyline({{9, 12.5}, {15.5, 12.5}}));
            l.addPath(polyline({{9, 16}, {15.5, 16}}));
            return Drawing{l, {}, false};
        };
        t["picture_as_pdf"] = [] {
            QPainterPath l = roundRect(4.5, 4.5, 15, 15, 2);
            l.addPath(polyline({{8, 15.5}, {8, 9}, {10.5, 9}, {10.5, 12}, {8, 12}}));
            l.addPath(polyline({{12.5, 15.5}, {12.5, 9}, {16, 9}}));
            l.addPath(polyline({{12.5, 12}, {15, 12}}));
            return Drawing{l, {}, false};
        };
        t["translate"] = [] {
            QPainterPath l = polyline({{3.5, 6}, {12.5, 6}});
            l.addPath(polyline({{8, 4}, {8, 6}}));
            l.addPath(polyline({{11, 6}, {9.5, 10.5}, {6.5, 13.5}, {3.5, 15}}));
            l.addPath(polyline({{6, 9}, {8.5, 12}, {11, 14}}));
            l.addPath(polyline({{12.5, 20.5}, {16.5, 10.5}, {20.5, 20.5}}));
            l.addPath(polyline({{14, 17}, {19, 17}}));
            return Drawing{l, {}, false};
        };
        t["expand_more"] = [] { return Drawing{polyline({{6, 9.5}, {12, 15.5}, {18, 9.5}}), {}, false}; };
        t["expand_less"] = [] { return Drawing{polyline({{6, 15}, {12, 9}, {18, 15}}), {}, false}; };
        t["info"] = [] {
            QPainterPath l = circle(12, 12, 8.5);
            l.addPath(polyline({{12, 11}, {12, 16.5}}));
            return Drawing{l, circle(12, 7.8, 1.1), false};
        };
        t["warning"] = [] {
            QPainterPath l = polyline({{12, 3.5}, {21, 19.5}, {3, 19.5}}, true);
            l.addPath(polyline({{12, 9.5}, {12, 14}}));
            return Drawing{l, circle(12, 16.8, 1.1), false};
        };
        t["error"] = [] {
            QPainterPath l = circle(12, 12, 8.5);
            l.addPath(polyline({{12, 7.5}, {12, 13}}));
            return Drawing{l, circle(12, 16.3, 1.1), false};
        };
        t["visibility"] = [] {
            QPainterPath l;
            l.moveTo(2.5, 12);
            l.cubicTo(7, 4.5, 17, 4.5, 21.5, 12);
            l.cubicTo(17, 19.5, 7, 19.5, 2.5, 12);
            l.closeSubpath();
            l.addPath(circle(12, 12, 3.2));
            return Drawing{l, {}, false};
        };
        t["visibility_off"] = [] {
            QPainterPath l;
            l.moveTo(2.5, 12);
            l.cubicTo(7, 4.5, 17, 4.5, 21.5, 12);
            l.cubicTo(17, 19.5, 7, 19.5, 2.5, 12);
            l.closeSubpath();
            l.addPath(polyline({{4, 4}, {20, 20}}));
            return Drawing{l, {}, false};
        };
        t["logout"] = [] {
            QPainterPath l = polyline({{10, 4.5}, {5, 4.5}, {5, 19.5}, {10, 19.5}});
            l.addPath(polyline({{10, 12}, {20, 12}}));
            l.addPath(polyline({{16, 8}, {20, 12}, {16, 16}}));
            return Drawing{l, {}, false};
        };
        return t;
    }();
    return table;
}

QString baseName(const QString& name, bool* outlined) {
    static const QString suffix = QStringLiteral("_outlined");
    *outlined = name.endsWith(suffix);
    return *outlined ? name.chopped(suffix.size()) : name;
}

}  // namespace

bool Icons::has(const QString& name) {
    bool outlined = false;
    return makers().contains(baseName(name, &outlined));
}

QStringList Icons::names() {
    auto keys = makers().keys();
    keys.sort();
    return keys;
}

namespace {

// The drawing of a name, made once: the paths do not change.
const Drawing& drawing(const QString& base) {
    static QHash<QString, Drawing> made;
    auto it = made.constFind(base);
    if (it == made.constEnd()) {
        const auto maker = makers().constFind(base);
        it = made.insert(base, maker != makers().constEnd() ? (*maker)() : Drawing{circle(12, 12, 5)});
    }
    return *it;
}

// Drawn icons by name, colour (with its opacity) and size; bounded, since a colour animated
// through its steps would make a new entry for every step.
struct IconKey {
    QString name;
    QRgb color;
    int size;
    int scale;  // device pixel ratio x 100, for pixmaps; 0 for icons
    bool operator==(const IconKey&) const = default;
};
size_t qHash(const IconKey& k, size_t seed = 0) { return qHashMulti(seed, k.name, k.color, k.size, k.scale); }

constexpr int kCachedIcons = 2048;

QCache<IconKey, QPixmap>& pixmapCache() {
    static QCache<IconKey, QPixmap> cache(kCachedIcons);
    return cache;
}

QCache<IconKey, QIcon>& iconCache() {
    static QCache<IconKey, QIcon> cache(kCachedIcons);
    return cache;
}

QIcon drawnIcon(const QString& name, const QColor& color, int size) {
    const IconKey key{name, color.rgba(), size, 0};
    if (QIcon* hit = iconCache().object(key)) return *hit;
    QIcon icon;
    icon.addPixmap(Icons::pixmap(name, color, size, 1.0));
    icon.addPixmap(Icons::pixmap(name, color, size, 2.0));
    iconCache().insert(key, new QIcon(icon));
    return icon;
}

// The slots that differ between the light and dark palettes. White and black are left out: they
// are also the fixed colours drawn on coral and teal, which stay in both themes.
constexpr QColor AppPalette::* kFollowedSlots[] = {&AppPalette::ink, &AppPalette::surface, &AppPalette::canvas,
                                                   &AppPalette::line, &AppPalette::shadow};

std::optional<QColor AppPalette::*> followedSlot(const QColor& color) {
    const auto current = AppPaletteContext::current();
    if (!current) return std::nullopt;
    const QRgb rgb = color.rgb();
    if (rgb == qRgb(255, 255, 255) || rgb == qRgb(0, 0, 0)) return std::nullopt;
    for (const auto slot : kFollowedSlots) {
        if (((*current).*slot).rgb() == rgb) return slot;
    }
    return std::nullopt;
}

// An icon drawn in a palette slot: each time it is drawn it takes that slot of the palette then in
// force (with its opacity), so it changes with the theme as text does.
class ThemedIconEngine final : public QIconEngine {
public:
    ThemedIconEngine(QString name, QColor AppPalette::* slot, int alpha, int size)
        : m_name(std::move(name)), m_slot(slot), m_alpha(alpha), m_size(size) {}

    QIcon current() const {
        QColor color = AppPaletteContext::palette().*m_slot;
        color.setAlpha(m_alpha);
        return drawnIcon(m_name, color, m_size);
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        const QPaintDevice* device = painter->device();
        const qreal dpr = device ? device->devicePixelRatio() : qApp->devicePixelRatio();
        painter->drawPixmap(rect, pixmap(rect.size() * dpr, mode, state));
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return current().pixmap(size, 1.0, mode, state);
    }
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
        return current().pixmap((QSizeF(size) / scale).toSize(), scale, mode, state);
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return current().actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
        return current().availableSizes(mode, state);
    }
    bool isNull() override { return false; }
    QString key() const override { return QStringLiteral("tivorn.themedIcon"); }
    QIconEngine* clone() const override { return new ThemedIconEngine(*this); }

private:
    QString m_name;
    QColor AppPalette::* m_slot;
    int m_alpha;
    int m_size;
};

}  // namespace

void Icons::paint(QPainter& painter, const QRectF& box, const QString& name, const QColor& color) {
    bool outlined = false;
    const Drawing& d = drawing(baseName(name, &outlined));
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(box.topLeft());
    painter.scale(box.width() / 24.0, box.height() / 24.0);
    QPen pen(color, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    if (!outlined && d.fillable) {
        painter.setBrush(color);
    } else {
        painter.setBrush(Qt::NoBrush);
    }
    painter.drawPath(d.line);
    if (!d.solid.isEmpty()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawPath(d.solid);
    }
    painter.restore();
}

QPixmap Icons::pixmap(const QString& name, const QColor& color, int size, qreal devicePixelRatio) {
    const IconKey key{name, color.rgba(), size, int(std::lround(devicePixelRatio * 100))};
    if (QPixmap* hit = pixmapCache().object(key)) return *hit;
    QPixmap pm(QSize(size, size) * devicePixelRatio);
    pm.setDevicePixelRatio(devicePixelRatio);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    paint(p, QRectF(0, 0, size, size), name, color);
    p.end();
    pixmapCache().insert(key, new QPixmap(pm));
    return pm;
}

QIcon Icons::icon(const QString& name, const QColor& color, int size) {
    if (const auto slot = followedSlot(color)) return QIcon(new ThemedIconEngine(name, *slot, color.alpha(), size));
    return drawnIcon(name, color, size);
}
