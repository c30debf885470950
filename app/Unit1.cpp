#include "Unit1.h"

#include "QtSystem.h"
#include "BuildSettings.h"
#include "TVTextUnit.h"
#include "TVTreeUnit.h"

#include <TVErrors.h>
#include <TVSerializeUnit.h>
#include <TVXmlUnit.h>

#include <initUnit.h>

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QFont>
#include <QHeaderView>
#include <QScreen>
#include <QShortcut>

#include <algorithm>
#include <exception>
#include <type_traits>


TForm1* Form1 = nullptr;

// Both hooks are read while TForm1 is being constructed, so a replacement must be in place before
// the window is created. An empty AudioLibrary falls back to RealBass; an empty StartupCheckIn
// skips that step.
std::function<BassApi()> AudioLibrary = RealBass;
std::function<void(const std::function<void()>&)> StartupCheckIn = CheckIn;

namespace {

QString& ResourceRootValue() {
    // A function-local static is built on first use, so the root is ready even for a caller that
    // runs during static initialisation.
    static QString root = QStringLiteral(":/catalog");
    return root;
}

// The window's client area, and the places of its controls in it.
constexpr int ClientWidth = 837;
constexpr int ClientHeight = 374;

// The link label shows the site as people write it: no scheme, no trailing slash.
QString SiteCaption(QString url) {
    // At most one scheme is removed, in any letter case; an address with neither prefix passes
    // through and loses only its trailing slashes.
    for (const char* scheme : {"https://", "http://"}) {
        if (url.startsWith(QLatin1String(scheme), Qt::CaseInsensitive)) {
            url = url.mid(qsizetype(std::char_traits<char>::length(scheme)));
            break;
        }
    }
    while (url.endsWith(QLatin1Char('/'))) url.chop(1);
    return url;
}

// Screen readers find the controls by their names. A label gets none of its own: what
// it reads is the text it shows ("connecting...", the song), announced as it changes.
template <typename T>
T* Named(T* control, const char* name) {
    control->setObjectName(QLatin1String(name));
    // Decided at compile time because Named also serves plain QObjects such as the skin data,
    // which have no setAccessibleName; those and the labels get the object name only.
    if constexpr (std::is_base_of_v<QWidget, T> && !std::is_base_of_v<QLabel, T>)
        control->setAccessibleName(QLatin1String(name));
    return control;
}

}  // namespace

std::string LoadResourceText(const std::string& name) {
    QFile file(ResourceRootValue() + QLatin1Char('/') + QString::fromStdString(name));
    if (!file.open(QIODevice::ReadOnly)) throw EResNotFound("Resource " + name + " not found");
    return file.readAll().toStdString();
}

QString ResourceRoot() { return ResourceRootValue(); }
void SetResourceRoot(const QString& root) { ResourceRootValue() = root; }

QIcon ApplicationIcon() {
    QIcon icon;
    for (int size : {16, 32, 48, 64}) icon.addFile(QStringLiteral(":/icon/kestrune_%1.png").arg(size), QSize(size, size));
    return icon;
}

void EndProcessWhenClosed(TForm1& form) {
    // The lambda runs directly inside the emission of Closed, so the process ends within
    // closeEvent and nothing after the emit is reached.
    QObject::connect(&form, &TForm1::Closed, [] { sys::ExitProcess(0); });
}

const char* const UnknownErrorText = "Unknown error";

std::string ErrorBoxText(std::string message) {
    // The bytes are compared as unsigned, so the last byte of a non-ASCII UTF-8 character counts
    // as after ".". "Resource X not found" ends in "d" and gains a full stop; a message ending in
    // "." or "!" stays as it is, and an empty one stays empty.
    if (!message.empty() && static_cast<unsigned char>(message.back()) > static_cast<unsigned char>('.'))
        message += '.';
    return message;
}

// --- the window ------------------------------------------------------------------------

TForm1::TForm1(QWidget* parent) : QWidget(parent) {
    Form1 = this;
    // Registered before FormCreate, because AudioInit hands this handle to the engine and a status
    // may be sent to it from then on. The callback captures the raw window pointer, so the
    // destructor has to unregister it.
    RegisterWindow(Handle(), this, [this](std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
        return WndProc(message, wparam, lparam);
    });
    CreateComponents();
    FormCreate();
}

