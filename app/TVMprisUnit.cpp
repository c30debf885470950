/*
 * Puts the player window on D-Bus as an MPRIS media player. Calls from the bus enter through two
 * adaptors, which fetch the form from their owner and then read or work its own buttons, slider
 * and list. In the other direction, the form's signals lead to Changed, which compares a fresh
 * snapshot of the player's properties with Last and sends the differences. Start has to succeed
 * before anything is sent: a non-empty Service is the sign that the object and its name are
 * registered.
 */
#include "TVMprisUnit.h"

#include "BuildSettings.h"
#include "TVTextUnit.h"
#include "Unit1.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QTimer>

#include <cmath>

// The literal behind the setting ends in a NUL.
const char* const AppId = build::AppId.data();

namespace {

// Used both to register the object and as the sender path of its signals; clients match the two,
// so they must stay the same.
const QString ObjectPath = QStringLiteral("/org/mpris/MediaPlayer2");
const QString BusName = QStringLiteral("org.mpris.MediaPlayer2.kestrune");
const QString PlayerInterface = QStringLiteral("org.mpris.MediaPlayer2.Player");

// Track ids live under the app id's own path: MPRIS reserves /org/mpris for itself.
QDBusObjectPath TrackPath(int track) {
    // Zero or less means that nothing is current, for which MPRIS has this fixed path.
    if (track <= 0) return QDBusObjectPath(QStringLiteral("/org/mpris/MediaPlayer2/TrackList/NoTrack"));
    QString base = QStringLiteral("/") + QLatin1String(AppId);
    // A dot is not allowed in an object path, so each part of the id becomes a path element: with
    // an id of org.example.App, track 7 gives /org/example/App/Track/7.
    base.replace(QLatin1Char('.'), QLatin1Char('/'));
    return QDBusObjectPath(base + QStringLiteral("/Track/") + QString::number(track));
}

}  // namespace

// --- the root interface -----------------------------------------------------------------

TVMprisRoot::TVMprisRoot(TVMpris* owner) : QDBusAbstractAdaptor(owner), Owner(owner) {}

QString TVMprisRoot::Identity() const { return QStringLiteral("Kestrune"); }
QString TVMprisRoot::DesktopEntry() const { return QLatin1String(AppId); }

void TVMprisRoot::Raise() {
    if (TForm1* form = Owner->Form()) form->spDynamicSkinForm1->Restore();
}

void TVMprisRoot::Quit() {
    // Closing ends the process at once, so the reply to this call must be on its way
    // first: it leaves when this slot returns, and a round trip to the bus after it
    // (messages keep their order) proves the bus has it.
    QPointer<TForm1> form = Owner->Form();
    QDBusConnection bus = Owner->Connection();
    // The lambda runs after this slot has returned, so it holds copies: the connection by value,
    // and the form through a QPointer that turns null if the window goes first.
    QTimer::singleShot(0, qApp, [form, bus] {
        bus.interface()->call(QDBus::Block, QStringLiteral("GetId"));
        if (form) form->close();
    });
}

// --- the player interface ---------------------------------------------------------------

TVMprisPlayer::TVMprisPlayer(TVMpris* owner) : QDBusAbstractAdaptor(owner), Owner(owner) {}

QString TVMprisPlayer::PlaybackStatus() const {
    const TForm1* form = Owner->Form();
    return form && form->Playing ? QStringLiteral("Playing") : QStringLiteral("Stopped");
}

QVariantMap TVMprisPlayer::Metadata() const {
    QVariantMap metadata;
    const TForm1* form = Owner->Form();
    // The track id is present even when nothing plays; the other entries are added once there is a
    // station.
    metadata.insert(QStringLiteral("mpris:trackid"),
                    QVariant::fromValue(TrackPath(form && form->PlayingStation ? form->Track : 0)));
    if (!form || !form->PlayingStation) return metadata;
    const QString station = FromAnsi(form->PlayingStation->Get("station"));
    metadata.insert(QStringLiteral("xesam:album"), station);
    // MPRIS defines the artist as a list of strings, so the single name is wrapped in one.
    metadata.insert(QStringLiteral("xesam:artist"), QStringList{station});
    const QString song = form->PlayingSong();  // never the song of the connection before
    if (!song.isEmpty()) metadata.insert(QStringLiteral("xesam:title"), song);
    return metadata;
}

