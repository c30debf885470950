// The media-player bus interface of the real window (offscreen, scripted audio
// library) on a private session bus of the test's own: what the properties read, what
// the calls do to the window and the engine, and the change signals a sound menu
// follows.
#include "AppTestSupport.h"
#include "FakeBass.h"

#include <TVMprisUnit.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDateTime>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QStandardPaths>

#include <csignal>
#include <thread>

#include <sys/prctl.h>

namespace {

const QString Service = QStringLiteral("org.mpris.MediaPlayer2.kestrune");
const QString Path = QStringLiteral("/org/mpris/MediaPlayer2");
const QString Root = QStringLiteral("org.mpris.MediaPlayer2");
const QString Player = QStringLiteral("org.mpris.MediaPlayer2.Player");

// Records the PropertiesChanged signals of the player interface.
class ChangeRecorder : public QObject {
    Q_OBJECT
public:
    // In order of arrival. Tests clear it when signals from an earlier step must not count.
    std::vector<QVariantMap> Changes;
    // The latest value of `name` among the recorded changes.
    QVariant Latest(const QString& name) const {
        // Searches from the newest change back; a name that was never signalled gives an invalid
        // QVariant.
        for (auto it = Changes.rbegin(); it != Changes.rend(); ++it)
            if (it->contains(name)) return it->value(name);
        return {};
    }
public slots:
    // The signal names the interface it is about, so changes of the root interface are dropped
    // here. The parameter types must match the SLOT string in SetUp, which Qt resolves at run
    // time.
    void Changed(const QString& interface, const QVariantMap& changed, const QStringList&) {
        if (interface == Player) Changes.push_back(changed);
    }
};

// Scripts a stream that reports a station name, a bit rate and a first song, so that the song line
// and the bus metadata have a known title to show.
fake::StreamScript TitledStream(const std::string& title) {
    fake::StreamScript s;
    s.passes = {{1000, 800, 0}};  // 80 %
    s.icy = std::vector<std::string>{"icy-name:Jazz Radio", "icy-br:128"};
    s.meta = "StreamTitle='" + title + "';";
    return s;
}

}  // namespace

