/*
 * Dresses a plain widget as a frameless window whose border, caption and menus come from skin
 * pictures and settings. TspDynamicSkinForm filters the window's events, paints the frame in place
 * of the window's own painting, and puts a caption strip and a client area on it as child widgets.
 * Clicks on the caption buttons and signals from the tray icon end in the form's Minimize, Restore
 * and ShowWindowMenu or in the window's close(). The top frame margin doubles as the caption
 * height, so layout, painting and hit testing all read it from FrameMargins. SetClientSize gives
 * the strip its width and then places the buttons.
 */
#include "TVSkinFormUnit.h"

#include "TVSkinUnit.h"

#include <QAction>
#include <QApplication>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QKeySequence>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

#include <utility>

namespace {

const QString CaptionElement = QStringLiteral("caption");
const QString FrameElement = QStringLiteral("frame");

}  // namespace

// --- TspSkinCaptionButton --------------------------------------------------------------

TspSkinCaptionButton::TspSkinCaptionButton(QWidget* parent, TspSkinData* skin, QString kind)
    : QAbstractButton(parent), Kind(std::move(kind)), Skin(skin) {
    // Without focus, a click on the button leaves the keyboard focus in the control that had it.
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_Hover);
    // The size is taken once from the "normal" picture, so the skin has to be loaded before the
    // button is built. Hover and pressed pictures are drawn unscaled at 0,0 and are cut off where
    // they are larger.
    const QPixmap normal = Skin->Picture(CaptionElement, Kind, QStringLiteral("normal"));
    resize(normal.isNull() ? QSize(21, 19) : normal.size());
    setAccessibleName(Kind == QLatin1String("menu")       ? QStringLiteral("Window menu")
                      : Kind == QLatin1String("minimize") ? QStringLiteral("Minimize")
                                                          : QStringLiteral("Close"));
    setToolTip(accessibleName());
}

void TspSkinCaptionButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // Pressed wins over hover, since the pointer is normally over the button while it is held
    // down.
    const QString state = isDown() ? QStringLiteral("pressed") : Over ? QStringLiteral("hover") : QStringLiteral("normal");
    p.drawPixmap(0, 0, Skin->Picture(CaptionElement, Kind, state));
}

void TspSkinCaptionButton::enterEvent(QEnterEvent* event) {
    Over = true;
    update();
    QAbstractButton::enterEvent(event);
}

void TspSkinCaptionButton::leaveEvent(QEvent* event) {
    Over = false;
    update();
    QAbstractButton::leaveEvent(event);
}

// --- TspSkinCaption --------------------------------------------------------------------

TspSkinCaption::TspSkinCaption(QWidget* parent, TspDynamicSkinForm* form, TspSkinData* skin)
    : QWidget(parent), Form(form), Skin(skin) {
    setObjectName(QStringLiteral("Caption"));
    MenuButton = new TspSkinCaptionButton(this, skin, QStringLiteral("menu"));
    MinimizeButton = new TspSkinCaptionButton(this, skin, QStringLiteral("minimize"));
    CloseButton = new TspSkinCaptionButton(this, skin, QStringLiteral("close"));
    // The menu opens at the button's lower left corner, converted to the global coordinates that
    // popup() expects.
    connect(MenuButton, &QAbstractButton::clicked, this,
            [this] { Form->ShowWindowMenu(MenuButton->mapToGlobal(QPoint(0, MenuButton->height()))); });
    connect(MinimizeButton, &QAbstractButton::clicked, this, [this] { Form->Minimize(); });
    connect(CloseButton, &QAbstractButton::clicked, this, [this] { Form->Form()->close(); });
}