TForm1::~TForm1() {
    UnregisterWindow(Handle());
    // Form1 is cleared only if it still names this window; one created later has already put
    // itself there and keeps its place.
    if (Form1 == this) Form1 = nullptr;
}

// The handle is the object's own address: unique while the window lives and meaningless
// afterwards.
sys::WindowHandle TForm1::Handle() const { return reinterpret_cast<sys::WindowHandle>(this); }

// Usable only once CreateComponents has made spDynamicSkinForm1; before that the pointer is null.
QWidget* TForm1::ClientArea() const { return spDynamicSkinForm1->ClientArea(); }

void TForm1::CreateComponents() {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Kestrune"));
    setWindowIcon(qApp->windowIcon().isNull() ? ApplicationIcon() : qApp->windowIcon());

    // The skin first: every skinned control takes its looks from it.
    spCompressedStoredSkin1 = Named(new TspCompressedStoredSkin(this), "spCompressedStoredSkin1");
    spCompressedStoredSkin1->Load();
    spSkinData1 = Named(new TspSkinData(this), "spSkinData1");
    spSkinData1->CompressedStoredSkin = spCompressedStoredSkin1;
    spSkinData1->SkinEffects = true;
    spDynamicSkinForm1 = Named(new TspDynamicSkinForm(this, spSkinData1), "spDynamicSkinForm1");
    spDynamicSkinForm1->SetClientSize(QSize(ClientWidth, ClientHeight));

    const TVSkinSection& look = spSkinData1->Element(QStringLiteral("window"));
    // The window's font role is "MS Sans Serif" at 8 points (11 pixels); it stands for
    // the desktop's plain sans face here.
    QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                               {QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans"), QStringLiteral("Sans Serif")});
    QFont font(look.Text(QStringLiteral("font"), QStringLiteral("MS Sans Serif")));
    font.setPixelSize(look.Int(QStringLiteral("fontpixels"), 11));
    setFont(font);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, look.Color(QStringLiteral("face"), QColor(0xe4e8ee)));
    palette.setColor(QPalette::WindowText, look.Color(QStringLiteral("windowtext"), Qt::black));
    setPalette(palette);

    QWidget* client = ClientArea();
    client->setAutoFillBackground(true);
    TspSkinData* skin = spSkinData1;
    QFont bold = font;
    bold.setBold(true);

    // Created in stacking order: a later control lies on top of an earlier one.
    spSkinBevel1 = Named(new TspSkinBevel(client, skin), "spSkinBevel1");
    spSkinBevel1->setGeometry(4, 3, 233, 369);
    TreeView1 = Named(new TspSkinTreeView(client, skin), "TreeView1");
    TreeView1->setGeometry(8, 8, 224, 360);
    spSkinScrollBar2 = Named(new TspSkinScrollBar(client, skin), "spSkinScrollBar2");
    spSkinScrollBar2->setGeometry(237, 3, 19, 366);
    spSkinBevel2 = Named(new TspSkinBevel(client, skin), "spSkinBevel2");
    spSkinBevel2->setGeometry(259, 3, 556, 145);
    ListView1 = Named(new TspSkinListView(client, skin), "ListView1");
    ListView1->setGeometry(263, 7, 547, 137);
    spSkinScrollBar1 = Named(new TspSkinScrollBar(client, skin), "spSkinScrollBar1");
    spSkinScrollBar1->setGeometry(816, 3, 19, 144);
    spSkinBevel3 = Named(new TspSkinBevel(client, skin), "spSkinBevel3");
    spSkinBevel3->SkinDataName = QStringLiteral("bevel");
    spSkinBevel3->setGeometry(259, 150, 556, 220);

    Memo1 = Named(new TMemo(client), "Memo1");
    Memo1->setGeometry(264, 159, 544, 60);
    Memo1->setStyleSheet(skin->MemoStyle());
    Memo1->SetText(QStringLiteral("Memo1"));

    // Fixed labels keep their size; the status labels grow with their text, up to the
    // inside of the player frame.
    const int statusMaxWidth = 808 - 313;
    auto fixedLabel = [&](const char* name, int x, int y, int w, int h, const char* caption) {
        TLabel* label = Named(new TLabel(client), name);
        label->AutoSize = false;
        label->SetCaption(QLatin1String(caption));
        // The sizes were made for the original face; never cut a caption off.
        label->setGeometry(x, y, std::max(w, label->sizeHint().width()), h);
        return label;
    };
    auto growingLabel = [&](const char* name, int x, int y, bool isBold, const QString& caption) {
        TLabel* label = Named(new TLabel(client), name);
        if (isBold) label->setFont(bold);
        label->setMaximumWidth(statusMaxWidth);
        label->move(x, y);
        label->SetCaption(caption);
        return label;
    };
    Label1 = fixedLabel("Label1", 269, 231, 39, 13, "Station :");
    Label4 = growingLabel("Label4", 313, 231, true, QString());
    Label2 = fixedLabel("Label2", 270, 246, 36, 13, "Bitrate :");
    Label5 = growingLabel("Label5", 313, 247, true, QString());
    Label9 = fixedLabel("Label9", 270, 261, 31, 13, "Song :");
    Label3 = growingLabel("Label3", 313, 262, true, QString());
    // Listeners copy titles to look songs up.
    Label3->SetCopyable(skin->MenuStyle());

    Shape1 = Named(new TShape(client), "Shape1");
    Shape1->BrushColor = QColor(240, 240, 240);
    Shape1->PenColor = QColor(172, 172, 172);
    Shape1->setGeometry(270, 287, 274, 69);
    Label7 = fixedLabel("Label7", 287, 295, 26, 13, "Play :");
    Label8 = fixedLabel("Label8", 322, 295, 28, 13, "Stop :");

    PlayButton = Named(new TspSkinXFormButton(client), "PlayButton");
    PlayButton->SetPictures(QStringLiteral(":/buttons/play_normal.png"), QStringLiteral(":/buttons/play_hover.png"),
                            QStringLiteral(":/buttons/play_pressed.png"), QStringLiteral(":/buttons/mask.png"));
    PlayButton->setGeometry(275, 309, 200, 37);
    StopButton = Named(new TspSkinXFormButton(client), "StopButton");
    StopButton->SetPictures(QStringLiteral(":/buttons/stop_normal.png"), QStringLiteral(":/buttons/stop_hover.png"),
                            QStringLiteral(":/buttons/stop_pressed.png"), QStringLiteral(":/buttons/mask.png"));
    StopButton->setGeometry(308, 309, 200, 37);

    Label6 = fixedLabel("Label6", 410, 297, 41, 13, "Volume :");
    VolumeStatic = growingLabel("VolumeStatic", 455, 298, false, QStringLiteral("0"));
    spSkinSlider1 = Named(new TspSkinSlider(client, skin), "spSkinSlider1");
    spSkinSlider1->setGeometry(400, 313, 137, 27);

    HarbeckLabel = Named(new TLabel(client), "HarbeckLabel");
    QFont link = font;
    link.setUnderline(true);
    HarbeckLabel->setFont(link);
    QPalette linkPalette = HarbeckLabel->palette();
    linkPalette.setColor(QPalette::WindowText, look.Color(QStringLiteral("desktop"), QColor(0x2f5f9a)));
    HarbeckLabel->setPalette(linkPalette);
    HarbeckLabel->setCursor(Qt::PointingHandCursor);
    HarbeckLabel->move(705, 340);
    HarbeckLabel->SetCaption(SiteCaption(QString::fromUtf8(build::SiteUrl.data(), static_cast<int>(build::SiteUrl.size()))));
    // Keep a long address inside the player frame by growing it to the left.
    if (HarbeckLabel->x() + HarbeckLabel->width() > 809) HarbeckLabel->move(809 - HarbeckLabel->width(), 340);

    spTrayIcon1 = Named(new TspTrayIcon(this), "spTrayIcon1");
    spTrayIcon1->setIcon(windowIcon());
    spTrayIcon1->setToolTip(windowTitle());
    spDynamicSkinForm1->SetTrayIcon(spTrayIcon1);
    spTrayIcon1->show();
    connect(this, &TForm1::PlayerChanged, spTrayIcon1, [this] { spTrayIcon1->setToolTip(TrayToolTip()); });

    spSkinScrollBar1->Follow(ListView1);
    spSkinScrollBar2->Follow(TreeView1);

    // For screen readers: what each control is for, and which caption names which
    // line, so that the station line reads as "Station : connecting...".
    TreeView1->setAccessibleDescription(QStringLiteral("Genres"));
    ListView1->setAccessibleDescription(QStringLiteral("Stations of the selected genre; Enter plays the selected one"));
    Memo1->setAccessibleDescription(QStringLiteral("The station chosen last and its address"));
    PlayButton->setAccessibleDescription(QStringLiteral("Play the selected station"));
    StopButton->setAccessibleDescription(QStringLiteral("Stop playing"));
    spSkinSlider1->setAccessibleDescription(QStringLiteral("Volume"));
    spSkinScrollBar1->setAccessibleDescription(QStringLiteral("Scrolls the stations"));
    spSkinScrollBar2->setAccessibleDescription(QStringLiteral("Scrolls the genres"));
    Label4->setAccessibleDescription(QStringLiteral("Station"));
    Label5->setAccessibleDescription(QStringLiteral("Bitrate"));
    Label3->setAccessibleDescription(QStringLiteral("Song"));
    VolumeStatic->setAccessibleDescription(QStringLiteral("Volume"));
    HarbeckLabel->setAccessibleDescription(QStringLiteral("Opens the web site"));
    Label1->setBuddy(Label4);
    Label2->setBuddy(Label5);
    Label9->setBuddy(Label3);
    Label6->setBuddy(spSkinSlider1);
    Label7->setBuddy(PlayButton);
    Label8->setBuddy(StopButton);

    // Focus order; the buttons and the scroll bars never take the focus.
    setTabOrder(Memo1, spSkinSlider1);
    setTabOrder(spSkinSlider1, ListView1);
    setTabOrder(ListView1, TreeView1);
    // Tab leaves the memo (it would type a tab there), so the keyboard reaches the rest.
    Memo1->setTabChangesFocus(true);
    Memo1->setFocus();

    auto* altF4 = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_F4), this);
    connect(altF4, &QShortcut::activated, this, &QWidget::close);

    // Handlers. Qt must never see an exception: each one reports its own errors.
    connect(TreeView1, &QTreeWidget::itemSelectionChanged, this, [this] {
        const QList<QTreeWidgetItem*> selected = TreeView1->selectedItems();
        QTreeWidgetItem* node = selected.isEmpty() ? nullptr : selected.first();
        Guard([&] { TreeView1Change(node); });
    });
    connect(PlayButton, &QAbstractButton::clicked, this, [this] { Guard([this] { PlayButtonClick(); }); });
    // Enter or a double click on a station row plays it, as Play does.
    connect(ListView1, &TspSkinListView::RowActivated, this, [this] { Guard([this] { PlayButtonClick(); }); });
    connect(StopButton, &QAbstractButton::clicked, this, [this] { Guard([this] { StopButtonClick(); }); });
    connect(spSkinSlider1, &QAbstractSlider::valueChanged, this, [this] { Guard([this] { spSkinSlider1Change(); }); });
    connect(HarbeckLabel, &TLabel::Click, this, [this] { Guard([this] { HarbeckLabelClick(); }); });
}