class MprisTest : public FormTest {
protected:
    static void SetUpTestSuite() {
        App();
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty()) return;
        Daemon = new QProcess;
        // Gone with the test process, however it ends; its socket is an abstract one,
        // so nothing stays behind in the file system either.
        Daemon->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        // On an abstract socket: nothing is left in the temporary folder, however the
        // daemon ends.
        const QString address = QStringLiteral("unix:abstract=kestrune-mpris-test-%1-%2")
                                    .arg(QCoreApplication::applicationPid())
                                    .arg(QDateTime::currentMSecsSinceEpoch());
        Daemon->start(QStringLiteral("dbus-daemon"),
                      {"--session", "--nofork", "--print-address=1", "--address=" + address});
        if (!Daemon->waitForStarted(30000)) return;
        EXPECT_TRUE(WaitFor([] {
            Daemon->waitForReadyRead(100);
            Address += QString::fromLatin1(Daemon->readAllStandardOutput());
            return Address.contains('\n') || Daemon->state() == QProcess::NotRunning;
        })) << "the private bus printed no address within 30 s";
        Address = Address.trimmed();
    }
    static void TearDownTestSuite() {
        if (Daemon) {
            Daemon->kill();
            Daemon->waitForFinished(10000);
        }
        delete Daemon;
        Daemon = nullptr;
    }

    void SetUp() override {
        FormTest::SetUp();
        ASSERT_FALSE(Address.isEmpty()) << "no private session bus: dbus-daemon is missing or did not start "
                                           "(tools/install-deps.sh installs it)";
        static int serial = 0;
        // Qt keeps connections by name, and connecting again under a known name returns the
        // existing one. A new number for each test therefore gives new connections: the first test
        // uses service-1 and client-1, the second service-2 and client-2.
        ++serial;
        ServiceName = QStringLiteral("service-%1").arg(serial);
        ClientName = QStringLiteral("client-%1").arg(serial);
        // Two connections make calls and signals travel through the daemon, as they would between
        // two processes.
        Bus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(Address, ServiceName));
        Client = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(Address, ClientName));
        ASSERT_TRUE(Bus->isConnected() && Client->isConnected());
        ASSERT_TRUE(Client->connect(Service, Path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                    QStringLiteral("PropertiesChanged"), &Recorder,
                                    SLOT(Changed(QString, QVariantMap, QStringList))));
    }
    void TearDown() override {
        // The window goes first, while the connection its bus object uses is still open. The
        // handles are dropped before the names are disconnected, because a QDBusConnection that is
        // still held keeps the connection alive.
        Form.reset();
        Bus.reset();
        Client.reset();
        QDBusConnection::disconnectFromBus(ServiceName);
        QDBusConnection::disconnectFromBus(ClientName);
        FormTest::TearDown();
    }

    // The window with its bus object on the private bus.
    TForm1& Start() {
        Form = MakeForm();
        // The window is the parent and owns the bus object, so Form.reset() deletes it as well.
        auto* mpris = new TVMpris(Form.get());
        EXPECT_TRUE(mpris->Start(*Bus));
        EXPECT_EQ(mpris->ServiceName(), Service);
        return *Form;
    }

    // A call through the bus, with the window's event loop running meanwhile.
    QDBusMessage Call(const QString& interface, const QString& method, const QVariantList& args = {}) {
        QDBusMessage message = QDBusMessage::createMethodCall(Service, Path, interface, method);
        message.setArguments(args);
        QDBusPendingCall pending = Client->asyncCall(message, 30000);
        EXPECT_TRUE(WaitFor([&] { return pending.isFinished(); })) << "no reply to " << method.toStdString() << " within 30 s";
        return pending.reply();
    }
    QVariant Get(const QString& interface, const QString& name) {
        const QDBusMessage reply = Call(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"), {interface, name});
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
        return reply.arguments().first().value<QDBusVariant>().variant();
    }
    QDBusMessage Set(const QString& interface, const QString& name, const QVariant& value) {
        return Call(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"),
                    {interface, name, QVariant::fromValue(QDBusVariant(value))});
    }
    QVariantMap Metadata() { return qdbus_cast<QVariantMap>(Get(Player, QStringLiteral("Metadata"))); }
    // Waits until a change of `name` to `value` has been signalled.
    bool Signalled(const QString& name, const QVariant& value) {
        return WaitFor([&] {
            for (const QVariantMap& change : Recorder.Changes)
                if (change.contains(name) && change.value(name) == value) return true;
            return false;
        });
    }

    // Shared by the tests of the suite; null when no daemon program was found.
    static QProcess* Daemon;
    static QString Address;
    QString ServiceName, ClientName;
    std::unique_ptr<QDBusConnection> Bus, Client;
    // Declared here rather than in each test so that TearDown can destroy the window before the
    // connections, also when an assertion ends the test early.
    std::unique_ptr<TForm1> Form;
    ChangeRecorder Recorder;
};

QProcess* MprisTest::Daemon = nullptr;
QString MprisTest::Address;

