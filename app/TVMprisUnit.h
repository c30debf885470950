// The player on the session bus as a media player (MPRIS 2), so that media keys and the
// desktop's sound menu control it: bus name org.mpris.MediaPlayer2.kestrune, object
// /org/mpris/MediaPlayer2, the root and the player interfaces.
//
// Everything here lives on the window thread. Qt D-Bus delivers the bus's calls there,
// so the window is touched only from its own thread, as by a click. What the bus does
// goes through the window's own controls (Play and Stop are clicks on the buttons, the
// volume is the slider's value), so the bus and the mouse cannot disagree.
#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>

class TForm1;

// The desktop's name of the player: its menu entry, its icon, its sound-server stream.
extern const char* const AppId;

// The root interface, org.mpris.MediaPlayer2.
class TVMprisRoot : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
    Q_PROPERTY(bool CanQuit READ CanQuit)
    Q_PROPERTY(bool CanRaise READ CanRaise)
    Q_PROPERTY(bool Fullscreen READ Fullscreen)
    Q_PROPERTY(bool CanSetFullscreen READ CanSetFullscreen)
    Q_PROPERTY(bool HasTrackList READ HasTrackList)
    Q_PROPERTY(QString Identity READ Identity)
    Q_PROPERTY(QString DesktopEntry READ DesktopEntry)
    Q_PROPERTY(QStringList SupportedUriSchemes READ SupportedUriSchemes)
    Q_PROPERTY(QStringList SupportedMimeTypes READ SupportedMimeTypes)
public:
    explicit TVMprisRoot(class TVMpris* owner);
    bool CanQuit() const { return true; }
    bool CanRaise() const { return true; }
    bool Fullscreen() const { return false; }
    bool CanSetFullscreen() const { return false; }
    bool HasTrackList() const { return false; }
    QString Identity() const;
    QString DesktopEntry() const;
    // The player opens only the stations of its own directory.
    QStringList SupportedUriSchemes() const { return {}; }
    QStringList SupportedMimeTypes() const { return {}; }

public slots:
    void Raise();
    void Quit();

private:
    TVMpris* Owner;
};

// The player interface, org.mpris.MediaPlayer2.Player. A live stream cannot pause:
// Pause stops, as the Stop button does.
class TVMprisPlayer : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
    Q_PROPERTY(QString PlaybackStatus READ PlaybackStatus)
    Q_PROPERTY(double Rate READ Rate WRITE SetRate)
    Q_PROPERTY(double MinimumRate READ Rate)
    Q_PROPERTY(double MaximumRate READ Rate)
    Q_PROPERTY(QVariantMap Metadata READ Metadata)
    Q_PROPERTY(double Volume READ Volume WRITE SetVolume)
    Q_PROPERTY(qlonglong Position READ Position)
    Q_PROPERTY(bool CanGoNext READ CanGoNext)
    Q_PROPERTY(bool CanGoPrevious READ CanGoPrevious)
    Q_PROPERTY(bool CanPlay READ CanPlay)
    Q_PROPERTY(bool CanPause READ CanPause)
    Q_PROPERTY(bool CanSeek READ CanSeek)
    Q_PROPERTY(bool CanControl READ CanControl)
public:
    explicit TVMprisPlayer(TVMpris* owner);
    QString PlaybackStatus() const;
    double Rate() const { return 1.0; }
    void SetRate(double) {}
    QVariantMap Metadata() const;
    double Volume() const;
    void SetVolume(double volume);
    qlonglong Position() const { return 0; }
    // Whether the list on screen has a station after (before) the one Next (Previous)
    // steps from; see TVMpris::StepFrom.
    bool CanGoNext() const;
    bool CanGoPrevious() const;
    bool CanPlay() const;
    bool CanPause() const;
    bool CanSeek() const { return false; }
    bool CanControl() const { return true; }

public slots:
    void Play();
    void Pause();
    void PlayPause();
    void Stop();
    // The next (previous) station of the list on screen is selected and played, as a
    // click on it and on Play would; also while stopped, as media keys do in other
    // players. Nothing happens at the end (the start) of the list.
    void Next();
    void Previous();
    void Seek(qlonglong) {}
    void SetPosition(const QDBusObjectPath&, qlonglong) {}
    void OpenUri(const QString&) {}

signals:
    void Seeked(qlonglong position);

private:
    TVMpris* Owner;
};

class TVMpris : public QObject {
    Q_OBJECT
public:
    // Observes `form`, which must outlive the bus object or destroy it first (it is a
    // child of the form).
    explicit TVMpris(TForm1* form);
    ~TVMpris() override;

    // Registers the object and takes the bus name on `bus`; when another player already
    // has the name, a per-process name under it (as MPRIS asks of a second instance).
    // False when the bus is not there: the player then simply runs without it.
    bool Start(QDBusConnection bus);
    // The name taken, empty before Start or when it failed.
    QString ServiceName() const { return Service; }

    TForm1* Form() const { return Window; }
    QDBusConnection Connection() const { return Bus; }

    // The volume the bus sees for a slider value (0 to 100), and the slider value that
    // a volume set on the bus becomes when the slider is at `current`: a step of 10 at
    // or past the volume asked for, in the direction asked, so that a request always
    // moves the slider at least one step that way (volume keys step by 5 %); 0 to 100.
    static double VolumeOf(int sliderValue);
    static int SliderValueOf(double volume, int current);

    // The row of the list on screen `step` rows (1: the next, -1: the previous) from the
    // station now current there: the selected row, else the row of the station of the
    // last Play when it is listed; from none, Next goes to the first row. -1 when there
    // is no such row.
    int StepFrom(int step) const;
    // Selects the row and plays it, as Play does; nothing for -1.
    void PlayRow(int row);
    // Sends the player's Volume as it is, also when a set left it unchanged (a request
    // past the end), so that a client never keeps the value it asked for.
    void AnnounceVolume();

    // What the properties read now; compared with the last emitted values to send
    // PropertiesChanged for those that differ.
    QVariantMap PlayerProperties() const;

private:
    void Changed();
    // Changed, once the window's event loop runs again.
    void ChangedLater();
    void Send(const QVariantMap& changed);

    QPointer<TForm1> Window;
    TVMprisRoot* Root;
    TVMprisPlayer* Player;
    QDBusConnection Bus{QString()};
    QString Service;
    QVariantMap Last;
    bool ChangePending = false;
};

// Registers the window on the session bus; the window runs on without it when there is
// none. Returns the bus object (a child of the form) or null.
TVMpris* StartMpris(TForm1& form);
