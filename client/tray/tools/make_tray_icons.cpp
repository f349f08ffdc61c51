// Draws the three tray images (44 x 44 RGBA PNG): three stacked cubes, one
// above two, on a transparent ground, in grey, blue and red. The PNGs are
// kept in client/tray/ui/icons; run this after changing the drawing:
//
//   build/bin/make_tray_icons client/tray/ui/icons
#include <cstdio>

#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPolygonF>
#include <QString>

namespace {

constexpr int kSize = 44;

// One cube seen from above at the usual isometric angle: the top face and
// the two side faces, each a shade of `colour`.
void draw_cube(QPainter& p, QPointF top, double edge, QColor colour) {
    const double w = edge * 0.866;  // cos 30
    const double h = edge * 0.5;    // sin 30
    const QPointF a = top;
    const QPointF b(top.x() + w, top.y() + h);
    const QPointF c(top.x(), top.y() + 2 * h);
    const QPointF d(top.x() - w, top.y() + h);
    const QPointF down(0, edge);

    QColor top_face = colour.lighter(125);
    QColor left_face = colour;
    QColor right_face = colour.darker(135);
    p.setPen(Qt::NoPen);
    p.setBrush(top_face);
    p.drawPolygon(QPolygonF({a, b, c, d}));
    p.setBrush(left_face);
    p.drawPolygon(QPolygonF({d, c, c + down, d + down}));
    p.setBrush(right_face);
    p.drawPolygon(QPolygonF({c, b, b + down, c + down}));
}

QImage draw(QColor colour) {
    QImage image(kSize, kSize, QImage::Format_RGBA8888);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // About three quarters opaque, as tray glyphs usually are.
    p.setOpacity(0.75);
    const double edge = 11.5;
    // Lower two first, the top one last so that it sits on them.
    draw_cube(p, QPointF(22 - edge * 0.866, 14.5), edge, colour);
    draw_cube(p, QPointF(22 + edge * 0.866, 14.5), edge, colour);
    draw_cube(p, QPointF(22, 2.5), edge, colour);
    p.end();
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_tray_icons FOLDER\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const QColor colours[] = {QColor(150, 150, 150), QColor(59, 130, 246), QColor(229, 72, 77)};
    for (int i = 0; i < 3; ++i) {
        const QString path = QStringLiteral("%1/tray-%2.png").arg(folder).arg(i);
        if (!draw(colours[i]).save(path, "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
