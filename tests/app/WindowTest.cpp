// The main window in-process (offscreen): its controls, the genre tree, the station
// list, start-up failures, the masked buttons, the scroll bars, caption and tray.
#include "BuildSettings.h"
#include "AppTestSupport.h"

#include <QRegularExpression>
#include <ExpectedGenres.h>

#include <TVErrors.h>
#include <TVTreeUnit.h>

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFontInfo>
#include <QHeaderView>
#include <QResource>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <fstream>
#include <iterator>

namespace {

// The pointers are borrowed from the strings that ExpectedGenreTree() hands out, so those strings
// must outlive any Genre built from them.
struct Genre {
    const char* name;
    std::vector<const char*> subGenres;
};

// The tree as the window shows it: the catalog's genre tree without its empty groups.
const std::vector<Genre>& ExpectedGenres() {
    // The lambda runs once, on the first call; later calls get a reference to the same vector, so
    // a test may hold on to it.
    static const std::vector<Genre> genres = [] {
        std::vector<Genre> shown;
        for (const auto& [genre, subs] : ExpectedGenreTree()) {
            // A genre with no sub-genres gets no item in the window's tree, so it must not take up
            // a position here: the tests compare by index.
            if (subs.empty()) continue;
            Genre g{genre.c_str(), {}};
            for (const std::string& sub : subs) g.subGenres.push_back(sub.c_str());
            shown.push_back(std::move(g));
        }
        return shown;
    }();
    return genres;
}

// Reads the cells from the top row down, in the order shown. A row with no item in this column
// would give a null pointer here, so the list must have filled each cell.
std::vector<QString> Column(TForm1& form, int column) {
    std::vector<QString> texts;
    for (int row = 0; row < form.ListView1->rowCount(); ++row) texts.push_back(form.ListView1->item(row, column)->text());
    return texts;
}

// A failed ASSERT returns from this helper and not from the test that called it. The bytes reach
// the disk when `file` closes at the end of the function, so a form made afterwards reads them
// whole.
void WriteFile(const QString& path, const std::string& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes.data(), static_cast<qint64>(bytes.size()));
}

// A catalog of our own, small enough to read: two genres, three stations, and an
// index with an id that has no station.
// "7" is a genre whose label reads as a number: the index takes it as a position.
const std::string FixtureGenres = "a:3;k:4;Jazz;a:1;k:1;0;s:5;Swing;k:1;7;a:1;k:1;0;s:4;Soul;k:4;News;a:0;";
// The two entries are laid out differently on purpose of the checks: id_1 spreads its values over
// indented CRLF lines and holds an escaped ampersand, id_2 stands on one line. Both must come out
// as bare text, "Blue & Gold" and "128" for the first, "Second" and "64" for the other.
const std::string FixtureStations =
    "<?xml version=\"1.0\"?>\r\n<root>\r\n"
    "\t<id_1>\r\n\t\t<station>\r\n\t\t\tBlue &amp; Gold\r\n\t\t</station>\r\n\t\t<bitrate>\r\n\t\t\t128\r\n\t\t</bitrate>\r\n"
    "\t\t<stationid>\r\n\t\t\t1\r\n\t\t</stationid>\r\n\t\t<genres>\r\n\t\t\t[Jazz Swing]\r\n\t\t</genres>\r\n"
    "\t\t<url>\r\n\t\t\thttp://127.0.0.1:1/blue\r\n\t\t</url>\r\n\t</id_1>\r\n"
    "\t<id_2><station>Second</station><bitrate>64</bitrate><stationid>2</stationid><genres>[Jazz]</genres>"
    "<url>http://127.0.0.1:1/second</url></id_2>\r\n"
    "</root>";
// "Jazz" names the ids 2, 9 and 1 in that order, "Swing" names id 1 again, and there is no key
// "7". With two keys in the array, position 7 is out of bounds.
const std::string FixtureIds = "a:2;k:4;Jazz;a:3;k:1;0;s:1;2;k:1;1;s:1;9;k:1;2;s:1;1;k:5;Swing;a:1;k:1;0;s:1;1;";

}  // namespace

using WindowTest = FormTest;