template <typename F>
void TForm1::Guard(F&& step) {
    try {
        step();
    } catch (const std::exception& e) {
        ShowErrorBox(e.what());
    } catch (...) {
        // Whatever else a handler throws must not reach Qt either.
        ShowErrorBox(UnknownErrorText);
    }
}

void TForm1::ShowErrorBox(const std::string& message) {
    sys::MessageBox({Handle(), ErrorBoxText(message), sys::AppTitle, sys::BoxIcon::Error});
}

void TForm1::FormCreate() {
    Guard([this] {
        TVTreeView tree;
        const std::string genresText = LoadResourceText("GETGENRES");
        TVSerialize reader;
        const TVArrPtr genres = reader.Unserialize(genresText);
        tree.SetTreeView(TreeView1);
        // Genres in resource order, each with its sub-genres "0", "1", ... by key.
        for (int i = 0; genres && i < genres->Count(); ++i) {
            // An entry that is not an array gives no group and is passed over, so one odd entry
            // does not stop the rest of the tree from being built.
            const TVArrPtr group = genres->GetArr(i);
            if (!group) continue;
            const auto root = tree.AddRoot(group->Name());
            for (int j = 0; j < group->Count(); ++j) root->AddChild(group->Get(std::to_string(j)));
        }
        ListView1Init();
        AudioInit();
        // Set before the catalog is read. If reading it throws, the window stays up with its
        // genres, and selecting one only empties the list because StationIds is still null.
        Ready = true;
        Catalog = XmlToArr(AnsiToWide(LoadResourceText("GETALLSTATIONS")));
        StationIds = reader.Unserialize(LoadResourceText("GETALLSTATIONSIDS"));
        // Last because the check-in may hold this thread in its request or open a box with its own
        // event loop; by now the tree, the engine and both catalog tables are in place for events
        // handled meanwhile.
        if (StartupCheckIn) StartupCheckIn([this] { Memo1->hide(); });
    });
}

