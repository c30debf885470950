/*
 * Reads a skin's text description into named sections of keys and values, and turns them into
 * colours, numbers, margins, pictures and Qt style sheets. TspCompressedStoredSkin::Load fills the
 * sections from skin.ini in its folder, and TspSkinData looks them up through Element. A missing
 * skin, section or value is not an error: lookups give the caller's fallback, zero margins or a
 * null picture. Pictures are cached by path, while the style functions build a new string from the
 * current sections on each call, so a style already applied stays as it was until it is set again.
 */
#include "TVSkinUnit.h"

#include <QFile>
#include <QPainter>
#include <QStringList>
#include <QtWidgets/qdrawutil.h>

#include <utility>

// The fallback covers a missing key only; a key present with nothing after the "=" returns an
// empty string.
QString TVSkinSection::Text(const QString& key, const QString& fallback) const {
    auto it = Values.constFind(key);
    return it == Values.constEnd() ? fallback : it.value();
}

// A value that does not parse as a colour is treated like a missing one and gives the fallback.
QColor TVSkinSection::Color(const QString& key, const QColor& fallback) const {
    QColor color = QColor::fromString(Text(key));
    return color.isValid() ? color : fallback;
}

// The whole text must be a decimal number: "12px" gives the fallback, while 0 and negative numbers
// are returned as they are.
int TVSkinSection::Int(const QString& key, int fallback) const {
    bool ok = false;
    int value = Text(key).toInt(&ok);
    return ok ? value : fallback;
}

// The order is left, top, right, bottom. "4" sets all four sides, "4,30" gives left 4 and top 30
// with the rest 0, and parts after the fourth are ignored. Empty parts are dropped, so "4,,30"
// reads the same as "4,30". Text that is not a number counts as 0.
QMargins TVSkinSection::Margins(const QString& key) const {
    const QStringList parts = Text(key).split(QLatin1Char(','), Qt::SkipEmptyParts);
    int v[4] = {0, 0, 0, 0};
    if (parts.size() == 1) {
        v[0] = v[1] = v[2] = v[3] = parts[0].trimmed().toInt();
    } else {
        for (int i = 0; i < 4 && i < parts.size(); ++i) v[i] = parts[i].trimmed().toInt();
    }
    return QMargins(v[0], v[1], v[2], v[3]);
}

// Goes through the text line by line, with current pointing at the section that receives the keys.
// Unusable lines are skipped without an error, so the result may be empty.
QHash<QString, TVSkinSection> ParseSkinDescription(const QString& text) {
    QHash<QString, TVSkinSection> sections;
    TVSkinSection* current = nullptr;
    for (QString line : text.split(QLatin1Char('\n'))) {
        // Trimming also removes the carriage return of Windows line ends, without which the "]"
        // test below would fail.
        line = line.trimmed();
        // Comments are recognised only at the start of a line, so a value such as #e4e8ee keeps
        // its "#".
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#'))) continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            // Adding a section may move the hash's entries, so the pointer is good only until the
            // next header, where it is replaced. A repeated header returns to the same section and
            // adds to it.
            current = &sections[line.mid(1, line.size() - 2).trimmed()];
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // Drops lines without "=", lines with nothing before it, and keys that come before the
        // first section header.
        if (eq <= 0 || !current) continue;
        // The split is at the first "=", so "a = b=c" stores "b=c" under "a". A repeated key
        // replaces the earlier value.
        current->Values.insert(line.left(eq).trimmed(), line.mid(eq + 1).trimmed());
    }
    return sections;
}

TspCompressedStoredSkin::TspCompressedStoredSkin(QObject* owner, QString folder)
    : QObject(owner), Folder(std::move(folder)) {}

bool TspCompressedStoredSkin::Load() {
    // Cleared before the file is opened, so after a failed load the old skin is gone and lookups
    // use their fallbacks.
    Sections.clear();
    QFile file(Folder + QStringLiteral("/skin.ini"));
    if (!file.open(QIODevice::ReadOnly)) return false;
    Sections = ParseSkinDescription(QString::fromUtf8(file.readAll()));
    return true;
}