double TVMprisPlayer::Volume() const {
    const TForm1* form = Owner->Form();
    return form ? TVMpris::VolumeOf(form->spSkinSlider1->value()) : 0.0;
}

void TVMprisPlayer::SetVolume(double volume) {
    // SliderValueOf turns NaN into 0, which would silence the player; here the request is dropped
    // instead.
    if (std::isnan(volume)) return;
    TForm1* form = Owner->Form();
    if (!form) return;
    form->spSkinSlider1->setValue(TVMpris::SliderValueOf(volume, form->spSkinSlider1->value()));
    Owner->AnnounceVolume();
}

bool TVMprisPlayer::CanPlay() const {
    const TForm1* form = Owner->Form();
    // Looks at the selected row alone, unlike StepFrom, which can fall back to the row of the
    // playing station.
    return form && form->RowData(form->ListView1->SelectedRow()) != nullptr;
}

bool TVMprisPlayer::CanPause() const {
    const TForm1* form = Owner->Form();
    return form && form->Playing;
}

// The buttons' own clicks: the same handlers, the same error reports.
void TVMprisPlayer::Play() {
    if (TForm1* form = Owner->Form()) form->PlayButton->click();
}

void TVMprisPlayer::Stop() {
    if (TForm1* form = Owner->Form()) form->StopButton->click();
}

void TVMprisPlayer::Pause() { Stop(); }

bool TVMprisPlayer::CanGoNext() const { return Owner->StepFrom(1) >= 0; }
bool TVMprisPlayer::CanGoPrevious() const { return Owner->StepFrom(-1) >= 0; }

// Uses the same StepFrom as CanGoNext, so what is announced and what happens agree; its -1 at the
// end of the list makes PlayRow do nothing.
void TVMprisPlayer::Next() { Owner->PlayRow(Owner->StepFrom(1)); }
void TVMprisPlayer::Previous() { Owner->PlayRow(Owner->StepFrom(-1)); }

void TVMprisPlayer::PlayPause() {
    const TForm1* form = Owner->Form();
    if (form && form->Playing)
        Stop();
    else
        Play();
}

// --- the bus object ---------------------------------------------------------------------

TVMpris::TVMpris(TForm1* form) : QObject(form), Window(form), Root(new TVMprisRoot(this)), Player(new TVMprisPlayer(this)) {
    // These three may fire when no property differs; Changed filters that out. Before Start they
    // have no effect, as Service is still empty.
    connect(form, &TForm1::PlayerChanged, this, &TVMpris::Changed);
    connect(form->spSkinSlider1, &QAbstractSlider::valueChanged, this, &TVMpris::Changed);
    connect(form->ListView1, &QTableWidget::itemSelectionChanged, this, &TVMpris::Changed);
    // A new list changes what Next and Previous can reach, also with nothing selected.
    // Its rows are filled after they are made: the bus hears of it once they are.
    QAbstractItemModel* rows = form->ListView1->model();
    connect(rows, &QAbstractItemModel::rowsInserted, this, &TVMpris::ChangedLater);
    connect(rows, &QAbstractItemModel::rowsRemoved, this, &TVMpris::ChangedLater);
    connect(rows, &QAbstractItemModel::modelReset, this, &TVMpris::ChangedLater);
}

TVMpris::~TVMpris() {
    // A failed Start takes back its own registration and leaves Service empty, so there is nothing
    // to undo here.
    if (Service.isEmpty()) return;
    Bus.unregisterObject(ObjectPath);
    Bus.unregisterService(Service);
}

double TVMpris::VolumeOf(int sliderValue) { return sliderValue / 100.0; }

int TVMpris::SliderValueOf(double volume, int current) {
    if (!(volume > 0)) return 0;  // also NaN
    if (volume >= 1) return 100;
    // In tenths of the range; a value a client computed as 0.3 or 0.1 + 0.2 is a step.
    double tenths = volume * 10;
    // 0.1 + 0.2 gives a little more than 3 tenths, which the ceil below would turn into 4, a
    // slider value of 40 instead of 30.
    if (std::abs(tenths - std::round(tenths)) < 1e-6) tenths = std::round(tenths);
    const double now = current / 10.0;
    // Rounds away from the current value. With the slider at 50, 0.45 is 4.5 tenths, below 5, and
    // goes down to 40, while 0.55 goes up to 60.
    const double step = tenths < now ? std::floor(tenths) : std::ceil(tenths);
    return static_cast<int>(step) * 10;
}

