// Titles that are not ASCII, through the whole player: a real Icecast sends them as
// the bytes given (Windows-1252 as many old stations send, or UTF-8), the real
// library and engine pass them on, and the window's song line and the media-keys
// bus (MPRIS, on a private session bus) show them as the text they are.
#include "WindowSupport.h"

#include <TVMprisUnit.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>

#include <sys/prctl.h>

namespace reliability {
namespace {

const QString Service = QStringLiteral("org.mpris.MediaPlayer2.kestrune");
const QString Path = QStringLiteral("/org/mpris/MediaPlayer2");
const QString PlayerInterface = QStringLiteral("org.mpris.MediaPlayer2.Player");

// A property of the player interface read through the bus, the window's event loop
// running meanwhile (the bus object lives on this thread).
QVariant GetProperty(QDBusConnection& client, const QString& name) {
    QDBusMessage message = QDBusMessage::createMethodCall(Service, Path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
    message.setArguments({PlayerInterface, name});
    QDBusPendingCall pending = client.asyncCall(message, 30000);
    EXPECT_TRUE(WaitUntil([&] { return pending.isFinished(); }, 40s, 10ms))
        << "no reply to Get " << name.toStdString() << " within 40 s";
    const QDBusMessage reply = pending.reply();
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    return reply.arguments().first().value<QDBusVariant>().variant();
}

QString BusTitle(QDBusConnection& client) {
    return qdbus_cast<QVariantMap>(GetProperty(client, QStringLiteral("Metadata"))).value(QStringLiteral("xesam:title")).toString();
}

TEST(RealTitles, NonAsciiTitlesReachTheSongLineAndTheBus) {
    App();
    PrivateBus bus("titles");
    ASSERT_FALSE(bus.Address().isEmpty()) << "no private session bus: dbus-daemon is missing or did not start "
                                             "(tools/install-deps.sh installs it)";

    testsupport::IcecastServer ice;
    testsupport::IcecastOptions options;
    options.mounts = {"mp3"};
    options.stationName = "Titles Radio";
    options.burstSize = 0;  // a new title is heard a moment after it is set
    options.title = "First Title";
    ASSERT_TRUE(ice.Start(options)) << ice.Error();

    TempFolder catalog("titles-catalog");
    WriteCatalog(catalog.Path(), {{"Titles", {"Titles One"}}}, {{"1", "Titles Station", ice.Url("mp3"), "[Titles]"}},
                 {{"Titles", {"1"}}});
    PlayerWindow& window = PlayerWindow::Open(catalog.Path());
    auto* mpris = new TVMpris(&window.Form());  // a child of the window
    QDBusConnection service = QDBusConnection::connectToBus(bus.Address(), QStringLiteral("titles-service"));
    QDBusConnection client = QDBusConnection::connectToBus(bus.Address(), QStringLiteral("titles-client"));
    ASSERT_TRUE(service.isConnected() && client.isConnected());
    ASSERT_TRUE(mpris->Start(service));

    ASSERT_TRUE(window.SelectGenre("Titles"));
    ASSERT_TRUE(window.SelectRow(0));
    window.ClickPlay();
    ASSERT_TRUE(WaitUntil([&] { return window.Station() == options.stationName && window.Song() == "First Title"; }, 60s))
        << window.Station() << "|" << window.Song();
    EXPECT_EQ(BusTitle(client).toStdString(), "First Title");

    struct Case {
        const char* what;
        std::string sent;  // the bytes in StreamTitle
        const char* shown;  // the text shown, as UTF-8
    };
    const Case cases[] = {
        {"Windows-1252", "Caf\xe9 Noir \x96 \x80 5 \x93Live\x94", "Caf\xc3\xa9 Noir \xe2\x80\x93 \xe2\x82\xac 5 \xe2\x80\x9cLive\xe2\x80\x9d"},
        {"Latin-1 letters", "Jos\xe9 Gonz\xe1lez \xfc\xdf", "Jos\xc3\xa9 Gonz\xc3\xa1lez \xc3\xbc\xc3\x9f"},
        {"UTF-8", "\xd0\x9c\xd0\xb8\xd1\x80 \xe2\x80\x93 Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "\xd0\x9c\xd0\xb8\xd1\x80 \xe2\x80\x93 Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(ice.SetTitle("mp3", c.sent)) << ice.Error();
        EXPECT_TRUE(WaitUntil([&] { return window.Song() == c.shown; }, 60s)) << "song line: " << window.Song();
        EXPECT_EQ(BusTitle(client).toStdString(), c.shown);
    }

    window.Quiet();
    delete mpris;
    QDBusConnection::disconnectFromBus(QStringLiteral("titles-service"));
    QDBusConnection::disconnectFromBus(QStringLiteral("titles-client"));
}

}  // namespace
}  // namespace reliability
