/*
 * Supplies the window's controls as thin subclasses of Qt widgets whose look comes from
 * TspSkinData or from loaded pictures. The list, tree and scroll bar take a style sheet once, in
 * their constructors, while the bevel and the slider fetch their pictures at each paint and have
 * fallbacks for missing ones. In the slider and the picture button, input events change a few
 * state fields and call update(), and paintEvent then picks the picture from that state. The
 * slider's painting and dragging share the same ruler ends, so a value and its place on screen
 * match.
 */
#include "TVSkinControlsUnit.h"

#include "TVSkinUnit.h"

#include <QAbstractScrollArea>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QHeaderView>
#include <QImage>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

QFont ArialFont() {
    QFont font(QStringLiteral("Arial"));
    // Sized in pixels, not points, so that the text keeps its proportion to row heights, which are
    // also in pixels, at other screen resolutions.
    font.setPixelSize(14);
    return font;
}

}  // namespace

// --- TLabel ----------------------------------------------------------------------------

TLabel::TLabel(QWidget* parent) : QLabel(parent) {
    // QLabel would otherwise guess the format, and a caption that looks like HTML would be shown
    // as markup.
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setMargin(0);
}

// A label without a name of its own is read by its text, and Qt tells screen readers
// of each new text, so "connecting..." or a new song is heard when it shows.
void TLabel::SetCaption(const QString& caption) {
    setText(caption);
    if (AutoSize) adjustSize();
}

void TLabel::mouseReleaseEvent(QMouseEvent* event) {
    QLabel::mouseReleaseEvent(event);
    // A release after the pointer was dragged off the label is not a click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit Click();
}

// A selectable plain-text label draws through Qt's text document instead of the
// style's text drawing; for one line of plain text the two give the same pixels.
void TLabel::SetCopyable(const QString& menuStyle) {
    // The menu also marks the label as copyable, so a second call changes nothing and the first
    // menu style stays.
    if (ContextMenu) return;
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    setFocusPolicy(Qt::ClickFocus);  // for Ctrl+C; not in the Tab order
    ContextMenu = new QMenu(this);
    ContextMenu->setStyleSheet(menuStyle);
    CopyAction = ContextMenu->addAction(QStringLiteral("&Copy"), this, &TLabel::CopyCaption);
    CopyAction->setShortcut(QKeySequence::Copy);
    CopyAction->setShortcutContext(Qt::WidgetShortcut);  // shown in the menu; the label takes the key itself
    SelectAllAction = ContextMenu->addAction(QStringLiteral("Select &All"), this, [this] {
        setSelection(0, static_cast<int>(text().size()));
    });
    SelectAllAction->setShortcut(QKeySequence::SelectAll);
    SelectAllAction->setShortcutContext(Qt::WidgetShortcut);
}

void TLabel::CopyCaption() {
    // Without a selection the whole caption is copied, so Copy works straight after a click. An
    // empty caption leaves the clipboard as it was.
    const QString copied = hasSelectedText() ? selectedText() : text();
    if (!copied.isEmpty()) QGuiApplication::clipboard()->setText(copied);
}

void TLabel::keyPressEvent(QKeyEvent* event) {
    // Taken before QLabel sees it, as QLabel would copy just the selection and do nothing without
    // one.
    if (ContextMenu && event->matches(QKeySequence::Copy)) {
        CopyCaption();
        event->accept();
        return;
    }
    QLabel::keyPressEvent(event);
}

void TLabel::contextMenuEvent(QContextMenuEvent* event) {
    if (!ContextMenu) {
        QLabel::contextMenuEvent(event);
        return;
    }
    // Set at each opening, since the caption can change between two of them.
    CopyAction->setEnabled(!text().isEmpty());
    SelectAllAction->setEnabled(!text().isEmpty());
    // popup() returns at once, which works because the menu is a child of the label and outlives
    // this call.
    ContextMenu->popup(event->globalPos());
    event->accept();
}

// --- TMemo -----------------------------------------------------------------------------