// Places the buttons from right to left, so it needs the strip's final width. With a width of 400,
// the default settings and buttons 21 wide, x starts at 394 and the buttons land at 373 (close),
// 350 (minimize) and 327 (menu).
void TspSkinCaption::LayoutButtons() {
    const TVSkinSection& s = Skin->Element(CaptionElement);
    const int top = s.Int(QStringLiteral("buttontop"), 6);
    const int spacing = s.Int(QStringLiteral("buttonspacing"), 2);
    int x = width() - s.Int(QStringLiteral("buttonright"), 6);
    for (QAbstractButton* b : {static_cast<QAbstractButton*>(CloseButton), static_cast<QAbstractButton*>(MinimizeButton),
                               static_cast<QAbstractButton*>(MenuButton)}) {
        x -= b->width();
        b->move(x, top);
        x -= spacing;
    }
}

// Used for drawing and for hit testing, so the clickable area matches the icon. The icon is
// centred in the top margin and lowered by one pixel: a margin of 30 gives (30 - 16) / 2 + 1 = 8.
QRect TspSkinCaption::IconRect() const {
    const int left = Skin->Element(CaptionElement).Int(QStringLiteral("iconleft"), 8);
    const int top = Form->FrameMargins().top();
    return QRect(left, (top - 16) / 2 + 1, 16, 16);
}

void TspSkinCaption::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const TVSkinSection& s = Skin->Element(CaptionElement);
    if (Form->ShowIcon) {
        const QIcon icon = window()->windowIcon();
        icon.paint(&p, IconRect());
    }
    QFont font(s.Text(QStringLiteral("font"), QStringLiteral("Arial")));
    font.setPixelSize(s.Int(QStringLiteral("fontpixels"), 14));
    font.setBold(s.Int(QStringLiteral("bold"), 1) != 0);
    p.setFont(font);
    // The colour follows the activation state; the form's event filter repaints the strip when
    // that changes.
    p.setPen(Form->Active() ? s.Color(QStringLiteral("active"), Qt::black) : s.Color(QStringLiteral("inactive"), Qt::gray));
    // Without an icon the title starts where the icon would have been.
    const int left = Form->ShowIcon ? s.Int(QStringLiteral("textleft"), 30) : IconRect().left();
    // The title ends 4 pixels before the menu button, the leftmost one after LayoutButtons. With
    // that button at 327 and the text at 30, 293 pixels remain, and a longer title is elided to
    // fit.
    const QRect textRect(left, 1, MenuButton->x() - left - 4, Form->FrameMargins().top() - 2);
    p.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               QFontMetrics(font).elidedText(window()->windowTitle(), Qt::ElideRight, textRect.width()));
}

void TspSkinCaption::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        Form->ShowWindowMenu(event->globalPosition().toPoint());
        return;
    }
    if (event->button() != Qt::LeftButton) return;
    if (Form->ShowIcon && IconRect().contains(event->position().toPoint())) {
        Form->ShowWindowMenu(mapToGlobal(QPoint(IconRect().left(), Form->FrameMargins().top())));
        return;
    }
    // The press only arms a drag. Both start points are global and stay fixed until the next
    // press, because mouseMoveEvent works from them.
    Pressed = true;
    MoveStart = event->globalPosition().toPoint();
    WindowStart = window()->pos();
}

void TspSkinCaption::mouseMoveEvent(QMouseEvent* event) {
    if (!Pressed || !(event->buttons() & Qt::LeftButton)) return;
    const QPoint now = event->globalPosition().toPoint();
    if (!Moving) {
        // The move starts with the drag, not with the press: a window system that is
        // asked to move on a plain click keeps moving after the button is up.
        if ((now - MoveStart).manhattanLength() < QApplication::startDragDistance()) return;
        QWindow* handle = window()->windowHandle();
        // Once the window system has taken over the move, the release may not reach this widget,
        // so the drag is disarmed here. A false result selects moving by hand.
        if (handle && handle->startSystemMove()) {
            Pressed = false;
            return;
        }
        Moving = true;
    }
    // The position is worked out from the start of the drag, so rounding or skipped events do not
    // add up. Pressed at (500,100) with the window at (300,90), a pointer at (520,115) puts the
    // window at (320,105).
    window()->move(WindowStart + now - MoveStart);
}

void TspSkinCaption::mouseReleaseEvent(QMouseEvent*) {
    Pressed = false;
    Moving = false;
}