void TForm1::ListView1Init() {
    // These columns must exist before rows are filled: TreeView1Change takes each cell's position
    // from the column's Index, and uses 0, 1 and 2 only when a column is null.
    StationColumn = ListView1->AddColumn(QStringLiteral("Station :"), 190);
    GenresColumn = ListView1->AddColumn(QStringLiteral("Genres :"), 160);
    BitRateColumn = ListView1->AddColumn(QStringLiteral("BitRate :"), 60);
}

void TForm1::AudioInit() {
    Audio = new TVAudio(AudioLibrary ? AudioLibrary() : RealBass());
    // The target window is given before Init, so the engine already knows where to send its
    // messages when it starts. If Init throws, AudioEngine is not set and Guard leaves FormCreate
    // with Ready still false.
    Audio->Wnd = Handle();
    Audio->Init();
    AudioEngine = Audio;
    // The slider's signal is already connected, so a change to 50 runs spSkinSlider1Change, which
    // passes the volume to the engine and shows "50%". This is why Audio is assigned first.
    spSkinSlider1->setValue(50);
}

void TForm1::TreeView1Change(QTreeWidgetItem* node) {
    if (!Ready) return;
    ListView1->clearSelection();
    // The old rows go before any lookup, so a genre without an id list, such as a heading that has
    // none, leaves an empty list and not the previous genre's stations.
    ListView1->setRowCount(0);
    if (!node || !StationIds) return;
    // The key is the item's stored 8-bit text, not the one on screen, so it matches the resource
    // byte for byte.
    const TVArrPtr ids = StationIds->GetArr(TVTreeView::TextOf(node));
    if (!ids) return;

    ListArr = TVArr::Create();
    for (int i = 0; i < ids->Count(); ++i) {
        const std::string id = ids->Get(std::to_string(i));
        const TVArrPtr station = Catalog ? Catalog->GetArr("id_" + id) : nullptr;
        if (!station) continue;  // an id without a station in the catalog is left out
        // Keys come from the current count, which keeps them without gaps when an id is left out.
        // With ids 17, 99 and 42 and no "id_99" in the catalog, "0" is station 17 and "1" is
        // station 42, and each key equals its row number.
        ListArr->PutArr(std::to_string(ListArr->Count()), station);
    }

    // The rows have to exist before setItem can fill them; the table then owns the items.
    ListView1->setRowCount(ListArr->Count());
    for (int i = 0; i < ListArr->Count(); ++i) {
        const TVArrPtr station = ListArr->GetArr(i);
        auto* caption = new QTableWidgetItem(FromAnsi(station->Get("station")));
        // The row carries its station along, so RowData gets it from the cell without consulting
        // ListArr.
        caption->setData(Qt::UserRole, QVariant::fromValue(station));
        ListView1->setItem(i, StationColumn ? StationColumn->Index : 0, caption);
        ListView1->setItem(i, GenresColumn ? GenresColumn->Index : 1, new QTableWidgetItem(FromAnsi(station->Get("genres"))));
        ListView1->setItem(i, BitRateColumn ? BitRateColumn->Index : 2, new QTableWidgetItem(FromAnsi(station->Get("bitrate"))));
    }
}

