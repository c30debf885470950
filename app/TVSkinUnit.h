// The window's skin: a description and its pictures, stored as compressed resources.
//
// The description is INI text with one section per skin element ("window", "caption",
// "treeview", "listview", "resizebutton", "vscrollbar", "bevel", "slider", ...). A
// value naming a picture is a file in the skin's folder; "%1" in it stands for a
// state ("normal", "hover", "pressed"). Controls ask the active skin (TspSkinData) for
// colours, pictures and style sheets of the element they are drawn from.
#pragma once

#include <QColor>
#include <QHash>
#include <QMargins>
#include <QObject>
#include <QPixmap>
#include <QString>

class TVSkinSection {
public:
    QHash<QString, QString> Values;

    QString Text(const QString& key, const QString& fallback = QString()) const;
    QColor Color(const QString& key, const QColor& fallback = QColor()) const;
    int Int(const QString& key, int fallback = 0) const;
    // "left,top,right,bottom", or one number for all four sides.
    QMargins Margins(const QString& key) const;
};

// Parses the description. Lines are "[element]", "key=value" or comments (";" or "#").
QHash<QString, TVSkinSection> ParseSkinDescription(const QString& text);

// The stored skin: where its files are and what its description says.
class TspCompressedStoredSkin : public QObject {
public:
    explicit TspCompressedStoredSkin(QObject* owner, QString folder = QStringLiteral(":/skin"));

    // Reads "skin.ini" from Folder; false (and no sections) when it is missing.
    bool Load();

    QString Folder;
    QHash<QString, TVSkinSection> Sections;
};

// The active skin.
class TspSkinData : public QObject {
public:
    explicit TspSkinData(QObject* owner);

    TspCompressedStoredSkin* CompressedStoredSkin = nullptr;
    bool SkinEffects = true;

    // An empty section for an element the skin does not have.
    const TVSkinSection& Element(const QString& element) const;
    QColor Color(const QString& element, const QString& key, const QColor& fallback = QColor()) const;
    // The picture a key names, with "%1" replaced by `state`; null when missing.
    QPixmap Picture(const QString& element, const QString& key, const QString& state = QString()) const;
    // The same picture as a style-sheet url(...).
    QString PictureUrl(const QString& element, const QString& key, const QString& state = QString()) const;

    // Style sheets of the skinned controls.
    QString TreeViewStyle() const;
    QString ListViewStyle() const;
    QString ScrollBarStyle() const;
    QString MemoStyle() const;
    QString MenuStyle() const;

private:
    QString PicturePath(const QString& element, const QString& key, const QString& state) const;
    mutable QHash<QString, QPixmap> Cache;
};

// Draws `picture` stretched over `target`, keeping its `margins` (corners and edges) unscaled.
class QPainter;
void DrawSliced(QPainter& painter, const QRect& target, const QPixmap& picture, const QMargins& margins);