TEST_F(WindowTest, ControlsStandAtTheirPlaces) {
    auto form = MakeForm();
    EXPECT_EQ(form->ClientArea()->size(), QSize(837, 374));
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Kestrune"));
    EXPECT_EQ(form->minimumSize(), form->maximumSize()) << "fixed size";
    // The caption is a widget of the skin form, so the platform's own frame has to be off.
    EXPECT_TRUE(form->windowFlags() & Qt::FramelessWindowHint);

    struct Place {
        const char* name;
        QRect rect;
    };
    const Place places[] = {
        {"spSkinBevel1", {4, 3, 233, 369}},     {"TreeView1", {8, 8, 224, 360}},
        {"spSkinScrollBar2", {237, 3, 19, 366}}, {"spSkinBevel2", {259, 3, 556, 145}},
        {"ListView1", {263, 7, 547, 137}},       {"spSkinScrollBar1", {816, 3, 19, 144}},
        {"spSkinBevel3", {259, 150, 556, 220}},  {"Memo1", {264, 159, 544, 60}},
        {"Shape1", {270, 287, 274, 69}},         {"PlayButton", {275, 309, 200, 37}},
        {"StopButton", {308, 309, 200, 37}},     {"spSkinSlider1", {400, 313, 137, 27}},
    };
    for (const Place& p : places) {
        SCOPED_TRACE(p.name);
        // findChild looks a control up by its objectName, so the table pins those names as well as
        // the places. A missing control ends the test, because the next lines use the pointer.
        auto* control = form->ClientArea()->findChild<QWidget*>(QLatin1String(p.name));
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->geometry(), p.rect);
        EXPECT_EQ(control->accessibleName(), QLatin1String(p.name));
    }

    // Labels: place, caption, and at least the room the table gives them.
    struct LabelCase {
        TLabel* label;
        QPoint at;
        QString caption;
        bool bold;
    };
    const LabelCase labels[] = {
        {form->Label1, {269, 231}, "Station :", false}, {form->Label4, {313, 231}, "", true},
        {form->Label2, {270, 246}, "Bitrate :", false}, {form->Label5, {313, 247}, "", true},
        {form->Label9, {270, 261}, "Song :", false},    {form->Label3, {313, 262}, "", true},
        {form->Label7, {287, 295}, "Play :", false},    {form->Label8, {322, 295}, "Stop :", false},
        {form->Label6, {410, 297}, "Volume :", false},  {form->VolumeStatic, {455, 298}, "50%", false},
    };
    for (const LabelCase& c : labels) {
        SCOPED_TRACE(c.label->objectName().toStdString());
        EXPECT_EQ(c.label->pos(), c.at);
        EXPECT_EQ(c.label->text(), c.caption);
        EXPECT_EQ(c.label->font().bold(), c.bold);
        // For an empty caption the advance is 0, so this constrains just the labels that start
        // with text.
        EXPECT_GE(c.label->width(), QFontMetrics(c.label->font()).horizontalAdvance(c.caption));
    }
    EXPECT_EQ(form->Memo1->Text(), QStringLiteral("Memo1"));
    EXPECT_TRUE(form->HarbeckLabel->font().underline());
    EXPECT_EQ(form->HarbeckLabel->cursor().shape(), Qt::PointingHandCursor);
    // The caption is the site's address without its scheme and closing slash.
    QString site = QString::fromUtf8(build::SiteUrl.data());
    // The pattern is anchored at the start and ignores case, so a scheme is cut off however it is
    // written and nothing inside the address is touched.
    site.remove(QRegularExpression(QStringLiteral("^https?://"), QRegularExpression::CaseInsensitiveOption));
    while (site.endsWith('/')) site.chop(1);
    // With an empty address the checks below would pass for an empty label and prove nothing.
    ASSERT_FALSE(site.isEmpty());
    EXPECT_EQ(form->HarbeckLabel->text().toStdString(), site.toStdString());
    EXPECT_GE(form->HarbeckLabel->width(), QFontMetrics(form->HarbeckLabel->font()).horizontalAdvance(site));
    // 259 + 556 = 815 is where spSkinBevel3 ends. The label must be wide enough for the address
    // and still stop there, so a longer address can fail here.
    EXPECT_LE(form->HarbeckLabel->geometry().right(), 815);

    // Fonts: the window's plain face at 11 pixels, the tree and list in Arial at 14.
    EXPECT_EQ(form->font().pixelSize(), 11);
    for (QWidget* view : {static_cast<QWidget*>(form->TreeView1), static_cast<QWidget*>(form->ListView1)}) {
        EXPECT_EQ(view->font().family(), QStringLiteral("Arial"));
        // QFontInfo reports the font really in use, while font() reports the one asked for. The
        // family is compared as asked for, so the test does not need Arial to be installed.
        EXPECT_EQ(QFontInfo(view->font()).pixelSize(), 14);
    }

    // Stacking follows the table: a later control lies on top of an earlier one.
    const QObjectList& children = form->ClientArea()->children();
    // Qt keeps child widgets in stacking order, the topmost last, so a larger index means nearer
    // to the user. It matters for Play and Stop: their rectangles span x 275 to 474 and 308 to 507
    // and overlap.
    auto index = [&](QObject* o) { return children.indexOf(o); };
    EXPECT_LT(index(form->Shape1), index(form->PlayButton));
    EXPECT_LT(index(form->PlayButton), index(form->StopButton));
    EXPECT_LT(index(form->StopButton), index(form->spSkinSlider1));
    EXPECT_LT(index(form->spSkinBevel3), index(form->Memo1));

    // A click on one of these must not take the keyboard focus away from the tree or the list.
    for (QWidget* w : {static_cast<QWidget*>(form->PlayButton), static_cast<QWidget*>(form->StopButton),
                       static_cast<QWidget*>(form->spSkinScrollBar1), static_cast<QWidget*>(form->spSkinScrollBar2)})
        EXPECT_EQ(w->focusPolicy(), Qt::NoFocus) << w->objectName().toStdString();
}

