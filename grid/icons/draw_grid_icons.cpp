// Draws the grid pictures (32 x 25 pixels, PNG with transparency): the viewer's image list
// (numbers 5 to 33) and the server grid's named pictures ("power_on.png", "signal3.png",
// "bullet_green.png", ...), from the same drawings where both show the same thing, and a
// review sheet; beside them the warning window's picture ("warn.png", 48 x 48). The output is kept
// in the repository, so drawing must stay deterministic: no time, no randomness, no font other than
// the one checked for. Usage: vexa_draw_grid_icons <viewer folder> <server folder> [<sheet file>];
// exits non-zero on any failure.
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QRadialGradient>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <span>
#include <vector>

namespace vexa {
namespace {

constexpr int IconWidth = 32;
constexpr int IconHeight = 25;
constexpr int SheetScale = 4;
const QString FontFamily = QStringLiteral("DejaVu Sans");

// Shared ink: dark enough to read on white and on a grid's selection colour.
const QColor Ink(0x26, 0x30, 0x3b);
const QColor InkSoft(0x5b, 0x66, 0x72);
const QColor EmptyFill(0xdd, 0xe1, 0xe6);
const QColor EmptyRim(0xaf, 0xb6, 0xbe);

using TPainterFn = std::function<void(QPainter&)>;

struct TIconSpec {
    QString Name; // the file name without ".png"
    TPainterFn Draw;
};

QFont PlainFont(int pixelSize, bool bold) {
    QFont font(FontFamily);
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    font.setHintingPreference(QFont::PreferFullHinting);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

// The largest pixel size up to maxPixels at which text fits into width.
QFont FittedFont(const QString& text, qreal width, int maxPixels, bool bold) {
    for (int pixels = maxPixels; pixels > 6; --pixels) {
        QFont font = PlainFont(pixels, bold);
        if (QFontMetricsF(font).horizontalAdvance(text) <= width)
            return font;
    }
    return PlainFont(6, bold);
}

// Text centred on the visible ink of its glyphs rather than on the font's line box, so that
// digits sit in the middle of a badge instead of riding high.
void DrawCentredText(QPainter& p, const QRectF& box, const QString& text, const QFont& font,
                     const QColor& colour) {
    QPainterPath path;
    path.addText(0, 0, font, text);
    const QRectF ink = path.boundingRect();
    const QPointF shift(box.center().x() - ink.center().x(), box.center().y() - ink.center().y());
    // Whole pixels keep hinted stems sharp.
    const QPointF origin(std::round(shift.x()), std::round(shift.y()));
    p.save();
    p.setFont(font);
    p.setPen(colour);
    p.drawText(origin, text);
    p.restore();
}

// ---- connection state (5, 6) -------------------------------------------------------------

// A round lamp lit from the upper left.
void DrawGlobe(QPainter& p, qreal radius, const QPointF& highlight, qreal rim, const QColor& light,
               const QColor& dark) {
    const QPointF centre(16, 12.5);
    QRadialGradient glow(centre + highlight, radius * 1.6);
    glow.setColorAt(0, light);
    glow.setColorAt(1, dark);
    p.setPen(QPen(dark.darker(125), rim));
    p.setBrush(glow);
    p.drawEllipse(centre, radius, radius);
}

void DrawLamp(QPainter& p, const QColor& light, const QColor& dark) {
    DrawGlobe(p, 9, QPointF(-3, -3.5), 1.2, light, dark);
}

void DrawDisconnected(QPainter& p) {
    DrawLamp(p, QColor(0xc9, 0xce, 0xd4), QColor(0x8a, 0x92, 0x9b));
    p.setPen(QPen(Qt::white, 2.6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(11.5, 12.5), QPointF(20.5, 12.5));
}

void DrawTick(QPainter& p) {
    p.setPen(QPen(Qt::white, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    const std::array<QPointF, 3> tick{QPointF(11.6, 12.8), QPointF(14.8, 16), QPointF(20.6, 9.2)};
    p.drawPolyline(tick.data(), static_cast<int>(tick.size()));
}

void DrawConnected(QPainter& p) {
    DrawLamp(p, QColor(0x5c, 0xd6, 0x72), QColor(0x18, 0x8f, 0x35));
    DrawTick(p);
}

// A gateway that talks UDP: the connected lamp in blue, so that it stands apart in a column
// of green ones.
void DrawConnectedUdp(QPainter& p) {
    DrawLamp(p, QColor(0x6f, 0xb4, 0xf2), QColor(0x1f, 0x5f, 0xb0));
    DrawTick(p);
}

// The state of a row's channel-port listeners: a small lamp at the left of the port text.
void DrawBullet(QPainter& p, const QColor& light, const QColor& dark) {
    DrawGlobe(p, 5.5, QPointF(-2, -2), 1, light, dark);
}

// A listener that cannot be opened: the red lamp, crossed out.
void DrawFailedBullet(QPainter& p) {
    DrawBullet(p, QColor(0xf0, 0x5a, 0x4a), QColor(0xb3, 0x1b, 0x12));
    p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(13.5, 10), QPointF(18.5, 15));
    p.drawLine(QPointF(18.5, 10), QPointF(13.5, 15));
}

// ---- signal level (7..12) ----------------------------------------------------------------

// Weak levels warm, strong levels green, so a glance down the column finds the poor links.
const std::array<QColor, 5> BarColours{QColor(0xd6, 0x36, 0x2b), QColor(0xe8, 0x7b, 0x0c),
                                       QColor(0xc2, 0x9a, 0x00), QColor(0x6b, 0xaa, 0x24),
                                       QColor(0x1c, 0x93, 0x3b)};

void DrawSignal(QPainter& p, int bars) {
    constexpr int BarWidth = 4;
    constexpr int Gap = 2;
    constexpr int Left = 3;
    constexpr int Bottom = 23;
    const QColor fill = bars > 0 ? BarColours[static_cast<std::size_t>(bars - 1)] : QColor();
    for (int i = 0; i < 5; ++i) {
        const int height = 5 + 4 * i;
        const QRect bar(Left + i * (BarWidth + Gap), Bottom - height, BarWidth, height);
        if (i < bars) {
            p.fillRect(bar, fill);
            p.fillRect(QRect(bar.left(), bar.top(), BarWidth, 1), fill.lighter(125));
        } else {
            p.fillRect(bar, EmptyRim);
            p.fillRect(bar.adjusted(1, 1, -1, -1), EmptyFill);
        }
    }
    if (bars == 0) {
        // The short bars leave the upper left free for a "no signal" cross.
        p.setPen(QPen(BarColours[0], 2.4, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(4, 3), QPointF(11, 10));
        p.drawLine(QPointF(11, 3), QPointF(4, 10));
    }
}

// ---- operators (13..17) and "none" (33) --------------------------------------------------

// Neutral marks of our own: a plain badge, a distinct hue per operator, a short
// abbreviation in the house font. They copy no operator's colours or lettering.
const QRectF BadgeBox(1.5, 4.5, 29, 16);
constexpr qreal BadgeRadius = 5;

void DrawOperator(QPainter& p, const QString& abbreviation, const QColor& hue) {
    QLinearGradient shade(BadgeBox.topLeft(), BadgeBox.bottomLeft());
    shade.setColorAt(0, hue.lighter(118));
    shade.setColorAt(1, hue);
    p.setPen(QPen(hue.darker(140), 1));
    p.setBrush(shade);
    p.drawRoundedRect(BadgeBox, BadgeRadius, BadgeRadius);
    DrawCentredText(p, BadgeBox, abbreviation,
                    FittedFont(abbreviation, BadgeBox.width() - 5, 10, true), Qt::white);
}

void DrawNone(QPainter& p) {
    QPen dashed(InkSoft, 1.2, Qt::CustomDashLine);
    dashed.setDashPattern({2.5, 2});
    p.setPen(dashed);
    // A faint fill keeps the outline visible on a selected (coloured) grid line.
    p.setBrush(QColor(255, 255, 255, 170));
    p.drawRoundedRect(BadgeBox, BadgeRadius, BadgeRadius);
    p.setPen(QPen(InkSoft, 2.2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(11.5, 12.5), QPointF(20.5, 12.5));
}

// ---- gateway, COM and Ethernet types (18..32) --------------------------------------------

// Every type picture is the group's device on the left and the type code on the right; the
// device says which group, the code says which member.
const QRectF CodeBox(15, 0, 17, 25);

// One size for one- and two-digit codes, so that a column of mixed types looks even.
void DrawCode(QPainter& p, const QString& code) {
    const QFont font = FittedFont(QStringLiteral("88"), CodeBox.width() - 1, 13, true);
    DrawCentredText(p, CodeBox, code, font, Ink);
}

void DrawCodePair(QPainter& p, const QString& upper, const QString& lower) {
    const QFont font = FittedFont(upper, CodeBox.width() - 1, 10, true);
    const qreal half = CodeBox.height() / 2;
    DrawCentredText(p, QRectF(CodeBox.left(), 1.5, CodeBox.width(), half - 1.5), upper, font, Ink);
    DrawCentredText(p, QRectF(CodeBox.left(), half, CodeBox.width(), half - 1.5), lower, font, Ink);
}

// A radio modem: a box with a mast and two waves.
void DrawModem(QPainter& p) {
    const QColor body(0x2f, 0x5b, 0x8c);
    const QColor wave(0x3f, 0x8f, 0xd9);
    p.setPen(QPen(Ink, 1.6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(4.5, 14), QPointF(4.5, 5));
    p.setPen(Qt::NoPen);
    p.setBrush(Ink);
    p.drawEllipse(QPointF(4.5, 4.5), 1.6, 1.6);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(wave, 1.4, Qt::SolidLine, Qt::RoundCap));
    for (qreal radius : {3.5, 6.5}) {
        const QRectF arc(4.5 - radius, 4.5 - radius, 2 * radius, 2 * radius);
        p.drawArc(arc, -40 * 16, 80 * 16);
    }
    QLinearGradient shade(QPointF(0, 13), QPointF(0, 23));
    shade.setColorAt(0, body.lighter(130));
    shade.setColorAt(1, body);
    p.setPen(QPen(body.darker(140), 1));
    p.setBrush(shade);
    p.drawRoundedRect(QRectF(1.5, 13.5, 11, 9), 2, 2);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x9f, 0xe8, 0x9f));
    p.drawEllipse(QPointF(5, 18), 1.1, 1.1);
    p.setBrush(QColor(0xff, 0xd0, 0x6a));
    p.drawEllipse(QPointF(9, 18), 1.1, 1.1);
}

// A nine-pin serial plug seen from the front: metal shell, dark insert, two rows of pins.
void DrawSerialPlug(QPainter& p) {
    const QPolygonF shell{{0.5, 6.5}, {14.5, 6.5}, {12, 18.5}, {3, 18.5}};
    QLinearGradient shade(QPointF(0, 6), QPointF(0, 19));
    shade.setColorAt(0, QColor(0xd0, 0xd6, 0xdc));
    shade.setColorAt(1, QColor(0x8d, 0x97, 0xa3));
    p.setPen(QPen(Ink, 1, Qt::SolidLine, Qt::SquareCap, Qt::RoundJoin));
    p.setBrush(shade);
    p.drawPolygon(shell);
    const QPolygonF insert{{2.3, 8.3}, {12.7, 8.3}, {10.9, 16.7}, {4.1, 16.7}};
    p.setPen(Qt::NoPen);
    p.setBrush(Ink);
    p.drawPolygon(insert);
    p.setBrush(QColor(0xf2, 0xc9, 0x5c));
    for (int i = 0; i < 5; ++i)
        p.drawEllipse(QPointF(3.5 + 2 * i, 11), 0.8, 0.8);
    for (int i = 0; i < 4; ++i)
        p.drawEllipse(QPointF(4.5 + 2 * i, 14), 0.8, 0.8);
}

// A network jack seen from the front: the square opening with its latch notch and contacts.
void DrawNetworkJack(QPainter& p) {
    const QColor frame(0x2e, 0x7d, 0x5b);
    p.setPen(QPen(frame.darker(130), 1));
    p.setBrush(frame);
    p.drawRoundedRect(QRectF(0.5, 4.5, 13, 15), 1.5, 1.5);
    const QPolygonF opening{{2.5, 7.5},  {11.5, 7.5}, {11.5, 14.5}, {9.5, 14.5},
                            {9.5, 16.5}, {4.5, 16.5}, {4.5, 14.5},  {2.5, 14.5}};
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1b, 0x22, 0x2a));
    p.drawPolygon(opening);
    p.setBrush(QColor(0xe6, 0xb4, 0x3c));
    for (int i = 0; i < 4; ++i)
        p.drawRect(QRectF(3.5 + 2 * i, 8, 1, 3));
}

void DrawTyped(QPainter& p, const TPainterFn& device, const QString& code) {
    device(p);
    DrawCode(p, code);
}

QString ViewerIconName(int number) {
    return QStringLiteral("%1").arg(number, 2, 10, QLatin1Char('0'));
}

struct TOperatorMark {
    const char* Abbreviation;
    QColor Hue;
};

const TOperatorMark Beeline{"Бил", QColor(0x2f, 0x62, 0xad)};   // blue
const TOperatorMark LifeMark{"Life", QColor(0x0f, 0x7c, 0x80)}; // teal
const TOperatorMark Megafon{"Мег", QColor(0x8f, 0x55, 0x1e)};   // brown
const TOperatorMark Mts{"МТС", QColor(0x55, 0x5f, 0x6e)};       // slate
const TOperatorMark Velcom{"Vel", QColor(0x6a, 0x4c, 0x9c)};    // violet
const TOperatorMark Tele2{"T2", QColor(0x33, 0x3a, 0x44)};      // near black
const TOperatorMark Motiv{"Мот", QColor(0xa8, 0x2e, 0x5c)};     // plum

TPainterFn OperatorPainter(const TOperatorMark& mark) {
    const QString text = QString::fromUtf8(mark.Abbreviation);
    const QColor hue = mark.Hue;
    return [text, hue](QPainter& p) { DrawOperator(p, text, hue); };
}

TPainterFn TypedPainter(void (*device)(QPainter&), int code) {
    const QString text = QString::number(code);
    return [device, text](QPainter& p) { DrawTyped(p, device, text); };
}

void DrawGatewayPair(QPainter& p) {
    DrawModem(p);
    DrawCodePair(p, QStringLiteral("21"), QStringLiteral("31"));
}

std::vector<TIconSpec> ViewerIconSpecs() {
    std::vector<TIconSpec> specs;
    const auto add = [&specs](int number, TPainterFn draw) {
        specs.push_back({ViewerIconName(number), std::move(draw)});
    };
    add(5, DrawDisconnected);
    add(6, DrawConnected);
    for (int bars = 0; bars <= 5; ++bars)
        add(7 + bars, [bars](QPainter& p) { DrawSignal(p, bars); });
    add(13, OperatorPainter(Beeline));
    add(14, OperatorPainter(LifeMark));
    add(15, OperatorPainter(Megafon));
    add(16, OperatorPainter(Mts));
    add(17, OperatorPainter(Velcom));
    const std::array<int, 8> gatewayCodes{1, 2, 3, 4, 11, 12, 13, 14};
    for (std::size_t i = 0; i < gatewayCodes.size(); ++i)
        add(18 + static_cast<int>(i), TypedPainter(DrawModem, gatewayCodes[i]));
    add(26, DrawGatewayPair);
    const std::array<int, 3> lastDigits{1, 2, 9};
    for (std::size_t i = 0; i < lastDigits.size(); ++i) {
        add(27 + static_cast<int>(i), TypedPainter(DrawSerialPlug, 80 + lastDigits[i]));
        add(30 + static_cast<int>(i), TypedPainter(DrawNetworkJack, 90 + lastDigits[i]));
    }
    add(33, DrawNone);
    std::sort(specs.begin(), specs.end(),
              [](const TIconSpec& a, const TIconSpec& b) { return a.Name < b.Name; });
    return specs;
}

// The server grid's pictures, named as the grid asks for them.
std::vector<TIconSpec> ServerIconSpecs() {
    std::vector<TIconSpec> specs;
    const auto add = [&specs](const QString& name, TPainterFn draw) {
        specs.push_back({name, std::move(draw)});
    };
    add(QStringLiteral("power_off"), DrawDisconnected);
    add(QStringLiteral("power_on"), DrawConnected);
    add(QStringLiteral("power_on_udp"), DrawConnectedUdp);
    for (int bars = 0; bars <= 5; ++bars)
        add(QStringLiteral("signal%1").arg(bars), [bars](QPainter& p) { DrawSignal(p, bars); });
    add(QStringLiteral("mts"), OperatorPainter(Mts));
    add(QStringLiteral("bee"), OperatorPainter(Beeline));
    add(QStringLiteral("mgf"), OperatorPainter(Megafon));
    add(QStringLiteral("vcm"), OperatorPainter(Velcom));
    add(QStringLiteral("life"), OperatorPainter(LifeMark));
    add(QStringLiteral("tele2"), OperatorPainter(Tele2));
    add(QStringLiteral("motiv"), OperatorPainter(Motiv));
    for (int code : {1, 2, 3, 4, 11, 12, 13, 14, 15, 16, 17})
        add(QStringLiteral("type%1").arg(code, 2, 10, QLatin1Char('0')),
            TypedPainter(DrawModem, code));
    add(QStringLiteral("type21"), DrawGatewayPair);
    add(QStringLiteral("type81"), TypedPainter(DrawSerialPlug, 81));
    add(QStringLiteral("type82"), TypedPainter(DrawSerialPlug, 82));
    add(QStringLiteral("type91"), TypedPainter(DrawNetworkJack, 91));
    add(QStringLiteral("type92"), TypedPainter(DrawNetworkJack, 92));
    add(QStringLiteral("bullet_red"),
        [](QPainter& p) { DrawBullet(p, QColor(0xf0, 0x5a, 0x4a), QColor(0xb3, 0x1b, 0x12)); });
    add(QStringLiteral("bullet_green"),
        [](QPainter& p) { DrawBullet(p, QColor(0x6c, 0xdb, 0x7e), QColor(0x1a, 0x8a, 0x34)); });
    add(QStringLiteral("bullet_yellow"),
        [](QPainter& p) { DrawBullet(p, QColor(0xff, 0xdf, 0x5e), QColor(0xc0, 0x8a, 0x00)); });
    add(QStringLiteral("bullet_failed"), DrawFailedBullet);
    return specs;
}

QImage DrawIcon(const TIconSpec& spec) {
    QImage image(IconWidth, IconHeight, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    spec.Draw(p);
    p.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}

QString IconFileName(const TIconSpec& spec) {
    return spec.Name + QStringLiteral(".png");
}

bool HasInk(const QImage& image) {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) != 0)
                return true;
    return false;
}

// Reads a written picture back: the grid's image list takes every picture at 32 x 25, and a
// file that does not load as such must fail the run, not the viewer.
bool VerifyWritten(const QString& path) {
    const QImage back(path, "PNG");
    if (back.isNull()) {
        std::fprintf(stderr, "%s: cannot be read back\n", qPrintable(path));
        return false;
    }
    if (back.width() != IconWidth || back.height() != IconHeight) {
        std::fprintf(stderr, "%s: %d x %d, expected %d x %d\n", qPrintable(path), back.width(),
                     back.height(), IconWidth, IconHeight);
        return false;
    }
    if (!back.hasAlphaChannel()) {
        std::fprintf(stderr, "%s: no transparency\n", qPrintable(path));
        return false;
    }
    if (!HasInk(back)) {
        std::fprintf(stderr, "%s: nothing drawn\n", qPrintable(path));
        return false;
    }
    std::printf("%s %d x %d\n", qPrintable(QFileInfo(path).fileName()), back.width(),
                back.height());
    return true;
}

// All pictures enlarged on white, each with its number and an actual-size copy under it.
QImage DrawSheet(std::span<const TIconSpec> specs, std::span<const QImage> icons) {
    constexpr int Columns = 6;
    constexpr int Pad = 14;
    constexpr int LabelHeight = 30;
    const int cellWidth = IconWidth * SheetScale + Pad;
    const int cellHeight = IconHeight * SheetScale + LabelHeight + IconHeight + Pad;
    const int rows = (static_cast<int>(icons.size()) + Columns - 1) / Columns;
    QImage sheet(Columns * cellWidth + Pad, rows * cellHeight + Pad, QImage::Format_RGB32);
    sheet.fill(Qt::white);
    QPainter p(&sheet);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QFont label = PlainFont(14, true);
    for (std::size_t i = 0; i < icons.size(); ++i) {
        const int column = static_cast<int>(i) % Columns;
        const int row = static_cast<int>(i) / Columns;
        const QPoint origin(Pad + column * cellWidth, Pad + row * cellHeight);
        const QRect big(origin, QSize(IconWidth * SheetScale, IconHeight * SheetScale));
        p.setPen(QColor(0xe3, 0xe6, 0xea));
        p.drawRect(big.adjusted(-1, -1, 0, 0));
        // Whole-pixel blocks: the review is of the pixels the grid will show.
        p.drawImage(big,
                    icons[i].scaled(big.size(), Qt::IgnoreAspectRatio, Qt::FastTransformation));
        const int labelTop = big.bottom() + 6;
        p.setFont(label);
        p.setPen(Ink);
        p.drawText(QRect(origin.x(), labelTop, cellWidth, IconHeight),
                   Qt::AlignLeft | Qt::AlignVCenter, specs[i].Name);
        p.drawImage(QPoint(origin.x(), labelTop + IconHeight), icons[i]);
    }
    p.end();
    return sheet;
}

bool FontAvailable() {
    const QFontInfo info(PlainFont(10, true));
    if (info.family() != FontFamily) {
        std::fprintf(stderr, "font \"%s\" not found (got \"%s\"); install fonts-dejavu-core\n",
                     qPrintable(FontFamily), qPrintable(info.family()));
        return false;
    }
    return true;
}

// Draws, writes and checks one set; false on any failure.
bool WriteSet(const QString& folder, const std::vector<TIconSpec>& specs,
              std::vector<QImage>& icons) {
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "%s: cannot create the folder\n", qPrintable(folder));
        return false;
    }
    bool allGood = true;
    for (const TIconSpec& spec : specs) {
        QImage icon = DrawIcon(spec);
        const QString path = QDir(folder).filePath(IconFileName(spec));
        if (icon.size() != QSize(IconWidth, IconHeight) || !icon.save(path, "PNG")) {
            std::fprintf(stderr, "%s: cannot be written\n", qPrintable(path));
            allGood = false;
        } else if (!VerifyWritten(path)) {
            allGood = false;
        }
        icons.push_back(std::move(icon));
    }
    return allGood;
}