TVArrPtr TForm1::RowData(int row) const {
    // A negative row or a missing cell gives null, which PlayButtonClick takes as nothing to play.
    const QTableWidgetItem* item = row >= 0 ? ListView1->item(row, 0) : nullptr;
    return item ? item->data(Qt::UserRole).value<TVArrPtr>() : nullptr;
}

void TForm1::PlayButtonClick() {
    const TVArrPtr station = RowData(ListView1->SelectedRow());
    if (!station) return;
    Memo1->SetText(FromAnsi(station->Get("station") + "\r" + station->Get("url")));
    if (!Audio) return;
    Audio->Play(station->Get("url"), {station->Get("station"), station->Get("bitrate")});
    Playing = true;
    PlayingStation = station;
    SongOfEarlierPlay = !Label3->Caption().isEmpty();
    ++Track;
    emit PlayerChanged();
}

QString TForm1::PlayingSong() const {
    return Playing && !SongOfEarlierPlay ? Label3->Caption() : QString();
}

QString TForm1::TrayToolTip() const {
    if (!Playing || !PlayingStation) return windowTitle();
    // A tooltip is one short line each: a title longer than the tray shows is cut.
    const auto line = [](QString text) {
        constexpr qsizetype longest = 127;
        if (text.size() <= longest) return text;
        qsizetype cut = longest - 1;
        if (text[cut - 1].isHighSurrogate()) --cut;
        return text.left(cut) + QChar(0x2026);
    };
    // The first line decides whether the tip is read as rich text; the station's name
    // is the catalog's, so a song holding "<b>" is shown as it stands.
    QString tip = line(FromAnsi(PlayingStation->Get("station")));
    const QString song = PlayingSong();
    if (!song.isEmpty()) tip += QLatin1Char('\n') + line(song);
    return tip;
}