TEST_F(WindowTest, GenreTreeFollowsTheResource) {
    REQUIRE_CATALOG();
    auto form = MakeForm();
    // Boxes collects the message boxes shown, so an empty one means that start-up reported no
    // error.
    EXPECT_TRUE(Boxes.empty());
    const auto& expected = ExpectedGenres();
    // The resource holds 13 top-level entries; "News" is empty and gets no item, which leaves 12.
    ASSERT_EQ(form->TreeView1->topLevelItemCount(), 12);
    int children = 0;
    for (int i = 0; i < 12; ++i) {
        QTreeWidgetItem* genre = form->TreeView1->topLevelItem(i);
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(genre->text(0), QString::fromUtf8(expected[i].name));
        EXPECT_FALSE(genre->isExpanded());
        // This has to be an ASSERT: the loop below indexes subGenres up to the tree's child count.
        ASSERT_EQ(genre->childCount(), static_cast<int>(expected[i].subGenres.size()));
        for (int j = 0; j < genre->childCount(); ++j) {
            EXPECT_EQ(genre->child(j)->text(0), QString::fromUtf8(expected[i].subGenres[j]));
            EXPECT_EQ(genre->child(j)->childCount(), 0);
        }
        children += genre->childCount();
    }
    EXPECT_EQ(children, 52);
    EXPECT_EQ(FindLabel(*form, "News"), nullptr);
    // Start-up selects nothing, so the list stays empty although the form is ready to handle a
    // selection.
    EXPECT_TRUE(form->TreeView1->selectedItems().isEmpty());
    EXPECT_EQ(form->ListView1->rowCount(), 0);
    EXPECT_TRUE(form->Ready);
}

TEST_F(WindowTest, ListColumns) {
    auto form = MakeForm();
    struct ColumnCase {
        TListColumn* column;
        const char* caption;
        int width;
    };
    const ColumnCase columns[] = {
        {form->StationColumn, "Station :", 190}, {form->GenresColumn, "Genres :", 160}, {form->BitRateColumn, "BitRate :", 60}};
    ASSERT_EQ(form->ListView1->columnCount(), 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(columns[i].caption);
        ASSERT_NE(columns[i].column, nullptr);
        EXPECT_EQ(columns[i].column->Index, i);
        EXPECT_EQ(form->ListView1->horizontalHeaderItem(i)->text(), QLatin1String(columns[i].caption));
        EXPECT_EQ(form->ListView1->columnWidth(i), columns[i].width);
    }
    // 190 + 160 + 60 = 410 is less than the list's width of 547. With stretching on, the last
    // column would fill the rest and its width of 60 would not hold.
    EXPECT_FALSE(form->ListView1->horizontalHeader()->stretchLastSection());
}