// --- TspTrayIcon -----------------------------------------------------------------------

TspTrayIcon::TspTrayIcon(QObject* owner) : QSystemTrayIcon(owner), PopupMenu(std::make_unique<QMenu>()) {
    RestoreAction = PopupMenu->addAction(QStringLiteral("&Restore"));
    PopupMenu->addSeparator();
    CloseAction = PopupMenu->addAction(QStringLiteral("&Close"));
    CloseAction->setShortcut(QKeySequence(Qt::ALT | Qt::Key_F4));
    CloseAction->setShortcutContext(Qt::WidgetShortcut);  // the window has its own Alt+F4
    // The icon only emits requests; TspDynamicSkinForm::SetTrayIcon connects them to the window.
    connect(RestoreAction, &QAction::triggered, this, &TspTrayIcon::RestoreRequested);
    connect(CloseAction, &QAction::triggered, this, &TspTrayIcon::CloseRequested);
    connect(this, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick) emit RestoreRequested();
    });
    // setContextMenu does not take ownership; the menu stays with PopupMenu.
    setContextMenu(PopupMenu.get());
}

// Members are destroyed before the QSystemTrayIcon base, so the menu is detached while it still
// exists.
TspTrayIcon::~TspTrayIcon() { setContextMenu(nullptr); }

// --- TspDynamicSkinForm ----------------------------------------------------------------

TspDynamicSkinForm::TspDynamicSkinForm(QWidget* form, TspSkinData* skin) : QObject(form), Window(form), Skin(skin) {
    // Changing the flags hides a window that is already visible, so it has to be shown after this
    // constructor.
    Window->setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    // Qt no longer erases the background, which obliges PaintFrame to cover the whole window
    // rectangle.
    Window->setAttribute(Qt::WA_OpaquePaintEvent);
    Window->installEventFilter(this);

    Client = new QWidget(Window);
    Client->setObjectName(QStringLiteral("ClientArea"));
    CaptionBar = new TspSkinCaption(Window, this, Skin);

    // Parented to the window, so that the window system keeps the menu above it.
    SystemMenu = new QMenu(Window);
    // The style is a string built now from the loaded skin; later skin changes do not reach the
    // menu by themselves.
    SystemMenu->setStyleSheet(Skin->MenuStyle());
    MenuRestore = SystemMenu->addAction(QStringLiteral("&Restore"), this, [this] { Restore(); });
    SystemMenu->addAction(QStringLiteral("&Move"), this, [this] {
        if (QWindow* handle = Window->windowHandle()) handle->startSystemMove();
    });
    SystemMenu->addAction(QStringLiteral("&Size"))->setEnabled(false);
    SystemMenu->addAction(QStringLiteral("Mi&nimize"), this, [this] { Minimize(); });
    SystemMenu->addAction(QStringLiteral("Ma&ximize"))->setEnabled(false);
    SystemMenu->addSeparator();
    QAction* close = SystemMenu->addAction(QStringLiteral("&Close"), Window, [this] { Window->close(); });
    close->setShortcut(QKeySequence(Qt::ALT | Qt::Key_F4));
    // Keeps the key text visible in the menu while limiting the shortcut to the menu itself.
    close->setShortcutContext(Qt::WidgetShortcut);
}

// Margins that are all zero count as not set, so a skin asking for 0 on every side also gets 4,
// 30, 4, 4.
QMargins TspDynamicSkinForm::FrameMargins() const {
    const QMargins m = Skin->Element(FrameElement).Margins(QStringLiteral("margins"));
    return m.isNull() ? QMargins(4, 30, 4, 4) : m;
}

// With the default margins a client of 400 x 300 gives a window of 408 x 334, the client at (4,30)
// and a caption of 408 x 30. The order matters: the caption takes its width from the resized
// window, and LayoutButtons reads the caption's width.
void TspDynamicSkinForm::SetClientSize(const QSize& size) {
    const QMargins m = FrameMargins();
    Window->setFixedSize(size.width() + m.left() + m.right(), size.height() + m.top() + m.bottom());
    Client->setGeometry(m.left(), m.top(), size.width(), size.height());
    CaptionBar->setGeometry(0, 0, Window->width(), m.top());
    CaptionBar->LayoutButtons();
}