TspSkinData::TspSkinData(QObject* owner) : QObject(owner) {}

// Returns a reference into the loaded sections, or to a shared empty section when there is no skin
// or no such name, so callers need no check. Do not keep the reference across Load, which clears
// the sections.
const TVSkinSection& TspSkinData::Element(const QString& element) const {
    static const TVSkinSection empty;
    if (!CompressedStoredSkin) return empty;
    auto it = CompressedStoredSkin->Sections.constFind(element);
    return it == CompressedStoredSkin->Sections.constEnd() ? empty : it.value();
}

QColor TspSkinData::Color(const QString& element, const QString& key, const QColor& fallback) const {
    return Element(element).Color(key, fallback);
}

QString TspSkinData::PicturePath(const QString& element, const QString& key, const QString& state) const {
    QString name = Element(element).Text(key);
    if (name.isEmpty() || !CompressedStoredSkin) return QString();
    // A "%1" in the file name stands for the state: "close_%1.png" with "hover" becomes
    // "close_hover.png", and an empty state becomes "normal". A name without it serves all states
    // with one picture.
    if (name.contains(QStringLiteral("%1"))) name = name.arg(state.isEmpty() ? QStringLiteral("normal") : state);
    return CompressedStoredSkin->Folder + QLatin1Char('/') + name;
}

// Loads a picture on first use and then answers from the cache, which matters because the paint
// handlers call it on each repaint.
QPixmap TspSkinData::Picture(const QString& element, const QString& key, const QString& state) const {
    const QString path = PicturePath(element, key, state);
    if (path.isEmpty()) return QPixmap();
    auto it = Cache.constFind(path);
    if (it != Cache.constEnd()) return it.value();
    QPixmap picture(path);
    // A picture that failed to load is stored too, as a null pixmap, so a missing file is not
    // tried again on every paint.
    Cache.insert(path, picture);
    return picture;
}

// Without a picture the result is "url()", which still fills its place in the style rule.
QString TspSkinData::PictureUrl(const QString& element, const QString& key, const QString& state) const {
    return QStringLiteral("url(%1)").arg(PicturePath(element, key, state));
}

namespace {

// Writes the colour as #rrggbb, so any alpha value is lost.
QString Name(const QColor& c) { return c.name(QColor::HexRgb); }

QString Gradient(const QColor& top, const QColor& bottom) {
    return QStringLiteral("qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 %1, stop:1 %2)").arg(Name(top), Name(bottom));
}

// Style sheets want top, right, bottom, left, whereas the skin text lists left first: "4,30,5,6"
// becomes "30 5 6 4". These are distances within the picture and take no unit; SliceWidths gives
// the same order in px for the border widths.
QString Slice(const QMargins& m) {
    return QStringLiteral("%1 %2 %3 %4").arg(m.top()).arg(m.right()).arg(m.bottom()).arg(m.left());
}

QString SliceWidths(const QMargins& m) {
    return QStringLiteral("%1px %2px %3px %4px").arg(m.top()).arg(m.right()).arg(m.bottom()).arg(m.left());
}

}  // namespace

QString TspSkinData::TreeViewStyle() const {
    const TVSkinSection& s = Element(QStringLiteral("treeview"));
    const QString selected = Gradient(s.Color("highlight", QColor(0x4a87c9)), s.Color("highlight2", QColor(0x2f66a8)));
    const QString closed = PictureUrl("treeview", "closed");
    const QString open = PictureUrl("treeview", "open");
    // Hover and selection are set for both item and branch, so the highlight also covers the
    // indent before the text. The ":!active" selectors keep the selection's colours while the
    // window is inactive.
    return QStringLiteral(
               "QTreeView { background: %1; color: %2; border: 1px solid %3; outline: 0;"
               "  show-decoration-selected: 1; }"
               "QTreeView::item { min-height: %4px; padding-right: 4px; }"
               "QTreeView::item:hover, QTreeView::branch:hover { background: %5; }"
               "QTreeView::item:selected, QTreeView::item:selected:!active,"
               "QTreeView::branch:selected, QTreeView::branch:selected:!active { background: %6; color: %7; }"
               "QTreeView::branch { background: %1; }"
               "QTreeView::branch:has-children:closed { image: %8; }"
               "QTreeView::branch:has-children:open { image: %9; }")
        .arg(Name(s.Color("background", Qt::white)), Name(s.Color("text", Qt::black)),
             Name(s.Color("border", Qt::gray)), QString::number(s.Int("itemheight", 18)),
             Name(s.Color("hover", QColor(0xe8f0fa))), selected, Name(s.Color("highlighttext", Qt::white)),
             closed, open);
}