TEST_F(WindowTest, LoadResourceTextReturnsTheBytesExactly) {
    REQUIRE_CATALOG();
    App();
    struct ResourceCase {
        const char* name;
        std::size_t size;
    };
    // A size of 0 means that no length is pinned: the two station resources are compared with
    // their source files alone, so their contents may change without an edit here.
    for (const ResourceCase& c : {ResourceCase{"GETGENRES", 1158}, {"GETALLSTATIONS", 0}, {"GETALLSTATIONSIDS", 0}}) {
        SCOPED_TRACE(c.name);
        // Binary mode keeps line ends as they are; the comparison is byte for byte.
        std::ifstream source(std::string(KESTRUNE_SOURCE_DIR "/resources/catalog/") + c.name, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
        const std::string loaded = LoadResourceText(c.name);
        EXPECT_EQ(loaded, bytes);
        if (c.size) {
            EXPECT_EQ(loaded.size(), c.size);
        }
    }
    const std::string genres = LoadResourceText("GETGENRES");
    // rfind with position 0 can match at the very start and nowhere else, so this is a "starts
    // with" test.
    EXPECT_EQ(genres.rfind("a:13;k:8;Pop/Rock;a:9;k:1;0;s:6;Oldies;", 0), 0u);
    EXPECT_TRUE(genres.ends_with("k:4;News;a:0;"));
    EXPECT_THROW(LoadResourceText("GETNOTHING"), EResNotFound);

    // Stored zlib-compressed (rcc would use zstd by default).
    for (const char* path : {":/catalog/GETALLSTATIONS", ":/catalog/GETALLSTATIONSIDS", ":/skin/skin.ini"})
        EXPECT_EQ(QResource(QLatin1String(path)).compressionAlgorithm(), QResource::ZlibCompression) << path;
}

TEST_F(WindowTest, StationListForALabel) {
    REQUIRE_CATALOG();
    auto form = MakeForm();
    struct ListCase {
        const char* label;
        int rows;
    };
    // "Jazz" lists its own key's stations, not those of its sub-genres gathered up.
    const ListCase cases[] = {{"Pop/Rock", 114}, {"Jazz", 19}, {"Swing", 1}, {"Big Band", 1}, {"R&B/Soul", 19},
                              {"Hip-Hop/Rap", 1}, {"Film", 0}, {"Contemporary", 0}};
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.label);
        SelectLabel(*form, QString::fromUtf8(c.label));
        ASSERT_EQ(form->ListView1->rowCount(), c.rows);
        // A label without stations may have no id list at all, as "Film" does, and the ASSERT on
        // `ids` below would then fail.
        if (c.rows == 0) continue;

        // Rows follow the id list, each with the station's own array attached.
        const TVArrPtr ids = form->StationIds->GetArr(std::string(c.label));
        ASSERT_NE(ids, nullptr);
        ASSERT_EQ(form->ListArr->Count(), c.rows);
        // Row n can be matched to the n-th id because each id in these lists has a station, which
        // the ASSERT in the loop confirms. An id without one gets no row and would shift the rows
        // after it, as OwnCatalogFromAResourceFolder shows.
        for (int row = 0; row < c.rows; ++row) {
            // The index holds bare ids and the catalog keys them with a prefix: an entry "2" leads
            // to the key "id_2".
            const TVArrPtr station = form->Catalog->GetArr("id_" + ids->Get(std::to_string(row)));
            ASSERT_NE(station, nullptr);
            EXPECT_EQ(form->RowData(row), station) << "shared with the catalog, not copied";
            EXPECT_EQ(form->ListArr->GetArr(std::to_string(row)), station);
            EXPECT_EQ(form->ListView1->item(row, 0)->text().toStdString(), station->Get("station"));
            EXPECT_EQ(form->ListView1->item(row, 1)->text().toStdString(), station->Get("genres"));
            EXPECT_EQ(form->ListView1->item(row, 2)->text().toStdString(), station->Get("bitrate"));
            EXPECT_TRUE(form->ListView1->item(row, 1)->text().startsWith('['));
        }
    }
}

TEST_F(WindowTest, SelectionsReplaceTheListAndShareStations) {
    REQUIRE_CATALOG();
    auto form = MakeForm();
    SelectLabel(*form, "Jazz");
    // The test keeps its own reference, since this array is searched again after the form has
    // moved on to other lists.
    const TVArrPtr jazzList = form->ListArr;
    const std::vector<QString> jazz = Column(*form, 0);

    // A label without an id list empties the rows and keeps the previous list array.
    SelectLabel(*form, "Film");
    EXPECT_EQ(form->ListView1->rowCount(), 0);
    EXPECT_EQ(form->ListArr, jazzList);

    SelectLabel(*form, "Jazz");
    EXPECT_EQ(Column(*form, 0), jazz);
    EXPECT_NE(form->ListArr, jazzList) << "a fresh list array per selection";

    // The one station of "Swing" is also under "Jazz": the same array in both lists.
    SelectLabel(*form, "Swing");
    ASSERT_EQ(form->ListView1->rowCount(), 1);
    const TVArrPtr swing = form->RowData(0);
    bool found = false;
    // Compares the arrays themselves and not their texts: two equal copies of the station would
    // not count as found.
    for (int i = 0; i < jazzList->Count(); ++i) found = found || jazzList->GetArr(i) == swing;
    EXPECT_TRUE(found);

    // Stations whose names are stored with "&amp;" show a plain "&".
    SelectLabel(*form, "Pop/Rock");
    for (const QString& name : Column(*form, 0)) EXPECT_FALSE(name.contains(QStringLiteral("&amp;"))) << name.toStdString();
    EXPECT_EQ(form->ListView1->columnCount(), 3) << "the station id is never shown";
}

