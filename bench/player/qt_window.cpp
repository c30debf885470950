// The floor under any Qt Widgets player: an application object and one plain window
// of the player's size, shown, with nothing in it. The benchmark reads its peak
// memory and start-up beside the player's.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Qt window"));
    window.setFixedSize(837, 374);
    window.show();
    return app.exec();
}