TMemo::TMemo(QWidget* parent) : QPlainTextEdit(parent) {
    connect(this, &QPlainTextEdit::textChanged, this, [this] {
        // An edit by the user replaces the stored text with the editor's own, whose lines end in
        // "\n".
        if (!Setting) Stored = toPlainText();
    });
}

void TMemo::SetText(const QString& text) {
    // setPlainText emits textChanged before it returns; without the flag the handler would
    // overwrite Stored with the converted text. After SetText("a\r\nb"), Text() gives "a\r\nb"
    // back although the editor holds "a\nb".
    Setting = true;
    Stored = text;
    QString shown = text;
    // The pairs go first: replacing single "\r" first would turn one "\r\n" into two line breaks.
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    setPlainText(shown);
    Setting = false;
}

QString TMemo::Text() const { return Stored; }

// --- TShape ----------------------------------------------------------------------------

TShape::TShape(QWidget* parent) : QWidget(parent) {}

void TShape::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(PenColor, 1));
    p.setBrush(BrushColor);
    // The corners are quarter ellipses a quarter of the shorter side across.
    const double radius = std::min(width(), height()) / 8.0;
    // A pen one pixel wide is centred on its path, so the half-pixel inset makes it cover whole
    // pixels and keeps it inside the widget.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
}

// --- TspSkinBevel ----------------------------------------------------------------------

TspSkinBevel::TspSkinBevel(QWidget* parent, TspSkinData* skin) : QWidget(parent), Skin(skin) {}

void TspSkinBevel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (!SkinDataName.isEmpty()) {
        const QPixmap picture = Skin->Picture(SkinDataName, QStringLiteral("picture"));
        // An unnamed bevel or a missing picture falls through to the drawn frame below.
        if (!picture.isNull()) {
            DrawSliced(p, rect(), picture, Skin->Element(SkinDataName).Margins(QStringLiteral("slice")));
            return;
        }
    }
    // A lowered etched frame: a shadow line with a highlight line just inside and below it.
    const int w = width(), h = height();
    p.setPen(Skin->Color(QStringLiteral("window"), QStringLiteral("frameshadow"), QColor(0xa0, 0xa0, 0xa0)));
    // drawRect reaches one pixel past the width it is given: at a width of 100 this line covers x
    // 0 to 98 and the highlight 1 to 99, which fills the widget exactly.
    p.drawRect(0, 0, w - 2, h - 2);
    p.setPen(Skin->Color(QStringLiteral("window"), QStringLiteral("btnhighlight"), Qt::white));
    p.drawRect(1, 1, w - 2, h - 2);
}

// --- TspSkinScrollBar ------------------------------------------------------------------

TspSkinScrollBar::TspSkinScrollBar(QWidget* parent, TspSkinData* skin) : QScrollBar(Qt::Vertical, parent) {
    setRange(0, 100);
    setSingleStep(1);
    setFocusPolicy(Qt::NoFocus);
    setStyleSheet(skin->ScrollBarStyle());
    // Hidden until Follow finds that there is something to scroll.
    hide();
}

void TspSkinScrollBar::Follow(QAbstractScrollArea* view) {
    // The view's own bar is hidden but goes on tracking range and position, so it can serve as the
    // source.
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Source = view->verticalScrollBar();
    connect(Source, &QScrollBar::rangeChanged, this, [this] { TakeRange(); });
    // The two bars drive one another without an endless loop, because setValue emits nothing when
    // the value is already the same.
    connect(Source, &QScrollBar::valueChanged, this, [this](int value) { setValue(value); });
    connect(this, &QScrollBar::valueChanged, Source, [this](int value) { Source->setValue(value); });
    // The signals report later changes, so the present state has to be fetched once.
    TakeRange();
}

void TspSkinScrollBar::TakeRange() {
    setSingleStep(Source->singleStep());
    setPageStep(Source->pageStep());
    // The range is set before the value, since setValue clamps to the range in force: moving to
    // 150 while the maximum is still 100 would stop at 100.
    setRange(Source->minimum(), Source->maximum());
    setValue(Source->value());
    // With nothing to scroll, minimum and maximum are equal and the bar disappears.
    setVisible(maximum() > minimum());
}

