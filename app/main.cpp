// Program entry: configuration, the application object, the main window, the loop.
#include "QtSystem.h"
#include "TVMprisUnit.h"
#include "Unit1.h"

#include <initUnit.h>

#include <QApplication>

#include <cstdlib>
#include <string>

namespace {

// How the sound server lists the player's stream: named "Kestrune", with the menu
// entry's icon. The audio library takes these from the environment when it opens the
// output device (in FormCreate), so they are set first, while this is the only thread.
void NameTheSoundStream() {
    const std::string icon = AppId;
    setenv("SDL_AUDIO_DEVICE_APP_NAME", "Kestrune", 1);
    setenv("SDL_APP_NAME", "Kestrune", 1);
    setenv("PULSE_PROP_application.name", "Kestrune", 1);
    setenv("PULSE_PROP_application.icon_name", icon.c_str(), 1);
    setenv("PULSE_PROP_application.id", icon.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
    NameTheSoundStream();
    InitConfig();
    // The player takes no arguments: Qt sees only the program's name.
    int qtArgc = argc > 0 ? 1 : 0;
    QApplication app(qtArgc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrune"));
    QApplication::setApplicationDisplayName(QStringLiteral("Kestrune"));
    QGuiApplication::setDesktopFileName(QLatin1String(AppId));
    QApplication::setWindowIcon(ApplicationIcon());
    // Hiding into the tray is not closing; closing the window ends the process itself.
    QApplication::setQuitOnLastWindowClosed(false);
    InstallQtSystem();

    TForm1 form;
    EndProcessWhenClosed(form);
    // After start-up: media keys reach a player whose list and engine exist.
    StartMpris(form);
    form.show();
    app.exec();
    sys::ExitProcess(0);
}