TEST_F(WindowTest, SelectionBeforeReadyChangesNothing) {
    REQUIRE_CATALOG();
    auto form = MakeForm();
    SelectLabel(*form, "Jazz");
    ASSERT_EQ(form->ListView1->rowCount(), 19);
    const TVArrPtr list = form->ListArr;
    // With Ready off, the handler must return before it touches the list. Had it run, "Pop/Rock"
    // would show 114 rows, and had it stopped after clearing, there would be none.
    form->Ready = false;
    SelectLabel(*form, "Pop/Rock");
    EXPECT_EQ(form->ListView1->rowCount(), 19) << "not even cleared";
    EXPECT_EQ(form->ListArr, list);
}

TEST_F(WindowTest, OwnCatalogFromAResourceFolder) {
    // Declared before the form, so the folder is still there when the form is destroyed.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    WriteFile(dir.filePath("GETGENRES"), FixtureGenres);
    WriteFile(dir.filePath("GETALLSTATIONS"), FixtureStations);
    WriteFile(dir.filePath("GETALLSTATIONSIDS"), FixtureIds);
    // The root must be set before MakeForm, because the form reads its resources while it is being
    // built.
    SetResourceRoot(dir.path());
    auto form = MakeForm();
    EXPECT_TRUE(Boxes.empty());
    ASSERT_EQ(form->TreeView1->topLevelItemCount(), 2) << "News, an empty array, has no item";

    // Id 9 has no station: it is left out, the others keep the index's order.
    SelectLabel(*form, "Jazz");
    // The index gives 2, 9, 1. Id 2 becomes row 0, id 9 is skipped and id 1 becomes row 1.
    EXPECT_EQ(Column(*form, 0), (std::vector<QString>{"Second", "Blue & Gold"}));
    EXPECT_EQ(Column(*form, 1), (std::vector<QString>{"[Jazz]", "[Jazz Swing]"}));
    EXPECT_EQ(Column(*form, 2), (std::vector<QString>{"64", "128"}));
    EXPECT_EQ(form->ListArr->Count(), 2);
    // Row 1 belongs to the entry at position 2 of the index: rows and ListArr are numbered without
    // the gap that id 9 leaves.
    const TVArrPtr blue = form->RowData(1);
    SelectLabel(*form, "Swing");
    ASSERT_EQ(form->ListView1->rowCount(), 1);
    EXPECT_EQ(form->RowData(0), blue);
    EXPECT_EQ(form->RowData(0), form->Catalog->GetArr("id_1"));

    // An error inside the handler is reported; the handler stops, the window goes on.
    SelectLabel(*form, "7");
    ASSERT_EQ(Boxes.size(), 1u);
    // The text ends in ')', which gets no full stop under the rule that the ErrorBox test pins.
    EXPECT_EQ(Boxes[0].text, "List index out of bounds (7)");
    EXPECT_EQ(Boxes[0].caption, "Kestrune");
    EXPECT_EQ(Boxes[0].icon, sys::BoxIcon::Error);
    // "Swing" had left one row, so the handler cleared the list before its lookup failed.
    EXPECT_EQ(form->ListView1->rowCount(), 0);
    SelectLabel(*form, "Jazz");
    EXPECT_EQ(form->ListView1->rowCount(), 2);
}