// --- TspSkinTreeView -------------------------------------------------------------------

TspSkinTreeView::TspSkinTreeView(QWidget* parent, TspSkinData* skin) : QTreeWidget(parent) {
    setFont(ArialFont());
    setHeaderHidden(true);
    setColumnCount(1);
    setIndentation(19);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Lets the view measure one row and use its height for the rest; rows of differing heights
    // would be laid out wrongly.
    setUniformRowHeights(true);
    setAnimated(false);
    setStyleSheet(skin->TreeViewStyle());
}

// --- TspSkinListView -------------------------------------------------------------------

TspSkinListView::TspSkinListView(QWidget* parent, TspSkinData* skin) : QTableWidget(parent) {
    setFont(ArialFont());
    setColumnCount(0);
    setShowGrid(true);
    setAlternatingRowColors(true);
    setWordWrap(false);
    setCornerButtonEnabled(false);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The scroll position counts rows, not pixels, so the top row is not cut off, and a bar that
    // follows this list moves in rows too.
    setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Rows have a fixed height taken from the skin, with 18 passed as the default, and do not
    // adapt to their contents.
    verticalHeader()->setDefaultSectionSize(skin->Element(QStringLiteral("listview")).Int(QStringLiteral("rowheight"), 18));
    horizontalHeader()->setStretchLastSection(false);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setSectionsClickable(true);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    horizontalHeader()->setMinimumSectionSize(8);
    horizontalHeader()->setFixedHeight(20);
    setStyleSheet(skin->ListViewStyle());
}

TListColumn* TspSkinListView::AddColumn(const QString& caption, int width) {
    auto column = std::make_unique<TListColumn>();
    // The count before the column is added is its index: the third column gets 2 and raises the
    // count to 3.
    column->Index = columnCount();
    column->Caption = caption;
    column->Width = width;
    // The column must exist first, as a header item for a column out of range is not taken.
    setColumnCount(column->Index + 1);
    setHorizontalHeaderItem(column->Index, new QTableWidgetItem(caption));
    setColumnWidth(column->Index, width);
    ColumnList.push_back(std::move(column));
    // The list holds the column by unique_ptr, so the returned pointer stays good when more
    // columns are added; the caller must not delete it.
    return ColumnList.back().get();
}

int TspSkinListView::SelectedRow() const {
    // Selection works by whole rows and one at a time, so the first entry is the one selected row;
    // -1 stands for none.
    const QModelIndexList rows = selectionModel() ? selectionModel()->selectedRows() : QModelIndexList();
    return rows.isEmpty() ? -1 : rows.first().row();
}

void TspSkinListView::keyPressEvent(QKeyEvent* event) {
    // With no row selected the key goes on to the table's default handling.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && SelectedRow() >= 0) {
        event->accept();
        emit RowActivated(SelectedRow());
        return;
    }
    QTableWidget::keyPressEvent(event);
}

void TspSkinListView::mouseDoubleClickEvent(QMouseEvent* event) {
    QTableWidget::mouseDoubleClickEvent(event);
    if (event->button() != Qt::LeftButton) return;
    const QModelIndex index = indexAt(event->position().toPoint());
    // A double click on the empty area below the last row has no index and activates nothing.
    if (!index.isValid()) return;
    // Selected before the signal, so that a receiver that asks for SelectedRow gets the same row
    // as the argument.
    selectRow(index.row());
    emit RowActivated(index.row());
}

// --- TspSkinSlider ---------------------------------------------------------------------

namespace {
// Vertical positions in pixels from the top of the widget, used by paintEvent; they do not depend
// on the widget's height.
constexpr int RulerTop = 5;
constexpr int TickTop = 21;
}  // namespace