QString TspSkinData::ListViewStyle() const {
    const TVSkinSection& s = Element(QStringLiteral("listview"));
    const TVSkinSection& h = Element(QStringLiteral("resizebutton"));
    // The header takes its look from "resizebutton", not "listview". Its hover and pressed rules
    // change only the picture and rely on the slices and border widths of the normal one, so the
    // three pictures need matching borders.
    const QMargins slice = h.Margins("slice");
    const QString selected = Gradient(s.Color("highlight", QColor(0x4a87c9)), s.Color("highlight2", QColor(0x2f66a8)));
    // The first arg() call fills the nine lowest markers, %1 to %9, and the second fills %10 to
    // %14. A new marker must keep both the numbering and the order of the values in step.
    return QStringLiteral(
               "QTableView { background: %1; alternate-background-color: %2; color: %3; border: 1px solid %4;"
               "  gridline-color: %5; outline: 0; selection-background-color: %6; selection-color: %7; }"
               "QTableView::item { padding-left: 3px; border: none; }"
               "QTableView::item:selected, QTableView::item:selected:!active { background: %6; color: %7; }"
               "QHeaderView { background: %8; border: none; }"
               "QHeaderView::section { border-image: %9 %10 stretch; border-width: %11; color: %12;"
               "  padding-left: 2px; text-align: left; }"
               "QHeaderView::section:hover { border-image: %13 %10 stretch; }"
               "QHeaderView::section:pressed { border-image: %14 %10 stretch; }")
        .arg(Name(s.Color("background", Qt::white)), Name(s.Color("alternate", Qt::white)),
             Name(s.Color("text", Qt::black)), Name(s.Color("border", Qt::gray)), Name(s.Color("grid", Qt::lightGray)),
             selected, Name(s.Color("highlighttext", Qt::white)), Name(h.Color("empty", QColor(0xe9edf2))),
             PictureUrl("resizebutton", "normal"))
        .arg(Slice(slice), SliceWidths(slice), Name(h.Color("text", Qt::black)),
             PictureUrl("resizebutton", "hover"), PictureUrl("resizebutton", "pressed"));
}

QString TspSkinData::ScrollBarStyle() const {
    const TVSkinSection& s = Element(QStringLiteral("vscrollbar"));
    // One number sets the bar's width, the height of the arrow buttons and the margins at both
    // ends, so the handle's track stops short of two square areas where the buttons sit.
    const int w = s.Int("width", 19);
    const QMargins thumb = s.Margins("thumbslice");
    // The page areas are transparent to let the track picture show. The handle's minimum height
    // leaves 8 pixels between its fixed ends: slices of 4 at top and bottom give 4 + 4 + 8 = 16.
    QString style = QStringLiteral(
                        "QScrollBar:vertical { width: %1px; margin: %1px 0 %1px 0; border: none;"
                        "  background-image: %2; background-repeat: repeat-y; }"
                        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }"
                        "QScrollBar::up-arrow:vertical, QScrollBar::down-arrow:vertical { image: none; width: 0; height: 0; }"
                        "QScrollBar::handle:vertical { min-height: %3px; image: %4; }")
                        .arg(QString::number(w), PictureUrl("vscrollbar", "track"),
                             QString::number(thumb.top() + thumb.bottom() + 8), PictureUrl("vscrollbar", "grip"));
    // The order matters: a pressed handle is normally hovered as well, and of equally specific
    // rules the later one wins, so ":pressed" has to follow ":hover". The empty entry produces the
    // base rule.
    const struct { const char* pseudo; const char* state; } states[] = {
        {"", "normal"}, {":hover", "hover"}, {":pressed", "pressed"}};
    for (const auto& st : states) {
        style += QStringLiteral(
                     "QScrollBar::handle:vertical%1 { border-image: %2 %3 stretch; border-width: %4; }"
                     "QScrollBar::sub-line:vertical%1 { height: %5px; subcontrol-position: top; subcontrol-origin: margin;"
                     "  border-image: %6; }"
                     "QScrollBar::add-line:vertical%1 { height: %5px; subcontrol-position: bottom;"
                     "  subcontrol-origin: margin; border-image: %7; }")
                     .arg(QLatin1String(st.pseudo), PictureUrl("vscrollbar", "thumb", st.state), Slice(thumb),
                          SliceWidths(thumb), QString::number(w), PictureUrl("vscrollbar", "up", st.state),
                          PictureUrl("vscrollbar", "down", st.state));
    }
    return style;
}