// Each case supplies one file more than the one before, so start-up gets one step further. The
// table shows the order: genre tree, columns, Ready and the audio engine, then the stations and
// last the id index.
TEST_F(WindowTest, MissingResourceStopsStartUpAtThatStep) {
    struct Case {
        std::vector<std::pair<const char*, const std::string*>> files;
        const char* box;
        int genres;
        int columns;
        bool ready;
        bool catalog;
    };
    // With no file, there is no tree, no columns and no engine. With the genres alone, the two
    // fixture genres and three columns stand and the form is ready, but Catalog is null. With the
    // stations too, Catalog is set and just the index is absent.
    const Case cases[] = {
        {{}, "Resource GETGENRES not found.", 0, 0, false, false},
        {{{"GETGENRES", &FixtureGenres}}, "Resource GETALLSTATIONS not found.", 2, 3, true, false},
        {{{"GETGENRES", &FixtureGenres}, {"GETALLSTATIONS", &FixtureStations}},
         "Resource GETALLSTATIONSIDS not found.", 2, 3, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box);
        // Boxes keeps its entries from one case to the next, and each case counts its own.
        Boxes.clear();
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        for (const auto& [name, bytes] : c.files) WriteFile(dir.filePath(name), *bytes);
        SetResourceRoot(dir.path());
        auto form = MakeForm();

        ASSERT_EQ(Boxes.size(), 1u);
        EXPECT_EQ(Boxes[0].text, c.box);
        EXPECT_EQ(Boxes[0].caption, "Kestrune");
        EXPECT_EQ(Boxes[0].icon, sys::BoxIcon::Error);
        EXPECT_EQ(form->TreeView1->topLevelItemCount(), c.genres);
        EXPECT_EQ(form->ListView1->columnCount(), c.columns);
        EXPECT_EQ(form->Ready, c.ready);
        EXPECT_EQ(form->Audio != nullptr, c.ready) << "the engine starts after the columns";
        EXPECT_EQ(form->Catalog != nullptr, c.catalog);
        // No case supplies the index, so this holds for the three of them.
        EXPECT_EQ(form->StationIds, nullptr);

        // The window still opens with what was built; selecting lists nothing.
        Show(*form);
        // Without the genre resource the tree is empty and there is no label to select.
        if (c.genres) {
            SelectLabel(*form, "Jazz");
            EXPECT_EQ(form->ListView1->rowCount(), 0);
        }
        // Selecting with the catalog or the index absent is quiet: it adds no second box.
        EXPECT_EQ(Boxes.size(), 1u);
    }
}

TEST(ErrorBox, FullStopRule) {
    struct Case {
        const char* message;
        const char* text;
    };
    // The last character is compared with '.' (46) by its code, and a greater one gets a full
    // stop: '/' is 47, '1' is 49, '?' is 63. '!' (33), ')' (41) and '-' (45) are smaller and stay
    // as they are. The last byte of "caf\xc3\xa9" must not be read as a negative char: 0xA9 is 169
    // unsigned but -87 signed. An empty message has no last character and stays empty.
    const Case cases[] = {
        {"Error", "Error."},     {"Done.", "Done."}, {"Why?", "Why?."},  // '?' comes after '.'
        {"Stop!", "Stop!"},      {"(x)", "(x)"},     {"a-", "a-"},       // '!', ')' and '-' come before it
        {"Path /", "Path /."},   {"1", "1."},        {"", ""},
        {"caf\xc3\xa9", "caf\xc3\xa9."},
    };
    for (const Case& c : cases) EXPECT_EQ(ErrorBoxText(c.message), c.text) << c.message;
}

TEST_F(WindowTest, ClicksReachOnlyTheDiscs) {
    auto form = MakeForm();
    Show(*form);
    // The shape is in the button's own coordinates. Play stands at (275, 309), so its disc's box
    // covers x 286 to 316 and y 312 to 342 in the client area, with the centre at (301, 327).
    // Stop's box starts at 308 + 11 = 319, which puts its centre at (334, 327).
    EXPECT_EQ(form->PlayButton->Shape().boundingRect(), QRect(11, 3, 31, 31));
    EXPECT_EQ(form->StopButton->Shape().boundingRect(), QRect(11, 3, 31, 31));

    QSignalSpy play(form->PlayButton, &QAbstractButton::clicked);
    QSignalSpy stop(form->StopButton, &QAbstractButton::clicked);
    struct Case {
        QPoint at;  // in the client area
        QWidget* receiver;
        int plays, stops;
    };
    // Stop lies above Play and its rectangle starts at x 308, so a click at 313 reaches Play just
    // because Stop's shape leaves that point out. Points outside both shapes fall through to
    // Shape1 below them.
    const Case cases[] = {
        {{301, 327}, form->PlayButton, 1, 0},  // the centre of Play's disc
        {{313, 327}, form->PlayButton, 1, 0},  // Play's disc where Stop's rectangle lies over it
        {{287, 327}, form->PlayButton, 1, 0},  // Play's leftmost column
        {{334, 327}, form->StopButton, 0, 1},  // the centre of Stop's disc
        {{348, 327}, form->StopButton, 0, 1},  // Stop's rightmost column
        {{380, 320}, form->Shape1, 0, 0},      // inside both rectangles, outside both discs
        {{460, 343}, form->Shape1, 0, 0},      // inside both rectangles, below the slider
        {{290, 313}, form->Shape1, 0, 0},      // a corner of Play's disc's box, outside the disc
        {{470, 325}, form->spSkinSlider1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.at.x() << "," << c.at.y());
        // The spies add up over the whole test; clearing them lets each case state its own counts.
        play.clear();
        stop.clear();
        QWidget* got = ClickAt(*form, c.at);
        EXPECT_EQ(got, c.receiver) << (got ? got->objectName().toStdString() : "nothing");
        EXPECT_EQ(play.count(), c.plays);
        EXPECT_EQ(stop.count(), c.stops);
    }
}