// Reads the properties of a freshly started player, then selects a station and checks that this
// alone makes it playable.
TEST_F(MprisTest, DescribesThePlayer) {
    TForm1& form = Start();
    struct Case {
        // A reference to one of the constants at the top of the file, which outlive the table.
        const QString& interface;
        const char* name;
        QVariant want;
    };
    const Case cases[] = {
        {Root, "Identity", QStringLiteral("Kestrune")},
        {Root, "DesktopEntry", QLatin1String(AppId)},
        {Root, "CanQuit", true},
        {Root, "CanRaise", true},
        {Root, "HasTrackList", false},
        {Player, "PlaybackStatus", QStringLiteral("Stopped")},
        {Player, "Volume", 0.5},
        {Player, "CanGoNext", false},
        {Player, "CanGoPrevious", false},
        {Player, "CanSeek", false},
        {Player, "CanControl", true},
        {Player, "CanPause", false},
        {Player, "CanPlay", false},  // nothing is selected
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Get(c.interface, QLatin1String(c.name)), c.want);
    }
    const QVariantMap nothing = Metadata();
    // Compares the whole key list, so a title or station entry that appeared without a selection
    // would fail here too.
    EXPECT_EQ(nothing.keys(), QStringList{QStringLiteral("mpris:trackid")});
    EXPECT_EQ(nothing.value(QStringLiteral("mpris:trackid")).value<QDBusObjectPath>().path(),
              QStringLiteral("/org/mpris/MediaPlayer2/TrackList/NoTrack"));

    // Play with nothing selected does nothing, as the button does.
    EXPECT_EQ(Call(Player, QStringLiteral("Play")).type(), QDBusMessage::ReplyMessage);
    // Playing a station writes its name and address into the memo, so the unchanged start text
    // shows that no station was taken up.
    EXPECT_EQ(form.Memo1->Text(), QStringLiteral("Memo1"));
    EXPECT_TRUE(fake::Played().empty());

    // A station selected can be played; the sound menu hears of it.
    ASSERT_TRUE(HaveCatalog());
    // The genre selection fills the station list; without it there would be no row 0 to select.
    SelectLabel(form, "Jazz");
    form.ListView1->selectRow(0);
    EXPECT_TRUE(Signalled(QStringLiteral("CanPlay"), true));
    EXPECT_EQ(Get(Player, QStringLiteral("CanPlay")), true);
}