// Uses the plain "highlight" colour for selected text, without the gradient of the list and tree
// views.
QString TspSkinData::MemoStyle() const {
    const TVSkinSection& s = Element(QStringLiteral("memo"));
    return QStringLiteral(
               "QPlainTextEdit { background: %1; color: %2; border: 1px solid %3;"
               "  selection-background-color: %4; selection-color: %5; }")
        .arg(Name(s.Color("background", Qt::white)), Name(s.Color("text", Qt::black)),
             Name(s.Color("border", Qt::gray)), Name(s.Color("highlight", QColor(0x4a87c9))),
             Name(s.Color("highlighttext", Qt::white)));
}

QString TspSkinData::MenuStyle() const {
    const TVSkinSection& s = Element(QStringLiteral("menu"));
    const int item = s.Int("itemheight", 20);
    const int font = s.Int("fontpixels", 14);
    // Splits the row height into padding and text so that together they come to itemheight - 2.
    // With 20 and 14 the padding is (20 - 14 - 2) / 2 = 2 and the minimum height 20 - 4 - 2 = 14.
    // With 21 the division rounds down to 2 and the minimum height takes the odd pixel, 15. qMax
    // keeps the padding from going negative when the font is taller than the row.
    const int pad = qMax(0, (item - font - 2) / 2);
    return QStringLiteral(
               "QMenu { background: %1; border: 1px solid %2; color: %3; font-family: \"%4\"; font-size: %5px;"
               "  padding: 2px; }"
               "QMenu::item { padding: %6px 28px %6px 22px; min-height: %7px; background: transparent; }"
               "QMenu::item:selected { background: %8; color: %9; }"
               "QMenu::item:disabled { color: %10; }"
               "QMenu::separator { height: 1px; background: %11; margin: 3px 4px; }")
        .arg(Name(s.Color("background", Qt::white)), Name(s.Color("border", Qt::gray)),
             Name(s.Color("text", Qt::black)), s.Text("font", QStringLiteral("Arial")), QString::number(font),
             QString::number(pad), QString::number(item - 2 * pad - 2),
             Gradient(s.Color("highlight", QColor(0x3f7cc0)), s.Color("highlight2", QColor(0x2f66a8))),
             Name(s.Color("highlighttext", Qt::white)))
        .arg(Name(s.Color("disabledtext", Qt::gray)), Name(s.Color("separator", Qt::lightGray)));
}

// Draws the picture in nine parts: corners keep their size, edges stretch along their length and
// the middle stretches both ways. The margins measure the border in both picture and target, so a
// top margin of 30 stays 30 pixels high at any window width. A null picture or empty target draws
// nothing, so callers wanting a background must fill it themselves.
void DrawSliced(QPainter& painter, const QRect& target, const QPixmap& picture, const QMargins& margins) {
    if (picture.isNull() || target.isEmpty()) return;
    qDrawBorderPixmap(&painter, target, margins, picture);
}