TEST_F(WindowTest, ScrollBarsFollowTheirViews) {
    REQUIRE_CATALOG();
    auto form = MakeForm();
    Show(*form);
    // The skin bars are controls of their own beside the views. Each must mirror the scroll bar
    // inside its view, here treeOwn, in both directions.
    TspSkinScrollBar* treeBar = form->spSkinScrollBar2;
    TspSkinScrollBar* listBar = form->spSkinScrollBar1;
    QScrollBar* treeOwn = form->TreeView1->verticalScrollBar();
    // The bars show and hide as the views lay themselves out in the event loop, so visibility is
    // waited for and not read at once.
    EXPECT_TRUE(WaitFor([&] { return treeBar->isHidden() && listBar->isHidden(); })) << "everything fits";

    // Expanded, the tree has 12 + 52 = 64 rows, too many for a view 360 pixels high.
    form->TreeView1->expandAll();
    ASSERT_TRUE(WaitFor([&] { return !treeBar->isHidden(); }));
    EXPECT_EQ(treeBar->maximum(), treeOwn->maximum());
    EXPECT_EQ(treeBar->geometry(), QRect(237, 3, 19, 366)) << "it stays at its own place";

    // No wait here: the two bars are expected to pass a value on directly, within the call.
    treeBar->setValue(treeBar->maximum());  // the bar moves the view
    EXPECT_EQ(treeOwn->value(), treeOwn->maximum());
    form->TreeView1->scrollToTop();  // the view moves the bar
    EXPECT_EQ(treeBar->value(), 0);

    form->TreeView1->collapseAll();
    EXPECT_TRUE(WaitFor([&] { return treeBar->isHidden(); }));

    SelectLabel(*form, "Pop/Rock");
    ASSERT_TRUE(WaitFor([&] { return !listBar->isHidden(); }));
    form->ListView1->scrollToBottom();
    // The maximum must be above 0, otherwise a bar that never got a range would pass with 0 == 0.
    EXPECT_TRUE(WaitFor([&] { return listBar->value() == listBar->maximum() && listBar->maximum() > 0; }));
    SelectLabel(*form, "Swing");
    EXPECT_TRUE(WaitFor([&] { return listBar->isHidden(); }));
}

TEST_F(WindowTest, CaptionButtonsAndDragging) {
    auto form = MakeForm();
    Show(*form);
    TspSkinCaption* caption = form->spDynamicSkinForm1->Caption();
    QStringList kinds;
    for (auto* button : caption->findChildren<TspSkinCaptionButton*>()) kinds << button->Kind;
    // findChildren returns the buttons in the order of the object tree, which is not what is
    // tested, so the names are sorted first.
    kinds.sort();
    EXPECT_EQ(kinds, (QStringList{"close", "menu", "minimize"})) << "no maximize";

    // Dragging the caption moves the window; dragging the client area does not.
    const QRect screen = form->screen()->availableGeometry();
    // Halving an odd width or height rounds by a pixel, so one pixel on each axis is allowed.
    EXPECT_LE((form->frameGeometry().center() - screen.center()).manhattanLength(), 2) << "centred when first shown";

    QWindow* window = form->windowHandle();
    const QPoint start = form->pos();
    const QPoint onCaption(200, 12);
    // The events go to the window and not to the caption widget, so they take the route of real
    // mouse input and the point decides which widget gets them.
    QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, onCaption);
    QTest::mouseMove(window, onCaption + QPoint(40, 25));
    // The window has moved under the pointer: the same screen point is back at onCaption.
    QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, onCaption);
    EXPECT_TRUE(WaitFor([&] { return form->pos() == start + QPoint(40, 25); }));

    const QPoint moved = form->pos();
    // Client area points must be converted first, since the mouse events take window coordinates.
    const QPoint onClient = InWindow(*form, QPoint(650, 300));
    QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, onClient);
    QTest::mouseMove(window, onClient + QPoint(40, 25));
    QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, onClient + QPoint(40, 25));
    // The position is already the expected one, so waiting for it would return at once. Running
    // the pending events first gives an unwanted move the chance to show.
    QCoreApplication::processEvents();
    EXPECT_EQ(form->pos(), moved);

    QStringList menu;
    for (QAction* action : form->spDynamicSkinForm1->WindowMenu()->actions())
        menu << (action->isSeparator() ? QStringLiteral("-") : action->text());
    // The menu lists "Ma&ximize" and "&Size" although the window has a fixed size and its caption
    // has no maximize button.
    EXPECT_EQ(menu, (QStringList{"&Restore", "&Move", "&Size", "Mi&nimize", "Ma&ximize", "-", "&Close"}));

    QSignalSpy closed(form.get(), &TForm1::Closed);
    caption->CloseButton->click();
    EXPECT_EQ(closed.count(), 1);
}