// The icon must not be null, as it is used at once. Tray is a QPointer and turns null when the
// icon is deleted, after which TrayUsable returns false.
void TspDynamicSkinForm::SetTrayIcon(TspTrayIcon* tray) {
    Tray = tray;
    connect(tray, &TspTrayIcon::RestoreRequested, this, [this] { Restore(); });
    connect(tray, &TspTrayIcon::CloseRequested, Window, [this] { Window->close(); });
    if (QMenu* menu = tray->Menu()) menu->setStyleSheet(Skin->MenuStyle());
}

// Hiding the window is acceptable only while an icon is really on show, since otherwise the user
// would have nothing to bring it back with.
bool TspDynamicSkinForm::TrayUsable() const {
    return MinimizeToTray && Tray && Tray->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

void TspDynamicSkinForm::Minimize() {
    if (TrayUsable())
        Window->hide();  // the window and its taskbar button go; the tray icon stays
    else
        Window->showMinimized();
}

// Serves both a hidden and a minimized window. Only the minimized bit is cleared, so a state such
// as maximized survives, and it is cleared before show() so that the window does not come back
// minimized.
void TspDynamicSkinForm::Restore() {
    Window->setWindowState(Window->windowState() & ~Qt::WindowMinimized);
    Window->show();
    Window->raise();
    Window->activateWindow();
}

void TspDynamicSkinForm::ShowWindowMenu(const QPoint& globalPos) {
    // Set on every opening, because the same menu object is reused and the window's state may have
    // changed since.
    MenuRestore->setEnabled(Window->isHidden() || Window->isMinimized());
    SystemMenu->popup(globalPos);
    // A window manager may restack the window it has just been clicked in over the
    // popup (openbox does); the menu goes back on top.
    SystemMenu->raise();
}

bool TspDynamicSkinForm::Active() const { return Window->isActiveWindow(); }

void TspDynamicSkinForm::PaintFrame() {
    QPainter p(Window);
    const QString key = Active() ? QStringLiteral("active") : QStringLiteral("inactive");
    const QPixmap frame = Skin->Picture(FrameElement, key);
    const QRect all = Window->rect();
    // Without a frame picture the rectangle is still filled completely, as the opaque paint
    // attribute requires.
    if (frame.isNull()) {
        p.fillRect(all, Skin->Color(QStringLiteral("window"), QStringLiteral("face"), QColor(0xe4e8ee)));
        return;
    }
    DrawSliced(p, all, frame, FrameMargins());
}

bool TspDynamicSkinForm::eventFilter(QObject* watched, QEvent* event) {
    if (watched != Window) return false;
    switch (event->type()) {
    case QEvent::Paint:
        PaintFrame();
        // Stops the event here, so the window's own paintEvent does not run and cannot draw over
        // the frame. Child widgets get their own paint events.
        return true;
    case QEvent::ActivationChange:
    case QEvent::WindowTitleChange:
    case QEvent::WindowIconChange:
        // The frame picture and the title colour depend on activation, and the strip shows the
        // title and icon, so both widgets are repainted. The event then goes on to the window as
        // usual.
        Window->update();
        CaptionBar->update();
        break;
    case QEvent::WindowStateChange:
        // Minimized by the window system (a keyboard shortcut, the taskbar): into the tray as well.
        if (Window->isMinimized() && TrayUsable()) {
            // Queued so that the window is hidden after the current state change has been handled.
            // Clearing the minimized bit first lets a later show() bring the window back normally;
            // the state change this causes is no longer a minimized one and does not queue another
            // hide.
            QMetaObject::invokeMethod(
                Window,
                [this] {
                    Window->setWindowState(Window->windowState() & ~Qt::WindowMinimized);
                    Window->hide();
                },
                Qt::QueuedConnection);
        }
        break;
    default:
        break;
    }
    return false;
}
