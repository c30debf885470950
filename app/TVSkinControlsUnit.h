// The skinned controls of the main window. Each names the skin element it is drawn
// from (SkinDataName) and takes its colours, pictures and style sheet from the
// active skin it is given.
#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPixmap>
#include <QRegion>
#include <QScrollBar>
#include <QSlider>
#include <QTableWidget>
#include <QTreeWidget>
#include <QWidget>

#include <memory>
#include <vector>

class TspSkinData;
class QAbstractScrollArea;
class QAction;
class QMenu;

// A label. With AutoSize on it grows (and shrinks) with its caption, keeping its
// top-left corner; the caption is plain text ("&" is shown as it is).
class TLabel : public QLabel {
    Q_OBJECT
public:
    explicit TLabel(QWidget* parent);
    bool AutoSize = true;
    void SetCaption(const QString& caption);
    QString Caption() const { return text(); }

    // From then on the caption can be selected with the mouse and copied: Ctrl+C once a
    // click has given the label the focus, or "&Copy" in its context menu, drawn in
    // `menuStyle`. Either copies the selected part, or the whole caption when nothing
    // is selected. The label looks as before, and Tab never stops at it.
    void SetCopyable(const QString& menuStyle);
    // The selected part of the caption, or all of it, onto the clipboard.
    void CopyCaption();
    // The context menu, null until SetCopyable.
    QMenu* Menu() const { return ContextMenu; }
    QAction* CopyAction = nullptr;
    QAction* SelectAllAction = nullptr;

signals:
    void Click();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    QMenu* ContextMenu = nullptr;
};

// A multi-line edit box. Its text is kept as it was set: a lone carriage return stays
// one character (the box shows it as a line break); once the user edits, the text
// is what the box shows.
class TMemo : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit TMemo(QWidget* parent);
    void SetText(const QString& text);
    QString Text() const;

private:
    QString Stored;
    bool Setting = false;
};

// A rounded rectangle with a fill and an outline.
class TShape : public QWidget {
public:
    explicit TShape(QWidget* parent);
    QColor BrushColor{240, 240, 240};
    QColor PenColor{172, 172, 172};

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A frame around other controls: a plain etched frame, or the skin's "bevel" picture
// when SkinDataName is set.
class TspSkinBevel : public QWidget {
public:
    TspSkinBevel(QWidget* parent, TspSkinData* skin);
    QString SkinDataName;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TspSkinData* Skin;
};

// A vertical scroll bar that stands on its own place and follows a view: it takes the
// view's range and position, moves the view when it is moved, and hides itself while
// everything fits.
class TspSkinScrollBar : public QScrollBar {
    Q_OBJECT
public:
    TspSkinScrollBar(QWidget* parent, TspSkinData* skin);
    QString SkinDataName = QStringLiteral("vscrollbar");
    // Takes over the vertical scrolling of `view`, whose own bar is switched off.
    void Follow(QAbstractScrollArea* view);

private:
    void TakeRange();
    QScrollBar* Source = nullptr;
};

// The genre tree.
class TspSkinTreeView : public QTreeWidget {
public:
    TspSkinTreeView(QWidget* parent, TspSkinData* skin);
    QString SkinDataName = QStringLiteral("treeview");
};

// One column of the station list.
struct TListColumn {
    int Index = 0;
    QString Caption;
    int Width = 0;
};

// The station list, in report style: one row per item, columns with headers. Arrows
// move the selection; Enter or Return on the list, or a double click on a row, selects
// that row and reports RowActivated.
class TspSkinListView : public QTableWidget {
    Q_OBJECT
public:
    TspSkinListView(QWidget* parent, TspSkinData* skin);
    QString SkinDataName = QStringLiteral("listview");
    QString HeaderSkinDataName = QStringLiteral("resizebutton");

    // Appends a column; the list view owns it.
    TListColumn* AddColumn(const QString& caption, int width);
    const std::vector<std::unique_ptr<TListColumn>>& Columns() const { return ColumnList; }
    // The selected row, or -1.
    int SelectedRow() const;

signals:
    void RowActivated(int row);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    std::vector<std::unique_ptr<TListColumn>> ColumnList;
};

// A horizontal slider drawn from the skin: ruler, tick marks, thumb. The mouse moves
// the thumb smoothly; the value follows in whole steps (singleStep). Like every
// QAbstractSlider it clamps to its range and reports only real changes.
class TspSkinSlider : public QSlider {
public:
    TspSkinSlider(QWidget* parent, TspSkinData* skin);
    QString SkinDataName = QStringLiteral("slider");

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QSize ThumbSize() const;
    int RulerLeft() const;
    int RulerRight() const;
    int PositionOf(int value) const;
    int ValueAt(double x) const;
    void DragTo(double x);

    TspSkinData* Skin;
    bool Dragging = false;
    bool Hover = false;
    double DragX = 0;  // the thumb's centre while dragging
};

// An image button shaped by a mask: the mask's black area is the only part of the
// button that is drawn and that takes the mouse, so clicks elsewhere in its rectangle
// reach whatever lies below it. Drawn from three pictures: normal, hover, pressed.
class TspSkinXFormButton : public QAbstractButton {
public:
    explicit TspSkinXFormButton(QWidget* parent);
    // Loads the pictures and the mask; false when one of them is missing.
    bool SetPictures(const QString& normal, const QString& hover, const QString& pressed, const QString& mask);
    const QRegion& Shape() const { return MaskRegion; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QPixmap Normal, Hover, Pressed;
    QRegion MaskRegion;
    bool Over = false;
};

// The region of a mask picture's black pixels.
QRegion RegionOfMask(const QImage& mask);
