// The skin form: draws a frameless window's frame and caption from the active skin
// and gives it its caption buttons (window menu, minimize, close), caption dragging
// and the tray behaviour. The window's controls go into ClientArea().
#pragma once

#include <QAbstractButton>
#include <QMargins>
#include <QMenu>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>

#include <memory>

class TspSkinData;
class TspDynamicSkinForm;
class QAction;

// A caption button drawn from the skin's "caption" pictures of its kind.
class TspSkinCaptionButton : public QAbstractButton {
public:
    TspSkinCaptionButton(QWidget* parent, TspSkinData* skin, QString kind);
    const QString Kind;  // "menu", "minimize" or "close"

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    TspSkinData* Skin;
    bool Over = false;
};

// The caption strip: icon, title and buttons. Dragging it moves the window.
class TspSkinCaption : public QWidget {
public:
    TspSkinCaption(QWidget* parent, TspDynamicSkinForm* form, TspSkinData* skin);
    TspSkinCaptionButton* MenuButton;
    TspSkinCaptionButton* MinimizeButton;
    TspSkinCaptionButton* CloseButton;
    QRect IconRect() const;
    void LayoutButtons();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    TspDynamicSkinForm* Form;
    TspSkinData* Skin;
    bool Pressed = false;
    // Moving by hand where the window system cannot move the window itself.
    bool Moving = false;
    QPoint MoveStart, WindowStart;
};

// The tray icon with its menu: "&Restore", a separator, "&Close" (Alt+F4).
class TspTrayIcon : public QSystemTrayIcon {
    Q_OBJECT
public:
    explicit TspTrayIcon(QObject* owner);
    ~TspTrayIcon() override;
    QMenu* Menu() const { return PopupMenu.get(); }
    QAction* RestoreAction = nullptr;
    QAction* CloseAction = nullptr;

signals:
    void RestoreRequested();
    void CloseRequested();

private:
    std::unique_ptr<QMenu> PopupMenu;
};

class TspDynamicSkinForm : public QObject {
    Q_OBJECT
public:
    TspDynamicSkinForm(QWidget* form, TspSkinData* skin);

    // Settings.
    bool SizeAble = false;         // resizing by the frame
    bool ClientDraggAble = false;  // dragging the window by its client area
    bool Magnetic = false;         // snapping to the screen's edges
    bool ShowIcon = true;          // the icon in the caption
    bool MinimizeToTray = true;

    QWidget* Form() const { return Window; }
    QWidget* ClientArea() const { return Client; }
    TspSkinCaption* Caption() const { return CaptionBar; }
    QMenu* WindowMenu() const { return SystemMenu; }
    QMargins FrameMargins() const;
    // Gives the client area this size and fixes the window's size around it.
    void SetClientSize(const QSize& size);

    // The tray icon that minimizing hides the window into; not owned.
    void SetTrayIcon(TspTrayIcon* tray);
    TspTrayIcon* TrayIcon() const { return Tray; }

    // Minimize: into the tray while a tray host shows the icon, else the usual way.
    void Minimize();
    // Shows the window again in its previous state and brings it to the front.
    void Restore();
    void ShowWindowMenu(const QPoint& globalPos);
    bool Active() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool TrayUsable() const;
    void PaintFrame();

    QWidget* Window;
    TspSkinData* Skin;
    QWidget* Client;
    TspSkinCaption* CaptionBar;
    QMenu* SystemMenu = nullptr;  // owned by the window
    QAction* MenuRestore = nullptr;
    QPointer<TspTrayIcon> Tray;
};