TEST_F(WindowTest, TrayIconAndItsMenu) {
    auto form = MakeForm();
    Show(*form);
    TspTrayIcon* tray = form->spTrayIcon1;
    EXPECT_TRUE(tray->isVisible());
    EXPECT_FALSE(tray->icon().isNull());

    QStringList items;
    for (QAction* action : tray->Menu()->actions())
        items << (action->isSeparator() ? QStringLiteral("-") : action->text());
    EXPECT_EQ(items, (QStringList{"&Restore", "-", "&Close"}));
    EXPECT_EQ(tray->CloseAction->shortcut().toString(), QStringLiteral("Alt+F4"));

    // Minimizing leaves the window out of sight (in the tray, or minimized where no
    // tray host runs); "&Restore" brings it back.
    form->spDynamicSkinForm1->Caption()->MinimizeButton->click();
    // Either state is accepted, because the outcome depends on whether the platform has a tray
    // host.
    EXPECT_TRUE(WaitFor([&] { return form->isHidden() || form->isMinimized(); }));
    tray->RestoreAction->trigger();
    EXPECT_TRUE(WaitFor([&] { return form->isVisible() && !form->isMinimized(); }))
        << "Restore did not bring the minimized window back";
    // Where a tray host runs, minimizing hides the window (this platform has none, so
    // the window is hidden here as Minimize would); "&Restore" shows it again.
    form->hide();
    ASSERT_TRUE(form->isHidden());
    tray->RestoreAction->trigger();
    EXPECT_TRUE(WaitFor([&] { return form->isVisible() && !form->isMinimized(); }))
        << "Restore did not show the window hidden into the tray";

    // Created just now, so that the count covers the Close action and nothing from the minimizing
    // and restoring above.
    QSignalSpy closed(form.get(), &TForm1::Closed);
    tray->CloseAction->trigger();
    EXPECT_EQ(closed.count(), 1);
}

TEST(TreeBuilder, HandlesAndItems) {
    App();
    QTreeWidget view;
    // Declared after the view, so it is destroyed first and its control outlives it.
    TVTreeView tree;
    EXPECT_THROW(tree.AddRoot("x"), TVError) << "no control yet";
    tree.SetTreeView(&view);
    const auto first = tree.AddRoot("R&B/Soul");
    const auto second = tree.AddRoot("Caf\xe9");  // 8-bit, not UTF-8: shown as Windows-1252
    // A node knows the tree that it was made by.
    EXPECT_EQ(first->Tree, &tree);
    const auto child = first->AddChild("Funk");
    child->AddChild("Deep Funk");
    ASSERT_EQ(view.topLevelItemCount(), 2);
    EXPECT_EQ(view.topLevelItem(0)->text(0), QStringLiteral("R&B/Soul"));
    EXPECT_EQ(view.topLevelItem(1)->text(0), QString::fromUtf8("Caf\xc3\xa9"));
    // TextOf gives back the byte the label was added with and not the UTF-8 form of the text on
    // screen, which would take two bytes.
    EXPECT_EQ(TVTreeView::TextOf(view.topLevelItem(1)), "Caf\xe9");
    EXPECT_EQ(view.topLevelItem(0)->child(0)->child(0)->text(0), QStringLiteral("Deep Funk"));
    // NewNode makes a node with no item in the view. There is nothing to hang a child on, so
    // AddChild throws instead of dropping the child silently.
    EXPECT_EQ(tree.NewNode()->Item, nullptr);
    EXPECT_THROW(tree.NewNode()->AddChild("x"), TVError);
}
