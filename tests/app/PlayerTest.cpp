// The player side of the real window (offscreen) over a scripted audio library:
// Play and Stop clicked through their masks, the status display, the volume slider,
// the site link, the check-in step, and the end of the process when the window closes.
#include "BuildSettings.h"
#include "AppTestSupport.h"
#include "FakeBass.h"

#include <TVErrors.h>

#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>

#include <cstring>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

const QPoint PlayDisc(301, 327);
const QPoint StopDisc(334, 327);

// The order is Label4, Label5, Label3, not the numeric one. Empty labels still leave their bars,
// so a form with no texts gives "||".
std::string Lines(TForm1& form) {
    return form.Label4->text().toStdString() + "|" + form.Label5->text().toStdString() + "|" +
           form.Label3->text().toStdString();
}

// Routes the window's messages through a recorder of what the labels show after each
// status, then on to the window as before.
void RecordStatuses(TForm1& form, std::vector<std::string>& log) {
    // The recorder takes over the window's handle, so it must pass each message to WndProc itself.
    // It does so before reading the labels, which is why an entry shows the state after the
    // status. Both the form and the log are held by reference.
    RegisterWindow(form.Handle(), &form, [&form, &log](std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
        const std::intptr_t result = form.WndProc(message, wparam, lparam);
        if (message == StatusMessage) log.push_back(Lines(form));
        return result;
    });
}

// A station of the shipped catalog, with a script for its address.
struct Station {
    std::string name, url;
};

// Selecting the label comes first, because the row is then looked up in the list it leaves. The
// script is stored under the station's address before the caller clicks Play, so the connection
// finds it. A row without data gives an empty Station, which a caller can detect by its empty url.
Station PickStation(TForm1& form, const QString& label, int row, fake::StreamScript script) {
    SelectLabel(form, label);
    form.ListView1->selectRow(row);
    const TVArrPtr station = form.RowData(row);
    if (!station) return {};
    fake::Script(station->Get("url"), std::move(script));
    return {station->Get("station"), station->Get("url")};
}

fake::StreamScript JazzRadio() {
    fake::StreamScript s;
    s.statusLines = {"HTTP/1.0 200 OK"};
    s.passes = {{1000, 400, 0}, {1000, 750, 0}, {1000, 760, 0}};  // 40, 75, 76 %
    // The second tag is a decoy: a match that ignored case would put "Loud" in the station line.
    // The genre appears in none of the expected labels.
    s.icy = std::vector<std::string>{"icy-name: Jazz Radio", "ICY-NAME:Loud", "icy-br:128", "icy-genre:jazz"};
    s.meta = "StreamTitle='Artist - Song';StreamUrl='';";
    return s;
}