TspSkinSlider::TspSkinSlider(QWidget* parent, TspSkinData* skin) : QSlider(Qt::Horizontal, parent), Skin(skin) {
    setRange(0, 100);
    setSingleStep(10);
    setPageStep(10);
    setTickInterval(10);
    setTickPosition(QSlider::TicksBelow);
    setValue(0);
    setAttribute(Qt::WA_Hover);
}

QSize TspSkinSlider::ThumbSize() const {
    const QPixmap thumb = Skin->Picture(SkinDataName, QStringLiteral("thumb"));
    // Without a picture the geometry still needs a size, as the ends of the ruler are derived from
    // it.
    return thumb.isNull() ? QSize(11, 19) : thumb.size();
}

// The ruler ends half a thumb from either side, so the thumb stays inside the widget at both
// extremes. A width of 111 and a thumb of 11 put the ends at 5 and 105.
int TspSkinSlider::RulerLeft() const { return ThumbSize().width() / 2; }
int TspSkinSlider::RulerRight() const { return width() - 1 - ThumbSize().width() / 2; }

int TspSkinSlider::PositionOf(int v) const {
    // An empty range would divide by zero below.
    if (maximum() <= minimum()) return RulerLeft();
    // With ends at 5 and 105 and a range of 0 to 100, value 30 lies at x 35.
    return RulerLeft() + static_cast<int>(std::lround(double(v - minimum()) * (RulerRight() - RulerLeft()) /
                                                     double(maximum() - minimum())));
}

int TspSkinSlider::ValueAt(double x) const {
    // At least 1, to avoid dividing by zero when the ruler has no length.
    const double span = std::max(1, RulerRight() - RulerLeft());
    const double raw = minimum() + (x - RulerLeft()) * (maximum() - minimum()) / span;
    const int step = std::max(1, singleStep());
    // Snaps to the nearest step counted from the minimum. In the same example x 38 is raw 33 and
    // becomes 30, while x 41 is raw 36 and becomes 40.
    const int snapped = minimum() + static_cast<int>(std::lround((raw - minimum()) / step)) * step;
    // Holds the result in range for an x beyond the ruler, or where the last step would pass the
    // maximum.
    return std::clamp(snapped, minimum(), maximum());
}

void TspSkinSlider::DragTo(double x) {
    DragX = std::clamp(x, double(RulerLeft()), double(RulerRight()));
    setValue(ValueAt(DragX));
    // setValue repaints on a change of value, but the thumb also moves between two steps, where
    // the value stays the same.
    update();
}

void TspSkinSlider::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QPixmap ruler = Skin->Picture(SkinDataName, QStringLiteral("ruler"));
    const QPixmap fill = Skin->Picture(SkinDataName, QStringLiteral("fill"));
    const QMargins slice = Skin->Element(SkinDataName).Margins(QStringLiteral("rulerslice"));
    const int rulerH = ruler.isNull() ? 7 : ruler.height();
    const int left = RulerLeft() - 3, right = RulerRight() + 3;
    // During a drag the thumb follows the pointer smoothly; otherwise it sits at the place of its
    // value.
    const int thumbX = Dragging ? int(std::lround(DragX)) : PositionOf(value());

    DrawSliced(p, QRect(left, RulerTop, right - left + 1, rulerH), ruler, slice);
    if (thumbX > left) DrawSliced(p, QRect(left, RulerTop, thumbX - left + 1, rulerH), fill, slice);

    if (tickPosition() != QSlider::NoTicks && tickInterval() > 0) {
        p.setPen(Skin->Color(SkinDataName, QStringLiteral("ticks"), QColor(0x6b7b90)));
        for (int v = minimum(); v <= maximum(); v += tickInterval()) {
            const int x = PositionOf(v);
            // The last tick is the one with no room for another after it, which also holds when
            // the range is no multiple of the interval. For 0 to 100 by 10, the ticks at 0 and 100
            // are the longer ones.
            const bool end = v == minimum() || v + tickInterval() > maximum();
            p.drawLine(x, TickTop, x, TickTop + (end ? 4 : 2));
        }
    }

    // Pressed wins over hover, since both are true while the pointer holds the thumb.
    const QString state = isSliderDown() ? QStringLiteral("pressed") : Hover ? QStringLiteral("hover") : QStringLiteral("normal");
    const QPixmap thumb = Skin->Picture(SkinDataName, QStringLiteral("thumb"), state);
    if (!thumb.isNull()) p.drawPixmap(thumbX - thumb.width() / 2, 1, thumb);
}