// The warning window's picture ("warn.png", 48 x 48): a yellow triangle with an exclamation
// mark, drawn like the grid's pictures so that the windows look of one hand.
constexpr int WarningSize = 48;

QImage DrawWarningPicture() {
    QImage image(WarningSize, WarningSize, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath triangle;
    triangle.moveTo(24, 4);
    triangle.lineTo(45, 42);
    triangle.lineTo(3, 42);
    triangle.closeSubpath();
    QLinearGradient fill(0, 4, 0, 42);
    fill.setColorAt(0, QColor(0xff, 0xe0, 0x66));
    fill.setColorAt(1, QColor(0xf2, 0xb1, 0x00));
    p.setPen(QPen(QColor(0xa6, 0x6f, 0x00), 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(fill);
    p.drawPath(triangle);
    p.setPen(QPen(Ink, 4.2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(24, 16), QPointF(24, 29));
    p.setPen(Qt::NoPen);
    p.setBrush(Ink);
    p.drawEllipse(QPointF(24, 36), 2.5, 2.5);
    p.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}

bool WriteWarningPicture(const QString& folder) {
    const QString path = QDir(folder).filePath(QStringLiteral("warn.png"));
    if (!DrawWarningPicture().save(path, "PNG")) {
        std::fprintf(stderr, "%s: cannot be written\n", qPrintable(path));
        return false;
    }
    const QImage back(path, "PNG");
    if (back.size() != QSize(WarningSize, WarningSize) || !back.hasAlphaChannel() ||
        !HasInk(back)) {
        std::fprintf(stderr, "%s: not read back as drawn\n", qPrintable(path));
        return false;
    }
    std::printf("warn.png %d x %d\n", back.width(), back.height());
    return true;
}

int Run(const QString& viewerFolder, const QString& serverFolder, const QString& sheetPath) {
    if (!FontAvailable())
        return 1;
    std::vector<TIconSpec> specs = ViewerIconSpecs();
    std::vector<QImage> icons;
    bool allGood = WriteSet(viewerFolder, specs, icons);
    const std::vector<TIconSpec> serverSpecs = ServerIconSpecs();
    allGood = WriteSet(serverFolder, serverSpecs, icons) && allGood;
    allGood = WriteWarningPicture(serverFolder) && allGood;
    specs.insert(specs.end(), serverSpecs.begin(), serverSpecs.end());
    const QFileInfo sheetInfo(sheetPath);
    if (!QDir().mkpath(sheetInfo.absolutePath()) ||
        !DrawSheet(specs, icons).save(sheetPath, "PNG")) {
        std::fprintf(stderr, "%s: cannot be written\n", qPrintable(sheetPath));
        allGood = false;
    } else {
        std::printf("sheet %s\n", qPrintable(sheetInfo.absoluteFilePath()));
    }
    return allGood ? 0 : 1;
}

} // namespace
} // namespace vexa

int main(int argc, char** argv) {
    // Drawing needs no display; an explicit platform from the caller still wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = QGuiApplication::arguments();
    if (args.size() < 3 || args.size() > 4) {
        std::fprintf(stderr, "usage: %s <viewer folder> <server folder> [<sheet file>]\n",
                     qPrintable(QFileInfo(args.value(0)).fileName()));
        return 2;
    }
    const QString sheet = args.size() == 4 ? args[3] : QDir(args[1]).filePath("sheet.png");
    return vexa::Run(args[1], args[2], sheet);
}