// Sends a status from another thread, as the engine's workers do, with its text in a
// buffer that is overwritten as soon as the send returns.
void SendFromWorker(TForm1& form, std::uintptr_t code, const char* text, std::intptr_t number = 0) {
    // The lambda holds the arguments by reference. That stays valid even when the assertion below
    // returns early, because the destructor of a future from std::async waits for the task to end.
    auto sent = std::async(std::launch::async, [&] {
        char buffer[128] = {};
        // At most 127 characters are copied into the zeroed buffer, so the text is always
        // terminated.
        if (text) std::strncpy(buffer, text, sizeof buffer - 1);
        // The last argument carries either the address of the text or the number itself, as with
        // the 76 of a buffering status.
        sys::SendMessage(form.Handle(), StatusMessage, code, text ? reinterpret_cast<std::intptr_t>(buffer) : number);
        // If the window kept the pointer instead of taking the text during the send, a label would
        // show a run of X. The last byte stays zero, so even that run would end.
        std::memset(buffer, 'X', sizeof buffer - 1);
    });
    // Polling with a zero timeout keeps the condition from blocking this thread, which owns the
    // window the worker is sending to. A failure here returns only from this helper; the calling
    // test goes on.
    ASSERT_TRUE(WaitFor([&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
}

}  // namespace

using PlayerTest = FormTest;

TEST_F(PlayerTest, PlayShowsTheConnectionAsItGoes) {
    REQUIRE_CATALOG();
    auto form = MakeForm();
    Show(*form);
    std::vector<std::string> log;
    RecordStatuses(*form, log);
    const Station station = PickStation(*form, "Jazz", 0, JazzRadio());
    ASSERT_FALSE(station.url.empty());

    ClickAt(*form, PlayDisc);
    EXPECT_EQ(form->Memo1->Text().toStdString(), station.name + "\r" + station.url) << "one CR, no line feed";
    ASSERT_TRUE(WaitFor([&] { return fake::Playing(station.url) && form->Audio->PendingWorker() == nullptr; }));
    const std::vector<std::string> expected = {
        "connecting...||",
        "connecting...|HTTP/1.0 200 OK|",
        "buffering... 40%|HTTP/1.0 200 OK|",
        "buffering... 75%|HTTP/1.0 200 OK|",
        "buffering... 76%|HTTP/1.0 200 OK|",
        " Jazz Radio|HTTP/1.0 200 OK|",  // the blank after the colon stays; "ICY-NAME:" is not a name tag
        " Jazz Radio|bitrate: 128|",
        " Jazz Radio|bitrate: 128|Artist - Song",
    };
    EXPECT_EQ(log, expected);

    // Each title change, reported on a library thread, reaches the song line.
    std::uint32_t handle = 0, user = 0;
    KSBASS_SYNCPROC* sync = nullptr;  // set by the worker's last step, after the first title
    ASSERT_TRUE(WaitFor([&] { return (sync = fake::Sync(station.url, &handle, &user)) != nullptr; }))
        << "the metadata sync was never set";
    struct Change {
        const char* meta;
        const char* song;  // the song line afterwards, UTF-8
    };
    const Change changes[] = {
        {"StreamTitle='A;B';StreamUrl='';", "A;B"},
        {"StreamTitle='Caf\xe9 Noir';", "Caf\xc3\xa9 Noir"},  // not UTF-8: Windows-1252
        {"StreamTitle='Caf\xc3\xa9';", "Caf\xc3\xa9"},
        // Icecast's references for what a Latin-1 mount lacks, in a Latin-1 text.
        {"StreamTitle='Mot\xf6rhead &#8211; Caf&#xe9; &amp; Co';", "Mot\xc3\xb6rhead \xe2\x80\x93 Caf\xc3\xa9 & Co"},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.meta);
        std::thread library([&] { sync(KSBASS_SYNC_META, handle, reinterpret_cast<std::uintptr_t>(c.meta), user); });
        EXPECT_TRUE(WaitFor([&] { return log.size() > expected.size(); }));
        library.join();
        EXPECT_EQ(form->Label3->text().toStdString(), c.song);
        log.resize(expected.size());
    }

    // Play again on the station that plays: the labels start over with the new connection.
    log.clear();
    ClickAt(*form, PlayDisc);
    ASSERT_TRUE(WaitFor([&] { return form->Audio->PendingWorker() == nullptr && log.size() == expected.size(); }));
    EXPECT_EQ(log, expected);
}

TEST_F(PlayerTest, PlayWithNothingSelectedDoesNothing) {
    REQUIRE_CATALOG();
    auto form = MakeForm();
    Show(*form);
    SelectLabel(*form, "Jazz");
    ClickAt(*form, PlayDisc);
    // Gives a status that was wrongly queued the chance to arrive before the checks that nothing
    // happened.
    QCoreApplication::processEvents();
    // The memo still holds its initial text, so Play wrote no station into it.
    EXPECT_EQ(form->Memo1->Text(), QStringLiteral("Memo1"));
    EXPECT_EQ(form->Audio->PendingWorker(), nullptr);
    EXPECT_TRUE(fake::Played().empty());
    EXPECT_EQ(Lines(*form), "||");
}

TEST_F(PlayerTest, StatusDisplay) {
    auto form = MakeForm();
    struct Case {
        std::uintptr_t code;
        const char* text;  // null: the integer below
        std::intptr_t number;
        const char* lines;  // Label4|Label5|Label3 afterwards, from "4|5|3"
    };
    const Case cases[] = {
        {StatusConnecting, nullptr, 0, "connecting...||"},
        {StatusUnavailable, nullptr, 0, "temporary unavailable|5|3"},
        {StatusBuffering, nullptr, 76, "buffering... 76%|5|3"},
        {StatusBuffering, nullptr, -3, "buffering... -3%|5|3"},
        {StatusStation, " Jazz Radio", 0, " Jazz Radio|5|3"},
        {StatusBitrate, "bitrate: 128", 0, "4|bitrate: 128|3"},
        {StatusTitle, "", 0, "4|5|"},
        {StatusTitle, "Caf\xe9 \x80", 0, "4|5|Caf\xc3\xa9 \xe2\x82\xac"},  // not UTF-8: Windows-1252
        {StatusTitle, "\xd0\x9c\xd0\xb8\xd1\x80", 0, "4|5|\xd0\x9c\xd0\xb8\xd1\x80"},  // UTF-8 stays UTF-8
        {StatusTitle, "Mot\xf6rhead - Caf\xc3\xa9", 0, "4|5|Mot\xc3\xb6rhead - Caf\xc3\xa9"},  // both in one text
        {StatusTitle, "Rock & Roll &#8211; &#60;b&#62;", 0, "4|5|Rock & Roll \xe2\x80\x93 <b>"},  // shown as text
        {StatusStation, "Tom &amp; Jerry", 0, "Tom &amp; Jerry|5|3"},  // a station's name has no references
        {StatusServer, "HTTP/1.1 200 OK", 0, "4|HTTP/1.1 200 OK|3"},
        {5, "x", 0, "4|5|3"},  // codes the engine never sends change nothing
        {6, "x", 0, "4|5|3"},
        {9, "x", 0, "4|5|3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " " << (c.text ? c.text : ""));
        form->Label4->SetCaption("4");
        form->Label5->SetCaption("5");
        form->Label3->SetCaption("3");
        SendFromWorker(*form, c.code, c.text, c.number);
        EXPECT_EQ(Lines(*form), c.lines);
    }
    // Another message, and a status sent on the window's own thread.
    sys::SendMessage(form->Handle(), StatusMessage + 1, StatusConnecting, 0);
    EXPECT_EQ(Lines(*form), "4|5|3");
    sys::SendMessage(form->Handle(), StatusMessage, StatusUnavailable, 0);
    EXPECT_EQ(form->Label4->text(), QStringLiteral("temporary unavailable"));
    EXPECT_TRUE(Boxes.empty());
}

TEST_F(PlayerTest, VolumeSlider) {
    auto form = MakeForm();
    Show(*form);
    TspSkinSlider* slider = form->spSkinSlider1;
    // The fake keeps the full history of volumes, so each later comparison also catches a volume
    // set twice or out of turn.
    EXPECT_EQ(fake::Volumes(), std::vector<int>{50}) << "start-up sets 50 once";
    EXPECT_EQ(form->VolumeStatic->text(), QStringLiteral("50%"));
    EXPECT_EQ(slider->minimum(), 0);
    EXPECT_EQ(slider->maximum(), 100);

    struct Case {
        const char* what;
        std::function<void()> act;
        int value;
        std::vector<int> volumes;  // every volume set so far
    };
    // The cases depend on their order, as each starts from the value the last one left. The clamp
    // to 0 is reported because the slider stood at 100, and the key step gives 40 because the
    // click before it gave 50.
    const Case cases[] = {
        {"to 0", [&] { slider->setValue(0); }, 0, {50, 0}},
        {"0 again reports nothing", [&] { slider->setValue(0); }, 0, {50, 0}},
        {"far end", [&] { slider->setValue(100); }, 100, {50, 0, 100}},
        {"past the end is clamped", [&] { slider->setValue(150); }, 100, {50, 0, 100}},
        {"below 0 is clamped", [&] { slider->setValue(-20); }, 0, {50, 0, 100, 0}},
        {"click near the right end", [&] { ClickAt(*form, QPoint(400 + 133, 313 + 8)); }, 100, {50, 0, 100, 0, 100}},
        {"click in the middle", [&] { ClickAt(*form, QPoint(400 + 69, 313 + 8)); }, 50, {50, 0, 100, 0, 100, 50}},
        {"a step left by key", [&] { QTest::keyClick(slider, Qt::Key_Left); }, 40, {50, 0, 100, 0, 100, 50, 40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.act();
        EXPECT_EQ(slider->value(), c.value);
        EXPECT_EQ(form->VolumeStatic->text(), QString::number(c.value) + '%');
        EXPECT_EQ(fake::Volumes(), c.volumes);
    }

    // Dragging moves in whole steps of 10 and reports each step once.
    const QPoint from = InWindow(*form, QPoint(400 + 5, 313 + 8));
    QTest::mousePress(form->windowHandle(), Qt::LeftButton, Qt::NoModifier, from);
    // The pointer travels 126 pixels over ten steps, about 12.6 pixels each, so moves of 3 pixels
    // cannot skip a step. Several moves fall within the same step and must not report it again.
    for (int x = 0; x <= 126; x += 3) QTest::mouseMove(form->windowHandle(), from + QPoint(x, 0));
    QTest::mouseRelease(form->windowHandle(), Qt::LeftButton, Qt::NoModifier, from + QPoint(126, 0));
    const std::vector<int> volumes = fake::Volumes();
    // Seven volumes were set before the drag: the one at start-up and six from the cases. The
    // drag's own list begins with 0 because the press near the left end already moves the slider
    // there from 40.
    const std::vector<int> dragged(volumes.begin() + 7, volumes.end());
    EXPECT_EQ(dragged, (std::vector<int>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
}

TEST_F(PlayerTest, StopSilencesAndKeepsTheTexts) {
    REQUIRE_CATALOG();
    auto form = MakeForm();
    Show(*form);
    const Station station = PickStation(*form, "Jazz", 0, JazzRadio());
    ClickAt(*form, PlayDisc);
    ASSERT_TRUE(WaitFor([&] { return fake::Playing(station.url) && form->Audio->PendingWorker() == nullptr; }));
    const std::string lines = Lines(*form);
    const QString memo = form->Memo1->Text();

    ClickAt(*form, StopDisc);
    // Checked before any events are processed, so the click itself must have stopped the sound.
    EXPECT_FALSE(fake::Playing(station.url)) << "the sound ends at once";
    QCoreApplication::processEvents();
    EXPECT_EQ(Lines(*form), lines);
    EXPECT_EQ(form->Memo1->Text(), memo);

    // Stop while connecting: the connection never plays and the labels stay.
    fake::StreamScript slow = JazzRadio();
    // The connection now stays inside the library's open call until Release, which holds the
    // moment between connecting and playing still.
    slow.block = true;
    fake::Script(station.url, slow);
    ClickAt(*form, PlayDisc);
    // Stop must find the worker already inside the open call; without this wait the click could
    // come before it.
    ASSERT_TRUE(WaitFor([&] { return !fake::Opening().empty(); }));
    ClickAt(*form, StopDisc);
    // Released only after Stop, so the cancelled worker gets its stream and has every chance to
    // play it or send more statuses. Neither may happen: the labels stay at "connecting..." and
    // the one stream played is that of the first Play.
    fake::Release(station.url);
    ASSERT_TRUE(WaitFor([&] { return fake::Opening().empty(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(Lines(*form), "connecting...||");
    EXPECT_EQ(fake::Played().size(), 1u);

    // A later Play connects as usual.
    fake::Script(station.url, JazzRadio());
    // The script without the block has replaced the slow one for the same address, so this
    // connection runs through and becomes the second stream played.
    ClickAt(*form, PlayDisc);
    EXPECT_TRUE(WaitFor([&] { return fake::Played().size() == 2u && form->Audio->PendingWorker() == nullptr; }));
}

TEST_F(PlayerTest, PlayWhileConnectingSwitchesStations) {
    REQUIRE_CATALOG();
    auto form = MakeForm();
    Show(*form);
    fake::StreamScript slow = JazzRadio();
    slow.block = true;
    const Station first = PickStation(*form, "Jazz", 0, slow);
    ClickAt(*form, PlayDisc);
    ASSERT_TRUE(WaitFor([&] { return !fake::Opening().empty(); }));

    fake::StreamScript other = JazzRadio();
    // There is no blank after the colon here, so the label shows "Other" without the leading blank
    // that " Jazz Radio" has.
    other.icy = std::vector<std::string>{"icy-name:Other"};
    const Station second = PickStation(*form, "Jazz", 1, other);
    ClickAt(*form, PlayDisc);
    EXPECT_EQ(form->Memo1->Text().toStdString(), second.name + "\r" + second.url) << "the memo changes at once";
    // The first connection is still held in its open call at this point, so the second must be
    // able to play without waiting for it.
    ASSERT_TRUE(WaitFor([&] { return fake::Playing(second.url) && form->Audio->PendingWorker() == nullptr; }));
    EXPECT_EQ(form->Label4->text(), QStringLiteral("Other"));

    // The first stream opens only now, with the second already playing, so a late result would
    // show itself by playing or by overwriting the station's name.
    fake::Release(first.url);
    ASSERT_TRUE(WaitFor([&] { return fake::Opening().empty(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(fake::Played(), std::vector<std::string>{second.url}) << "the cancelled connection never plays";
    EXPECT_EQ(form->Label4->text(), QStringLiteral("Other"));
}

// The tray icon's tooltip names the station that plays and its song, and the
// program's name while nothing plays.
TEST_F(PlayerTest, TrayTipShowsTheStationAndTheSong) {
    REQUIRE_CATALOG();
    auto form = MakeForm();
    Show(*form);
    const QString idle = QStringLiteral("Kestrune");
    const auto tip = [&] { return form->spTrayIcon1->toolTip(); };
    EXPECT_EQ(tip(), idle);
    const Station station = PickStation(*form, "Jazz", 0, JazzRadio());
    const QString name = QString::fromStdString(station.name);
    ClickAt(*form, PlayDisc);
    EXPECT_EQ(tip(), name) << "at once, before any song";
    ASSERT_TRUE(WaitFor([&] { return form->Label3->text() == "Artist - Song"; }));
    EXPECT_EQ(tip(), name + "\nArtist - Song");

    // Each new song; a song is shown as text, and a very long one is cut.
    std::uint32_t handle = 0, user = 0;
    KSBASS_SYNCPROC* sync = nullptr;  // set by the worker's last step, after the first title
    ASSERT_TRUE(WaitFor([&] { return (sync = fake::Sync(station.url, &handle, &user)) != nullptr; }))
        << "the metadata sync was never set";
    const std::string longTitle(300, 'x');
    struct Change {
        std::string meta;
        QString song;  // the tooltip's second line
    };
    const Change changes[] = {
        {"StreamTitle='Other - Tune';", "Other - Tune"},
        {"StreamTitle='<b>Bold</b> &lt;i&gt; Caf\xe9';", QString::fromUtf8("<b>Bold</b> <i> Caf\xc3\xa9")},
        {"StreamTitle='" + longTitle + "';", QString(126, 'x') + QChar(0x2026)},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.meta);
        const QString before = form->Label3->text();
        std::thread library([&] { sync(KSBASS_SYNC_META, handle, reinterpret_cast<std::uintptr_t>(c.meta.c_str()), user); });
        EXPECT_TRUE(WaitFor([&] { return form->Label3->text() != before; }));
        library.join();
        EXPECT_EQ(tip(), name + "\n" + c.song);
        EXPECT_FALSE(Qt::mightBeRichText(tip())) << "read as rich text, the tip would draw the song's tags";
    }

    ClickAt(*form, StopDisc);
    EXPECT_EQ(tip(), idle);
    // Played again: the song line still shows the last song until "connecting...",
    // which the tip never names as the song of the new connection.
    fake::StreamScript slow = JazzRadio();
    slow.block = true;
    fake::Script(station.url, slow);
    ClickAt(*form, PlayDisc);
    EXPECT_EQ(tip(), name);
    ASSERT_TRUE(WaitFor([&] { return !fake::Opening().empty(); }));
    EXPECT_EQ(tip(), name);
    fake::Release(station.url);
    ASSERT_TRUE(WaitFor([&] { return form->Label3->text() == "Artist - Song"; }));
    EXPECT_EQ(tip(), name + "\nArtist - Song");

    // A station that cannot be opened leaves nothing playing.
    fake::Script(station.url, [] {
        fake::StreamScript s;
        s.opens = false;
        return s;
    }());
    ClickAt(*form, PlayDisc);
    ASSERT_TRUE(WaitFor([&] { return form->Label4->text() == "temporary unavailable"; }));
    EXPECT_EQ(tip(), idle);
    EXPECT_TRUE(Boxes.empty());
}

// Listeners copy titles to look songs up: the song line's text is selected with the
// mouse and copied with Ctrl+C or its menu; the line looks as a plain label does.
TEST_F(PlayerTest, TheSongLineCanBeSelectedAndCopied) {
    auto form = MakeForm();
    Show(*form);
    TLabel* song = form->Label3;
    QClipboard* clipboard = QGuiApplication::clipboard();
    const QString title = QString::fromUtf8("Mot\xc3\xb6rhead \xe2\x80\x93 Ace of Spades");

    // It draws exactly as the plain bold label it was, empty at the start, then with
    // songs, long ones cut off the same way.
    TLabel plain(form->ClientArea());
    plain.setFont(song->font());
    plain.setMaximumWidth(song->maximumWidth());
    plain.move(song->pos());
    plain.lower();
    for (const QString& text : {QString(), title, QString(), QString(200, 'W'), QStringLiteral("A & B"), title}) {
        SCOPED_TRACE(text.left(10).toStdString());
        plain.SetCaption(text);
        if (text != title) song->SetCaption(text);
        else SendFromWorker(*form, StatusTitle, "Mot\xf6rhead &#8211; Ace of Spades");
        ASSERT_EQ(song->text(), text);
        EXPECT_EQ(song->size(), plain.size());
        EXPECT_EQ(song->grab().toImage(), plain.grab().toImage());
    }

    // A click gives it the focus; the Tab key never stops there.
    EXPECT_EQ(song->focusPolicy(), Qt::ClickFocus);
    form->activateWindow();
    for (int i = 0; i < 10; ++i) {
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : form.get(), Qt::Key_Tab);
        EXPECT_NE(QApplication::focusWidget(), song) << "Tab reached the song line";
    }

    struct Case {
        const char* what;
        std::function<void()> act;
        QString copied;
    };
    const QPoint word(song->fontMetrics().horizontalAdvance(QStringLiteral("Mot")), song->height() / 2);
    const Case cases[] = {
        {"Ctrl+C with nothing selected copies the whole line",
         [&] {
             QTest::mouseClick(song, Qt::LeftButton, Qt::NoModifier, QPoint(1, song->height() / 2));
             QTest::keyClick(song, Qt::Key_C, Qt::ControlModifier);
         },
         title},
        {"a double click selects a word, Ctrl+C copies it",
         [&] {
             QTest::mouseDClick(song, Qt::LeftButton, Qt::NoModifier, word);
             QTest::keyClick(song, Qt::Key_C, Qt::ControlModifier);
         },
         QString::fromUtf8("Mot\xc3\xb6rhead")},
        {"the menu's Copy copies the selection",
         [&] {
             song->setSelection(static_cast<int>(title.indexOf(QStringLiteral("Ace"))), 13);
             QContextMenuEvent menu(QContextMenuEvent::Mouse, word, song->mapToGlobal(word));
             QApplication::sendEvent(song, &menu);
             ASSERT_TRUE(WaitFor([&] { return song->Menu()->isVisible(); }));
             song->CopyAction->trigger();
             song->Menu()->hide();
         },
         QStringLiteral("Ace of Spades")},
        {"Select All, then Copy",
         [&] {
             song->setSelection(0, 3);
             song->SelectAllAction->trigger();
             song->CopyAction->trigger();
         },
         title},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clipboard->setText(QStringLiteral("before"));
        c.act();
        EXPECT_EQ(clipboard->text(), c.copied);
    }
    QStringList items;
    for (QAction* action : song->Menu()->actions()) items << action->text() + QLatin1Char('|') + action->shortcut().toString();
    EXPECT_EQ(items, (QStringList{"&Copy|Ctrl+C", "Select &All|Ctrl+A"}));
    EXPECT_EQ(song->Menu()->styleSheet(), form->spSkinData1->MenuStyle()) << "drawn as the window's other menus";

    // An empty line copies nothing.
    song->SetCaption(QString());
    clipboard->setText(QStringLiteral("before"));
    QTest::keyClick(song, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(clipboard->text(), QStringLiteral("before"));
    EXPECT_TRUE(Boxes.empty());
}

TEST_F(PlayerTest, SiteLinkOpensTheSite) {
    auto form = MakeForm();
    Show(*form);
    // What the user clicks is the site's name (its text is checked with the layout).
    ASSERT_GT(form->HarbeckLabel->text().size(), 4) << "no link to click";
    const QRect link = form->HarbeckLabel->geometry();
    ClickAt(*form, link.center());
    EXPECT_EQ(Urls, std::vector<std::string>{std::string(build::SiteUrl)});
    // Six pixels up and left of the label's corner is outside the link, so the count of opened
    // addresses stays at one.
    ClickAt(*form, link.topLeft() - QPoint(6, 6));
    EXPECT_EQ(Urls.size(), 1u);
}

// An error a handler raises, whatever its type, is shown in the error box; the handler
// stops and the window goes on (Qt never sees it: it would end the process).
TEST_F(PlayerTest, HandlerErrorsOfAnyTypeReachTheErrorBox) {
    struct NotAnException {};
    struct Case {
        const char* name;
        std::function<void()> raise;
        const char* box;
    };
    const Case cases[] = {
        {"std::exception", [] { throw std::runtime_error("No browser"); }, "No browser."},
        {"an int", [] { throw 42; }, "Unknown error."},
        {"a type of its own", [] { throw NotAnException{}; }, "Unknown error."},
    };
    auto form = MakeForm();
    Show(*form);
    const QPoint link = form->HarbeckLabel->geometry().center();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Boxes.clear();
        sys::Handlers h = QtHandlers();
        h.messageBox = [this](const sys::MessageBoxRequest& request) { Boxes.push_back(request); };
        h.openUrl = [&c](const std::string&) { c.raise(); };
        sys::SetHandlers(h);
        ClickAt(*form, link);
        ASSERT_EQ(Boxes.size(), 1u);
        EXPECT_EQ(Boxes[0].text, c.box);
        EXPECT_EQ(Boxes[0].caption, "Kestrune");
        EXPECT_EQ(Boxes[0].icon, sys::BoxIcon::Error);
    }
    // The window goes on: the next click opens the site.
    sys::Handlers h = QtHandlers();
    h.messageBox = [this](const sys::MessageBoxRequest& request) { Boxes.push_back(request); };
    h.openUrl = [this](const std::string& url) { Urls.push_back(url); };
    h.exitProcess = [](int code) { throw ProcessExit{code}; };
    sys::SetHandlers(h);
    ClickAt(*form, link);
    EXPECT_EQ(Urls, std::vector<std::string>{std::string(build::SiteUrl)});
}

TEST_F(PlayerTest, CheckInIsTheLastStartUpStep) {
    REQUIRE_CATALOG();
    for (bool hide : {false, true}) {
        SCOPED_TRACE(hide ? "production" : "development");
        bool readyBefore = false, catalogBefore = false;
        // The hook must be set before MakeForm, which runs it during start-up. It refers to
        // variables of this loop pass, so it is replaced before it could run again.
        StartupCheckIn = [&](const std::function<void()>& hideMemo) {
            // The check-in runs before MakeForm has returned, so the form can be reached only
            // through the global Form1.
            readyBefore = Form1 && Form1->Ready && Form1->Audio && Form1->Catalog && Form1->StationIds;
            catalogBefore = Form1 && Form1->TreeView1->topLevelItemCount() == 12;
            if (hide) hideMemo();
        };
        auto form = MakeForm();
        EXPECT_TRUE(readyBefore);
        EXPECT_TRUE(catalogBefore);
        // Before Show, isVisible is false for the memo either way; isHidden tells whether it was
        // hidden explicitly.
        EXPECT_EQ(form->Memo1->isHidden(), hide);
        Show(*form);
        EXPECT_EQ(form->Memo1->isVisible(), !hide);
    }

    // An error out of the check-in is reported like any start-up error.
    StartupCheckIn = [](const std::function<void()>&) { throw ECompressionError("Error"); };
    // Empties the record so that the count below covers this start alone.
    Boxes.clear();
    auto form = MakeForm();
    ASSERT_EQ(Boxes.size(), 1u);
    // The exception's text is "Error"; the full stop is added when it is reported.
    EXPECT_EQ(Boxes[0].text, "Error.");
    EXPECT_EQ(Boxes[0].caption, "Kestrune");
    // The failed check-in does not undo the start-up: the form still counts as ready.
    EXPECT_TRUE(form->Ready);
}

TEST_F(PlayerTest, ClosingEndsTheProcessAtOnce) {
    REQUIRE_CATALOG();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* what;
        bool block;  // the worker waits inside the library
        bool hold;   // the worker keeps sending buffering statuses to the window
    };
    for (const Case& c : {Case{"while the stream opens", true, false}, Case{"while it buffers", false, true},
                          Case{"while it plays", false, false}}) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                sys::Handlers h = QtHandlers();  // the real end of the process
                h.messageBox = [](const sys::MessageBoxRequest&) {};
                sys::SetHandlers(h);
                auto form = MakeForm();
                EndProcessWhenClosed(*form);
                Show(*form);
                fake::StreamScript script = JazzRadio();
                script.block = c.block;
                if (c.hold) script.passes = std::vector<fake::Positions>(1000000, {1000, 100, 0});  // 10 %
                const Station station = PickStation(*form, "Jazz", 0, script);
                ClickAt(*form, PlayDisc);
                // A wait that ran out ends the child with 8 instead of 0.
                if (c.block && !WaitFor([] { return !fake::Opening().empty(); })) std::_Exit(8);
                if (c.hold && !WaitFor([&] { return form->Label4->text() == QStringLiteral("buffering... 10%"); }))
                    std::_Exit(8);
                if (!c.block && !c.hold && !WaitFor([&] { return fake::Playing(station.url); })) std::_Exit(8);
                form->close();
                std::_Exit(7);  // not reached when closing ends the process
            },
            testing::ExitedWithCode(0), "");
    }
}