void TspSkinSlider::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        // Passes other buttons on to the parent widget.
        event->ignore();
        return;
    }
    // QSlider's own handler is not called: a press anywhere on the slider brings the thumb there
    // and starts a drag, with no page step.
    Dragging = true;
    setSliderDown(true);
    DragTo(event->position().x());
}

void TspSkinSlider::mouseMoveEvent(QMouseEvent* event) {
    if (Dragging) DragTo(event->position().x());
}

void TspSkinSlider::mouseReleaseEvent(QMouseEvent* event) {
    if (!Dragging || event->button() != Qt::LeftButton) return;
    DragTo(event->position().x());
    Dragging = false;
    setSliderDown(false);
    // Dropped at x 38, the thumb was drawn there and now moves to 35, the place of value 30.
    update();  // the thumb settles on its step
}

void TspSkinSlider::enterEvent(QEnterEvent* event) {
    Hover = true;
    update();
    QSlider::enterEvent(event);
}

void TspSkinSlider::leaveEvent(QEvent* event) {
    Hover = false;
    update();
    QSlider::leaveEvent(event);
}

// --- TspSkinXFormButton ----------------------------------------------------------------

QRegion RegionOfMask(const QImage& mask) {
    QRegion region;
    // One known format for the pixel reads; a null image stays null, has no rows and gives an
    // empty region.
    const QImage image = mask.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        int run = -1;
        // Runs one step past the last pixel, where black is false without a read, so a run that
        // touches the right edge is closed too.
        for (int x = 0; x <= image.width(); ++x) {
            const bool black = x < image.width() && qGray(image.pixel(x, y)) < 128;
            if (black && run < 0) run = x;
            if (!black && run >= 0) {
                // Black pixels 3 to 7 end at x 8 and add one rectangle at 3, 5 wide and 1 high.
                region += QRect(run, y, x - run, 1);
                run = -1;
            }
        }
    }
    return region;
}

TspSkinXFormButton::TspSkinXFormButton(QWidget* parent) : QAbstractButton(parent) {
    // A click on the button leaves the keyboard focus where it was.
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_Hover);
}

bool TspSkinXFormButton::SetPictures(const QString& normal, const QString& hover, const QString& pressed,
                                     const QString& mask) {
    Normal.load(normal);
    Hover.load(hover);
    Pressed.load(pressed);
    const QImage maskImage(mask);
    MaskRegion = RegionOfMask(maskImage);
    // The region shapes the widget here and is kept for hitButton, so the visible area and the
    // clickable area are the same.
    setMask(MaskRegion);
    // Loading does not stop at a failure, so on false the pictures that did load are in use.
    return !Normal.isNull() && !Hover.isNull() && !Pressed.isNull() && !maskImage.isNull();
}

void TspSkinXFormButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // isDown() turns false when a held pointer leaves the shape, so the pressed picture goes away
    // before the release.
    const QPixmap& picture = isDown() ? Pressed : Over ? Hover : Normal;
    p.drawPixmap(0, 0, picture);
}

// QAbstractButton asks this for presses, moves and releases; its default would accept the whole
// rectangle.
bool TspSkinXFormButton::hitButton(const QPoint& pos) const { return MaskRegion.contains(pos); }

void TspSkinXFormButton::enterEvent(QEnterEvent* event) {
    Over = true;
    update();
    QAbstractButton::enterEvent(event);
}

void TspSkinXFormButton::leaveEvent(QEvent* event) {
    Over = false;
    update();
    QAbstractButton::leaveEvent(event);
}
