// Program entry: configuration, the application object, the main window, the loop.
#include "QtSystem.h"
#include "Unit1.h"

#include <initUnit.h>

#include <QApplication>

int main(int argc, char** argv) {
    InitConfig();
    // The player takes no arguments: Qt sees only the program's name.
    int qtArgc = argc > 0 ? 1 : 0;
    QApplication app(qtArgc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrune"));
    QApplication::setApplicationDisplayName(QStringLiteral("Kestrune"));
    QApplication::setWindowIcon(ApplicationIcon());
    // Hiding into the tray is not closing; closing the window ends the process itself.
    QApplication::setQuitOnLastWindowClosed(false);
    InstallQtSystem();

    TForm1 form;
    EndProcessWhenClosed(form);
    form.show();
    app.exec();
    sys::ExitProcess(0);
}