TEST_F(MprisTest, PlayPauseAndStopDriveTheEngine) {
    REQUIRE_CATALOG();
    TForm1& form = Start();
    Show(form);
    SelectLabel(form, "Jazz");
    form.ListView1->selectRow(0);
    const TVArrPtr station = form.RowData(0);
    ASSERT_NE(station, nullptr);
    const std::string url = station->Get("url");
    const QString name = QString::fromStdString(station->Get("station"));
    fake::Script(url, TitledStream("Artist - Song"));

    // Play plays the selected station as the Play button does.
    EXPECT_EQ(Call(Player, QStringLiteral("Play")).type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(form.Memo1->Text().toStdString(), station->Get("station") + "\r" + url);
    ASSERT_TRUE(WaitFor([&] { return fake::Playing(url) && form.Label3->text() == "Artist - Song"; }));
    EXPECT_EQ(Get(Player, QStringLiteral("PlaybackStatus")), QStringLiteral("Playing"));
    EXPECT_TRUE(Signalled(QStringLiteral("PlaybackStatus"), QStringLiteral("Playing")));
    EXPECT_EQ(Get(Player, QStringLiteral("CanPause")), true);

    QVariantMap metadata = Metadata();
    EXPECT_EQ(metadata.value(QStringLiteral("xesam:title")).toString(), QStringLiteral("Artist - Song"));
    EXPECT_EQ(metadata.value(QStringLiteral("xesam:album")).toString(), name);
    EXPECT_EQ(metadata.value(QStringLiteral("xesam:artist")).toStringList(), QStringList{name});
    const QString firstTrack = metadata.value(QStringLiteral("mpris:trackid")).value<QDBusObjectPath>().path();
    EXPECT_TRUE(firstTrack.startsWith(QStringLiteral("/net/example/Kestrune/Track/"))) << firstTrack.toStdString();
    EXPECT_TRUE(WaitFor([&] {
        return qdbus_cast<QVariantMap>(Recorder.Latest(QStringLiteral("Metadata"))).value(QStringLiteral("xesam:title")) ==
               QStringLiteral("Artist - Song");
    })) << "the song reaches the sound menu by a change signal";

    // A new song, reported on a library thread: a new title and a new track.
    std::uint32_t handle = 0, user = 0;
    KSBASS_SYNCPROC* sync = nullptr;  // set by the worker's last step, after the first title
    ASSERT_TRUE(WaitFor([&] { return (sync = fake::Sync(url, &handle, &user)) != nullptr; }))
        << "the metadata sync was never set";
    const char* next = "StreamTitle='Other - Tune';";
    std::thread library([&] { sync(KSBASS_SYNC_META, handle, reinterpret_cast<std::uintptr_t>(next), user); });
    EXPECT_TRUE(WaitFor([&] { return form.Label3->text() == "Other - Tune"; }))
        << "the song line never showed the new title (" << form.Label3->text().toStdString() << ")";
    library.join();
    metadata = Metadata();
    EXPECT_EQ(metadata.value(QStringLiteral("xesam:title")).toString(), QStringLiteral("Other - Tune"));
    EXPECT_NE(metadata.value(QStringLiteral("mpris:trackid")).value<QDBusObjectPath>().path(), firstTrack);

    // A live stream cannot pause: Pause stops it, as Stop does; PlayPause toggles.
    struct Case {
        const char* method;
        bool playing;
    };
    const Case cases[] = {{"Pause", false}, {"PlayPause", true}, {"PlayPause", false}, {"Play", true}, {"Stop", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        EXPECT_EQ(Call(Player, QLatin1String(c.method)).type(), QDBusMessage::ReplyMessage);
        EXPECT_TRUE(WaitFor([&] { return fake::Playing(url) == c.playing && form.Audio->PendingWorker() == nullptr; }));
        EXPECT_EQ(Get(Player, QStringLiteral("PlaybackStatus")), c.playing ? QStringLiteral("Playing") : QStringLiteral("Stopped"));
        EXPECT_EQ(Get(Player, QStringLiteral("CanPause")), c.playing);
    }
    EXPECT_TRUE(Signalled(QStringLiteral("PlaybackStatus"), QStringLiteral("Stopped")));
    EXPECT_FALSE(Metadata().contains(QStringLiteral("xesam:title"))) << "no song while stopped";
    EXPECT_EQ(Metadata().value(QStringLiteral("xesam:album")).toString(), name) << "the station stays";
    EXPECT_TRUE(Boxes.empty());
}

// After Stop and a new Play the song line still shows the previous connection's song
// until "connecting..." clears it: the bus never names that song again.
TEST_F(MprisTest, ANewPlayNeverReportsThePreviousSong) {
    REQUIRE_CATALOG();
    TForm1& form = Start();
    Show(form);
    SelectLabel(form, "Jazz");
    form.ListView1->selectRow(0);
    const std::string url = form.RowData(0)->Get("url");
    fake::Script(url, TitledStream("Artist - Song"));
    form.PlayButton->click();
    ASSERT_TRUE(WaitFor([&] { return form.Label3->text() == "Artist - Song"; }));
    // The condition makes a bus call that runs the event loop itself, so this wait is nested; that
    // works because both loops return as soon as their own condition holds.
    ASSERT_TRUE(WaitFor([&] { return Metadata().value(QStringLiteral("xesam:title")) == QStringLiteral("Artist - Song"); }));
    form.StopButton->click();
    EXPECT_TRUE(Signalled(QStringLiteral("PlaybackStatus"), QStringLiteral("Stopped")));

    // A different title for the same address, so that a song left over from the first connection
    // can be told from the new one.
    fake::Script(url, TitledStream("Second - Song"));
    // Cleared once the stop has been signalled, so that the loop at the end judges the signals of
    // the second connection and not the first one's rightful title.
    Recorder.Changes.clear();
    auto* mpris = form.findChild<TVMpris*>();
    ASSERT_NE(mpris, nullptr);
    form.PlayButton->click();
    // Right after the click, before the connection's first status reached the window.
    const QVariantMap now = mpris->PlayerProperties();
    // The properties were read by a direct call. A bus call would run the event loop and could let
    // the first status message clear the song line, which is the very moment to be checked.
    EXPECT_EQ(now.value(QStringLiteral("PlaybackStatus")), QStringLiteral("Playing"));
    EXPECT_FALSE(qdbus_cast<QVariantMap>(now.value(QStringLiteral("Metadata"))).contains(QStringLiteral("xesam:title")));
    // The new title marks the end of the stretch to be checked; the signals sent up to then are
    // examined below.
    ASSERT_TRUE(WaitFor([&] {
        return qdbus_cast<QVariantMap>(Recorder.Latest(QStringLiteral("Metadata"))).value(QStringLiteral("xesam:title")) ==
               QStringLiteral("Second - Song");
    }));
    for (const QVariantMap& change : Recorder.Changes) {
        // A change without metadata gives an empty map and an empty title, and so passes.
        const QVariantMap metadata = qdbus_cast<QVariantMap>(change.value(QStringLiteral("Metadata")));
        EXPECT_NE(metadata.value(QStringLiteral("xesam:title")).toString(), QStringLiteral("Artist - Song"))
            << "a change signal named the previous connection's song";
    }
    EXPECT_EQ(Metadata().value(QStringLiteral("xesam:title")).toString(), QStringLiteral("Second - Song"));
}

// Next and Previous step through the list on screen and play, from the selected row,
// else from the row of the station played last, and never past either end.
TEST_F(MprisTest, NextAndPreviousStepThroughTheListOnScreen) {
    REQUIRE_CATALOG();
    TForm1& form = Start();
    Show(form);
    SelectLabel(form, "Jazz");
    const int rows = form.ListView1->rowCount();
    ASSERT_GE(rows, 6);
    for (int row = 0; row < rows; ++row) fake::Script(form.RowData(row)->Get("url"), TitledStream("Song " + std::to_string(row)));
    const auto rowOf = [&](const std::string& url) {
        for (int row = 0; row < rows; ++row)
            if (form.RowData(row)->Get("url") == url) return row;
        return -1;
    };
    // Nothing selected and nothing played: Next starts at the first station.
    EXPECT_TRUE(Signalled(QStringLiteral("CanGoNext"), true));
    EXPECT_EQ(Get(Player, QStringLiteral("CanGoPrevious")), false);

    struct Case {
        const char* what;  // a bus call, "stop", or "select last"
        int playing;       // the row that plays afterwards, -1: none
        bool plays;        // a station is played anew
    };
    const int last = rows - 1;
    const Case cases[] = {
        {"Next", 0, true}, {"Next", 1, true}, {"Next", 2, true}, {"Previous", 1, true}, {"Previous", 0, true},
        {"Previous", 0, false},  // the first station has none before it: nothing happens
        {"stop", -1, false}, {"Next", 1, true},  // also while stopped
        {"select last", 1, false}, {"Next", 1, false},  // the last has none after it
        {"Previous", last - 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string what = c.what;
        const std::size_t played = fake::Played().size();
        if (what == "stop") {
            form.StopButton->click();
        } else if (what == "select last") {
            form.ListView1->selectRow(last);
        } else {
            EXPECT_EQ(Call(Player, QLatin1String(c.what)).type(), QDBusMessage::ReplyMessage);
        }
        if (c.playing < 0) {
            EXPECT_TRUE(WaitFor([&] { return fake::Playing().empty(); }));
        } else {
            const std::string url = form.RowData(c.playing)->Get("url");
            ASSERT_TRUE(WaitFor([&] { return fake::Playing(url) && form.Audio->PendingWorker() == nullptr; }));
            EXPECT_EQ(fake::Played().size(), played + (c.plays ? 1 : 0));
            EXPECT_EQ(Get(Player, QStringLiteral("PlaybackStatus")), QStringLiteral("Playing"));
            if (c.plays) {
                EXPECT_EQ(form.ListView1->SelectedRow(), c.playing) << "the selection follows";
                EXPECT_EQ(form.Memo1->Text().toStdString(), form.RowData(c.playing)->Get("station") + "\r" + url);
            }
        }
        const int from = form.ListView1->SelectedRow();
        EXPECT_EQ(Get(Player, QStringLiteral("CanGoNext")), from < last);
        EXPECT_EQ(Get(Player, QStringLiteral("CanGoPrevious")), from > 0);
    }
    EXPECT_TRUE(Signalled(QStringLiteral("CanGoNext"), false));
    EXPECT_TRUE(Signalled(QStringLiteral("CanGoPrevious"), true));

    // Another genre, then back: the selection is gone, and the steps go from the row of
    // the station that plays. "Swing" lists one station, which is in "Jazz" too.
    SelectLabel(form, "Swing");
    ASSERT_EQ(form.ListView1->rowCount(), 1);
    EXPECT_TRUE(Signalled(QStringLiteral("CanGoNext"), true));  // from no row of this list: its first
    form.ListView1->selectRow(0);
    const std::string swing = form.RowData(0)->Get("url");
    fake::Script(swing, TitledStream("Swing song"));
    form.PlayButton->click();
    ASSERT_TRUE(WaitFor([&] { return fake::Playing(swing); }));
    EXPECT_EQ(Get(Player, QStringLiteral("CanGoNext")), false);
    EXPECT_EQ(Get(Player, QStringLiteral("CanGoPrevious")), false);
    Recorder.Changes.clear();
    SelectLabel(form, "Jazz");
    ASSERT_EQ(form.ListView1->SelectedRow(), -1);
    const int swingRow = rowOf(swing);
    ASSERT_GT(swingRow, 0);
    ASSERT_LT(swingRow, last);
    EXPECT_TRUE(Signalled(QStringLiteral("CanGoPrevious"), true)) << "the sound menu hears of the new list";
    EXPECT_EQ(Get(Player, QStringLiteral("CanGoPrevious")), true);
    EXPECT_EQ(Call(Player, QStringLiteral("Next")).type(), QDBusMessage::ReplyMessage);
    const std::string after = form.RowData(swingRow + 1)->Get("url");
    EXPECT_TRUE(WaitFor([&] { return fake::Playing(after); }));
    EXPECT_EQ(form.ListView1->SelectedRow(), swingRow + 1);

    // A genre with no list: nothing to step to.
    SelectLabel(form, "Film");
    EXPECT_TRUE(Signalled(QStringLiteral("CanGoNext"), false));
    EXPECT_EQ(Get(Player, QStringLiteral("CanGoPrevious")), false);
    const std::size_t played = fake::Played().size();
    Call(Player, QStringLiteral("Next"));
    Call(Player, QStringLiteral("Previous"));
    EXPECT_EQ(fake::Played().size(), played);
    EXPECT_TRUE(Boxes.empty());
}

// A desktop's own media-control client (playerctl) on the same bus: its volume steps of
// 5 % move the volume both ways, it reads what plays and steps to the next station and back.
TEST_F(MprisTest, ADesktopMediaClientStepsTheVolumeBothWays) {
    TForm1& form = Start();
    const QString playerctl = QStandardPaths::findExecutable(QStringLiteral("playerctl"));
    ASSERT_FALSE(playerctl.isEmpty()) << "playerctl is missing (tools/install-deps.sh installs it)";
    const auto client = [&](const QStringList& args) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), Address);
        p.setProcessEnvironment(env);
        p.start(playerctl, QStringList{QStringLiteral("--player=kestrune")} + args);
        // The window answers the client's calls meanwhile.
        EXPECT_TRUE(WaitFor([&] { return p.waitForFinished(10) || p.state() == QProcess::NotRunning; }));
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    };
    ASSERT_EQ(form.spSkinSlider1->value(), 50);
    EXPECT_EQ(client({QStringLiteral("volume")}), QStringLiteral("0.500000"));
    struct Case {
        const char* step;
        int slider;
    };
    const Case cases[] = {{"0.05-", 40}, {"0.05-", 30}, {"0.05+", 40}, {"0.05+", 50}, {"0.05+", 60}, {"1+", 100}, {"0.05+", 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        client({QStringLiteral("volume"), QLatin1String(c.step)});
        EXPECT_EQ(form.spSkinSlider1->value(), c.slider);
        EXPECT_EQ(client({QStringLiteral("volume")}).toDouble(), c.slider / 100.0);
    }
    EXPECT_EQ(client({QStringLiteral("status")}), QStringLiteral("Stopped"));

    REQUIRE_CATALOG();
    SelectLabel(form, "Jazz");
    form.ListView1->selectRow(0);
    const std::string url = form.RowData(0)->Get("url");
    fake::Script(url, TitledStream("Artist - Song"));
    client({QStringLiteral("play")});
    ASSERT_TRUE(WaitFor([&] { return form.Label3->text() == "Artist - Song"; }));
    EXPECT_EQ(client({QStringLiteral("status")}), QStringLiteral("Playing"));
    EXPECT_EQ(client({QStringLiteral("metadata"), QStringLiteral("title")}), QStringLiteral("Artist - Song"));
    // Its next and previous, as media keys send them.
    const std::string second = form.RowData(1)->Get("url");
    fake::Script(second, TitledStream("Second - Song"));
    client({QStringLiteral("next")});
    ASSERT_TRUE(WaitFor([&] { return fake::Playing(second) && form.Label3->text() == "Second - Song"; }));
    EXPECT_EQ(client({QStringLiteral("metadata"), QStringLiteral("title")}), QStringLiteral("Second - Song"));
    client({QStringLiteral("previous")});
    ASSERT_TRUE(WaitFor([&] { return fake::Playing(url) && form.Label3->text() == "Artist - Song"; }));
    client({QStringLiteral("stop")});
    EXPECT_TRUE(WaitFor([&] { return !fake::Playing(url); }));
    EXPECT_EQ(client({QStringLiteral("status")}), QStringLiteral("Stopped"));
}

TEST_F(MprisTest, AStationThatCannotBeOpenedEndsStopped) {
    REQUIRE_CATALOG();
    TForm1& form = Start();
    SelectLabel(form, "Jazz");
    form.ListView1->selectRow(0);  // no script for its address: it cannot be opened
    Call(Player, QStringLiteral("Play"));
    // The failure is found after Play has been answered, so the status line is what tells that the
    // attempt is over.
    ASSERT_TRUE(WaitFor([&] { return form.Label4->text() == "temporary unavailable"; }));
    EXPECT_EQ(Get(Player, QStringLiteral("PlaybackStatus")), QStringLiteral("Stopped"));
    // The property and the signal are checked separately: a sound menu that follows signals would
    // otherwise go on showing a station that never opened.
    EXPECT_TRUE(Signalled(QStringLiteral("PlaybackStatus"), QStringLiteral("Stopped")));
}

TEST_F(MprisTest, VolumeIsTheSliderInStepsOfTen) {
    TForm1& form = Start();
    // A request moves the slider at least one step of 10 its way, to the step at or
    // past the value asked for; a step itself is kept.
    struct Case {
        int from;
        double volume;
        int slider;
    };
    // The direction decides the result: 0.35 takes 40 down to 30 but 30 up to 40. A larger jump
    // goes straight to its step, as 0.34 takes 50 to 30. The sum 0.1 + 0.2 is slightly above 0.3
    // in binary floating point and must still give 30, not 40. Values outside 0 to 1 end at 0 or
    // 100.
    const Case cases[] = {
        {50, 0.45, 40},  // a volume key's 5 % down
        {50, 0.55, 60},  // and up
        {40, 0.35, 30}, {30, 0.35, 40}, {50, 0.5, 50}, {20, 0.3, 30},  // 0.3 * 100 is a little over 30
        {10, 0.1 + 0.2, 30}, {50, 0.34, 30}, {0, 0.04, 10}, {100, 0.96, 90}, {90, 1.0, 100}, {50, 1.7, 100},
        {100, 1.7, 100}, {50, 0.0, 0}, {50, -0.5, 0}, {0, -0.5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " " << c.volume);
        // Sets the starting point directly on the slider, since the rounding depends on the side
        // the request comes from.
        form.spSkinSlider1->setValue(c.from);
        EXPECT_EQ(Set(Player, QStringLiteral("Volume"), c.volume).type(), QDBusMessage::ReplyMessage);
        EXPECT_EQ(form.spSkinSlider1->value(), c.slider);
        EXPECT_EQ(form.VolumeStatic->text(), QString::number(c.slider) + '%');
        // The library takes the slider's own scale of 0 to 100, while the bus property below runs
        // from 0 to 1. Where the request moves nothing, the last entry is the one left by the
        // starting value.
        EXPECT_EQ(fake::Volumes().back(), c.slider);
        EXPECT_DOUBLE_EQ(Get(Player, QStringLiteral("Volume")).toDouble(), c.slider / 100.0);
    }
    // A request that changes nothing is answered with the volume there is.
    form.spSkinSlider1->setValue(100);
    // Rows of the table have signalled 1.0 already, and such an old change would satisfy the wait
    // below by itself.
    Recorder.Changes.clear();
    Set(Player, QStringLiteral("Volume"), 1.5);
    EXPECT_TRUE(Signalled(QStringLiteral("Volume"), 1.0));
    // The user's slider reaches the sound menu.
    form.spSkinSlider1->setValue(70);
    EXPECT_TRUE(Signalled(QStringLiteral("Volume"), 0.7));
}

TEST_F(MprisTest, RaiseShowsTheWindowAndQuitClosesIt) {
    TForm1& form = Start();
    Show(form);
    form.spDynamicSkinForm1->Minimize();
    ASSERT_TRUE(WaitFor([&] { return form.isMinimized() || !form.isVisible(); }));
    EXPECT_EQ(Call(Root, QStringLiteral("Raise")).type(), QDBusMessage::ReplyMessage);
    EXPECT_TRUE(WaitFor([&] { return form.isVisible() && !form.isMinimized(); })) << "Raise left the window minimized";
    // Hidden into the tray, as Minimize does where a tray host runs (none here).
    form.hide();
    EXPECT_EQ(Call(Root, QStringLiteral("Raise")).type(), QDBusMessage::ReplyMessage);
    EXPECT_TRUE(WaitFor([&] { return form.isVisible() && !form.isMinimized(); })) << "Raise left the window hidden";

    QSignalSpy closed(&form, &TForm1::Closed);
    EXPECT_EQ(Call(Root, QStringLiteral("Quit")).type(), QDBusMessage::ReplyMessage) << "the reply comes before the end";
    EXPECT_TRUE(WaitFor([&] { return closed.count() == 1; }));
}

TEST_F(MprisTest, ASecondPlayerAndNoBus) {
    // Takes the plain service name first, so that the player below finds it in use.
    Start();
    {
        // Another process would have its own connection; the name is taken already.
        QDBusConnection secondBus = QDBusConnection::connectToBus(Address, ServiceName + QStringLiteral("-second"));
        auto other = MakeForm();
        auto* second = new TVMpris(other.get());
        // A taken name is not a failure: Start falls back to a name that ends in the process id,
        // so process 4321 would get org.mpris.MediaPlayer2.kestrune.instance4321.
        EXPECT_TRUE(second->Start(secondBus));
        EXPECT_EQ(second->ServiceName(),
                  Service + QStringLiteral(".instance") + QString::number(QCoreApplication::applicationPid()));
        // Deletes the second window and its bus object while their connection is still open, the
        // same order as in TearDown.
        other.reset();
        QDBusConnection::disconnectFromBus(ServiceName + QStringLiteral("-second"));
    }

    // Without a bus the window runs on as before.
    auto alone = MakeForm();
    // On the stack although it has a parent: it is declared after the window and so destroyed
    // before it, which takes it off the parent's list of children and avoids a second delete.
    TVMpris unconnected(alone.get());
    // A connection looked up under an unknown name is not connected, which stands for a desktop
    // without a session bus.
    EXPECT_FALSE(unconnected.Start(QDBusConnection(QStringLiteral("no-such-connection"))));
    EXPECT_TRUE(unconnected.ServiceName().isEmpty());
    // The slider still has to drive its label while the bus object exists but never started.
    alone->spSkinSlider1->setValue(20);
    EXPECT_EQ(alone->VolumeStatic->text(), QStringLiteral("20%"));
}

#include "MprisTest.moc"
