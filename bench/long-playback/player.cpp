// The player's window, offscreen, with the real audio library, playing one station
// for as long as run.py wants: it builds the real Form1 over a one-station catalog,
// selects the station and presses Play, then reports on stdout what a user would
// see change, one line each:
//
//   station <text>      the station line (Label4) now reads <text>
//   title <text>        a new song title reached the song line (Label3)
//   heap <bytes>        bytes the program holds from malloc (every 10 s)
//
// A line "stop" (or the end) on stdin stops the sound, so that the audio library
// prints its figures for the stream (KESTRUNE_BASS_STATS=1), and ends the process.
//
//   long_playback_player URL CATALOG_DIR
#include <QtSystem.h>
#include <Unit1.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QTreeWidgetItemIterator>

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

void Write(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string Token(char kind, const std::string& text) {
    return std::string(1, kind) + ":" + std::to_string(text.size()) + ";" + text + ";";
}

// One genre, "Long", with one sub-genre, listing the one station.
void WriteCatalog(const std::string& dir, const std::string& url) {
    Write(dir + "/GETGENRES", "a:1;" + Token('k', "Long") + "a:1;" + Token('k', "0") + Token('s', "Playback"));
    Write(dir + "/GETALLSTATIONS", "<?xml version=\"1.0\"?>\r\n<root>\r\n\t<id_1>\r\n\t\t<station>Long Playback</station>\r\n"
                                   "\t\t<bitrate>128</bitrate>\r\n\t\t<stationid>1</stationid>\r\n"
                                   "\t\t<genres>[Long]</genres>\r\n\t\t<url>" + url + "</url>\r\n\t</id_1>\r\n</root>");
    Write(dir + "/GETALLSTATIONSIDS", "a:1;" + Token('k', "Long") + "a:1;" + Token('k', "0") + Token('s', "1"));
}

void Say(const std::string& what, const QString& text) {
    std::printf("%s %s\n", what.c_str(), text.toStdString().c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s URL CATALOG_DIR\n", argv[0]);
        return 2;
    }
    const std::string url = argv[1], catalog = argv[2];
    WriteCatalog(catalog, url);

    QApplication app(argc, argv);
    sys::Handlers h = QtHandlers();
    h.messageBox = [](const sys::MessageBoxRequest& r) { std::fprintf(stderr, "box: %s\n", r.text.c_str()); };
    sys::SetHandlers(h);
    SetResourceRoot(QString::fromStdString(catalog));
    StartupCheckIn = [](const std::function<void()>&) {};

    TForm1 form;
    form.show();
    QString station, song;
    QTimer watch;
    // The labels, as often as a user could notice a change.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (form.Label4->text() != station) Say("station", station = form.Label4->text());
        if (form.Label3->text() != song) Say("title", song = form.Label3->text());
    });
    watch.start(20);
    // What the heap holds, as against what the kernel counts resident (which also
    // moves with fragmentation and with pages touched once).
    QTimer heap;
    QObject::connect(&heap, &QTimer::timeout, [] {
        const struct mallinfo2 m = mallinfo2();
        std::printf("heap %zu\n", m.uordblks + m.hblkhd);
        std::fflush(stdout);
    });
    heap.start(10000);

    for (QTreeWidgetItemIterator it(form.TreeView1); *it; ++it)
        if ((*it)->text(0) == QLatin1String("Long")) form.TreeView1->setCurrentItem(*it);
    form.ListView1->selectRow(0);
    form.PlayButton->click();

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n > 0 && std::string(buffer, static_cast<std::size_t>(n)).find("stop") == std::string::npos) return;
        input.setEnabled(false);
        form.Audio->Stop();  // the library reports on the stream it frees
        QTimer::singleShot(200, &app, [] { QApplication::exit(0); });
    });
    const int code = app.exec();
    std::fflush(stderr);
    // The engine and the library live until the process ends, as in the program.
    std::_Exit(code);
}