bool TVMpris::Start(QDBusConnection bus) {
    if (!bus.isConnected()) return false;
    // The object comes before the name, so a client that sees the name appear finds the object
    // already there.
    if (!bus.registerObject(ObjectPath, this, QDBusConnection::ExportAdaptors)) return false;
    QString name = BusName;
    if (!bus.registerService(name)) {
        // Process 4242 would take org.mpris.MediaPlayer2.kestrune.instance4242.
        name = BusName + QStringLiteral(".instance") + QString::number(QCoreApplication::applicationPid());
        if (!bus.registerService(name)) {
            bus.unregisterObject(ObjectPath);
            return false;
        }
    }
    Bus = bus;
    Service = name;
    // The baseline for Changed: the first signal then carries just what differs from the state at
    // the start.
    Last = PlayerProperties();
    return true;
}

QVariantMap TVMpris::PlayerProperties() const {
    // The constant properties are left out, and so is Position, which MPRIS excludes from
    // PropertiesChanged.
    return {
        {QStringLiteral("PlaybackStatus"), Player->PlaybackStatus()},
        {QStringLiteral("Metadata"), Player->Metadata()},
        {QStringLiteral("Volume"), Player->Volume()},
        {QStringLiteral("CanPlay"), Player->CanPlay()},
        {QStringLiteral("CanPause"), Player->CanPause()},
        {QStringLiteral("CanGoNext"), Player->CanGoNext()},
        {QStringLiteral("CanGoPrevious"), Player->CanGoPrevious()},
    };
}

int TVMpris::StepFrom(int step) const {
    if (!Window) return -1;
    const TspSkinListView* list = Window->ListView1;
    int current = list->SelectedRow();
    // The search runs when no row is selected and ends at the first match. The test of
    // PlayingStation keeps a row without data from matching a null station.
    for (int row = 0; current < 0 && Window->PlayingStation && row < list->rowCount(); ++row)
        if (Window->RowData(row) == Window->PlayingStation) current = row;
    // With five rows, row 2 steps to 3, and row 4 to 5, which the range check turns into -1. An
    // empty list gives -1 too, since target 0 is not below a count of 0.
    const int target = current < 0 ? (step > 0 ? 0 : -1) : current + step;
    return target >= 0 && target < list->rowCount() ? target : -1;
}

void TVMpris::PlayRow(int row) {
    if (!Window || row < 0) return;
    // Selection comes before the click, because the button plays what is selected.
    Window->ListView1->selectRow(row);
    Window->ListView1->scrollToItem(Window->ListView1->item(row, 0));
    Window->PlayButton->click();
}

void TVMpris::ChangedLater() {
    // A refill of the list raises many row signals; the flag folds them into one comparison.
    if (ChangePending) return;
    ChangePending = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the call, so that a change raised during Changed can queue another round.
        ChangePending = false;
        Changed();
    });
}

void TVMpris::Changed() {
    if (Service.isEmpty() || !Window) return;
    const QVariantMap now = PlayerProperties();
    QVariantMap changed;
    for (auto it = now.begin(); it != now.end(); ++it)
        if (Last.value(it.key()) != it.value()) changed.insert(it.key(), it.value());
    Last = now;
    Send(changed);
}

void TVMpris::AnnounceVolume() {
    if (Service.isEmpty() || !Window) return;
    Send({{QStringLiteral("Volume"), Player->Volume()}});
}

void TVMpris::Send(const QVariantMap& changed) {
    if (changed.isEmpty()) return;
    QDBusMessage signal = QDBusMessage::createSignal(ObjectPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                     QStringLiteral("PropertiesChanged"));
    // The arguments are the interface, the new values and the names of invalidated properties;
    // that last list is empty because the values are sent along.
    signal << PlayerInterface << changed << QStringList();
    Bus.send(signal);
}

TVMpris* StartMpris(TForm1& form) {
    auto* mpris = new TVMpris(&form);
    if (mpris->Start(QDBusConnection::sessionBus())) return mpris;
    // As a child of the form it would otherwise stay connected to the form's signals for the
    // window's lifetime.
    delete mpris;
    return nullptr;
}
