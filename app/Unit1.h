// The main window: the genre tree, the station list and the player controls.
//
// Everything here runs on the window (GUI) thread. The audio engine's workers and
// the audio library's callbacks reach the window only through StatusMessage, sent
// synchronously through the system layer and handled by WndProc.
#pragma once

#include "TVSkinControlsUnit.h"
#include "TVSkinFormUnit.h"
#include "TVSkinUnit.h"

#include <TVArrUnit.h>
#include <System.h>

#include <QIcon>
#include <QMetaType>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>

#include <TVAudioUnit.h>

Q_DECLARE_METATYPE(TVArrPtr)

// The named catalog resource's bytes, exactly as embedded ("GETGENRES",
// "GETALLSTATIONS", "GETALLSTATIONSIDS"). Throws EResNotFound
// ("Resource NAME not found") when there is no such resource.
std::string LoadResourceText(const std::string& name);

// Where LoadResourceText looks: the embedded catalog unless a test points it at a
// folder of its own. Set before the window is created.
QString ResourceRoot();
void SetResourceRoot(const QString& root);

// The program's icon, in every size it is drawn in.
QIcon ApplicationIcon();

// The text of the error box for an error's message: a full stop is added when the
// last character comes after "." in the character table.
std::string ErrorBoxText(std::string message);
// The message of the error box for an error that carries no message of its own
// (anything thrown that is not a std::exception).
extern const char* const UnknownErrorText;

// The audio library AudioInit binds the engine to; tests bind a fake.
extern std::function<BassApi()> AudioLibrary;

// The last start-up step, the check-in with the server; it calls `hideMemo` when the
// configuration says so. Tests replace it with their own.
extern std::function<void(const std::function<void()>& hideMemo)> StartupCheckIn;

class TForm1 : public QWidget {
    Q_OBJECT
public:
    // Creates the controls, then runs FormCreate. The window is not shown.
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // The window's components, owned by the window.
    TMemo* Memo1 = nullptr;
    TLabel* Label3 = nullptr;
    TLabel* Label4 = nullptr;
    TLabel* Label5 = nullptr;
    TspDynamicSkinForm* spDynamicSkinForm1 = nullptr;
    TspSkinData* spSkinData1 = nullptr;
    TspCompressedStoredSkin* spCompressedStoredSkin1 = nullptr;
    TspSkinSlider* spSkinSlider1 = nullptr;
    TspSkinXFormButton* PlayButton = nullptr;
    TspSkinXFormButton* StopButton = nullptr;
    TspSkinListView* ListView1 = nullptr;
    TspSkinScrollBar* spSkinScrollBar1 = nullptr;
    TspTrayIcon* spTrayIcon1 = nullptr;
    TspSkinTreeView* TreeView1 = nullptr;
    TspSkinScrollBar* spSkinScrollBar2 = nullptr;
    TShape* Shape1 = nullptr;
    TspSkinBevel* spSkinBevel1 = nullptr;
    TspSkinBevel* spSkinBevel2 = nullptr;
    TspSkinBevel* spSkinBevel3 = nullptr;
    TLabel* Label6 = nullptr;
    TLabel* Label7 = nullptr;
    TLabel* Label8 = nullptr;
    TLabel* VolumeStatic = nullptr;
    TLabel* Label1 = nullptr;
    TLabel* Label2 = nullptr;
    TLabel* Label9 = nullptr;
    TLabel* HarbeckLabel = nullptr;

    // Set once the genre tree, the list columns and the audio engine exist; the genre
    // selection does nothing before.
    bool Ready = false;
    // The stations now listed, keys "0", "1", ... in row order; shared with Catalog.
    TVArrPtr ListArr;
    // Created by AudioInit; never destroyed while the process runs.
    TVAudio* Audio = nullptr;
    TListColumn* StationColumn = nullptr;
    TListColumn* GenresColumn = nullptr;
    TListColumn* BitRateColumn = nullptr;
    TVArrPtr Catalog;
    TVArrPtr StationIds;

    // What the player is doing, for the desktop's media controls: Playing from a Play
    // until Stop or a failed connection; the station of the last Play; a number that
    // changes with every Play and every new song. PlayerChanged tells of each change.
    bool Playing = false;
    TVArrPtr PlayingStation;
    int Track = 0;
    // The song that plays now: the song line while playing, unless it still shows the
    // song of the connection before the last Play ("connecting..." clears it); else empty.
    QString PlayingSong() const;
    // The tray icon's tooltip: the station that plays and its song; "Kestrune" when
    // nothing plays.
    QString TrayToolTip() const;

    // The client area the controls are placed in (837 x 374).
    QWidget* ClientArea() const;
    // This window's handle for the system layer.
    sys::WindowHandle Handle() const;

    void FormCreate();
    void ListView1Init();
    void AudioInit();

    void TreeView1Change(QTreeWidgetItem* node);
    void PlayButtonClick();
    void StopButtonClick();
    void spSkinSlider1Change();
    void HarbeckLabelClick();
    // StatusMessage from the audio side; other messages are ignored. Copies any text
    // at once: it is valid only during the call.
    std::intptr_t WndProc(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam);

    // The station array behind a row of ListView1, or null.
    TVArrPtr RowData(int row) const;

signals:
    // The window was closed; the program ends.
    void Closed();
    // Playing, PlayingStation, Track or the song line changed.
    void PlayerChanged();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateComponents();
    // Runs a step or a handler; an error it raises, of whatever type, is shown in the
    // error box and the rest of it is skipped. Nothing thrown reaches Qt.
    template <typename F>
    void Guard(F&& step);
    void ShowErrorBox(const std::string& message);

    bool Centred = false;
    // The song line shows a song of the connection before the last Play.
    bool SongOfEarlierPlay = false;
};

// The one main window.
extern TForm1* Form1;

// Closing `form` ends the process at once with exit code 0 (sys::ExitProcess):
// nothing is saved or shut down, and nothing waits for a worker that may be blocked
// in a send to the window.
void EndProcessWhenClosed(TForm1& form);