// Stop stops: the pending connection is cancelled and the playing stream freed, so
// the sound ends now. The labels and the memo keep what they show.
void TForm1::StopButtonClick() {
    if (Audio) Audio->Stop();
    // The engine is told to stop in any case, but listeners hear of it only when Playing really
    // changes; a second Stop, or one after a failed connection, sends no signal.
    if (Playing) {
        Playing = false;
        emit PlayerChanged();
    }
}

void TForm1::spSkinSlider1Change() {
    const int volume = spSkinSlider1->value();
    if (Audio) Audio->SetVolume(volume);
    // The caption follows the slider even when there is no engine: 35 shows as "35%".
    VolumeStatic->SetCaption(QString::number(volume) + QLatin1Char('%'));
}

void TForm1::HarbeckLabelClick() { sys::OpenUrl(std::string(build::SiteUrl)); }

std::intptr_t TForm1::WndProc(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
    if (message != StatusMessage) return 0;
    // A status of an older connection (a Play or Stop came after it was sent) is dropped
    // here, where no later Play can slip in between the check and the labels.
    if (StatusGeneration(wparam) != (Audio ? Audio->CurrentGeneration() : 0)) return 0;
    Guard([&] {
        const auto text = [lparam] {
            const auto* p = reinterpret_cast<const char*>(lparam);
            return p ? FromAnsi(p) : QString();
        };
        switch (StatusCode(wparam)) {
        case StatusConnecting:
            Label4->SetCaption(QStringLiteral("connecting..."));
            Label3->SetCaption(QString());
            SongOfEarlierPlay = false;
            Label5->SetCaption(QString());
            emit PlayerChanged();
            break;
        case StatusUnavailable:
            Label4->SetCaption(QStringLiteral("temporary unavailable"));
            Playing = false;
            emit PlayerChanged();
            break;
        case StatusBuffering:
            Label4->SetCaption(QStringLiteral("buffering... %1%").arg(static_cast<int>(lparam)));
            break;
        case StatusStation:
            Label4->SetCaption(text());
            break;
        case StatusBitrate:
        case StatusServer:
            Label5->SetCaption(text());
            break;
        case StatusTitle: {
            const auto* title = reinterpret_cast<const char*>(lparam);
            const QString song = title ? SongText(title) : QString();
            if (song != Label3->Caption()) {
                Label3->SetCaption(song);
                SongOfEarlierPlay = false;
                ++Track;
                emit PlayerChanged();
            }
            break;
        }
        default:
            break;
        }
    });
    return 0;
}

void TForm1::showEvent(QShowEvent* event) {
    // Centred on the first show only, so a window that is hidden and shown again stays where the
    // user put it.
    if (!Centred) {
        Centred = true;
        if (QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            // The available area leaves out panels and docks. For an area of 1920 x 1040 at the
            // origin the centre is (959, 519), so a 900 x 440 window goes to (509, 299).
            move(area.center() - QPoint(width() / 2, height() / 2));
        }
    }
    QWidget::showEvent(event);
}

void TForm1::closeEvent(QCloseEvent* event) {
    event->accept();
    // Once EndProcessWhenClosed has been called for this window, this emission does not return;
    // without that connection the window simply closes.
    emit Closed();
}
