// The window for screen readers and the keyboard (offscreen, scripted audio library):
// names and descriptions of the controls, labels that read as they show (Qt's bridge
// announces each new text; offscreen has no bridge to watch), the focus reaching the
// genre tree and the station list, arrows that select, and Enter or a double click on
// a station that plays it.
#include "AppTestSupport.h"
#include "FakeBass.h"

#include <QAccessible>
#include <QTest>


namespace {

QAccessibleInterface* Accessible(QObject* object) { return QAccessible::queryAccessibleInterface(object); }

fake::StreamScript QuickStream() {
    fake::StreamScript s;
    s.passes = {{1000, 800, 0}};  // 80 %
    return s;
}

// The station row in `form` whose address is scripted, so that it plays.
std::string ScriptRow(TForm1& form, int row) {
    const TVArrPtr station = form.RowData(row);
    if (!station) return {};
    fake::Script(station->Get("url"), QuickStream());
    return station->Get("url");
}

}  // namespace

using AccessTest = FormTest;

TEST_F(AccessTest, EveryControlHasANameAndLabelsReadAsTheyShow) {
    auto form = MakeForm();
    Show(*form);

    // Every control a user can meet, the caption's buttons too.
    std::vector<QWidget*> controls;
    for (QWidget* w : form->ClientArea()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) controls.push_back(w);
    for (QWidget* w : form->spDynamicSkinForm1->Caption()->findChildren<QAbstractButton*>()) controls.push_back(w);
    ASSERT_GE(controls.size(), 26u);
    for (QWidget* w : controls) {
        SCOPED_TRACE(w->objectName().toStdString());
        QAccessibleInterface* a = Accessible(w);
        ASSERT_NE(a, nullptr);
        EXPECT_FALSE(a->text(QAccessible::Name).isEmpty());
    }
    // An empty status line reads as its caption, and says what it is.
    for (TLabel* line : {form->Label4, form->Label5, form->Label3}) {
        EXPECT_EQ(Accessible(line)->text(QAccessible::Name),
                  line == form->Label4 ? "Station :" : line == form->Label5 ? "Bitrate :" : "Song :");
        EXPECT_FALSE(Accessible(line)->text(QAccessible::Description).isEmpty());
    }
    EXPECT_EQ(Accessible(form->PlayButton)->role(), QAccessible::Button);
    EXPECT_EQ(Accessible(form->PlayButton)->text(QAccessible::Name), QStringLiteral("PlayButton")) << "names stay";

    // A label reads what it shows, and each status line is named by its caption.
    struct Case {
        const char* what;
        std::function<void()> act;
        TLabel* label;
        QString reads;
        TLabel* caption;
    };
    const Case cases[] = {
        {"a caption", [] {}, form->Label1, "Station :", nullptr},
        {"connecting", [&] { sys::SendMessage(form->Handle(), StatusMessage, StatusConnecting, 0); }, form->Label4,
         "connecting...", form->Label1},
        {"buffering", [&] { sys::SendMessage(form->Handle(), StatusMessage, StatusBuffering, 42); }, form->Label4,
         "buffering... 42%", form->Label1},
        {"bit rate",
         [&] {
             sys::SendMessage(form->Handle(), StatusMessage, StatusBitrate, reinterpret_cast<std::intptr_t>("bitrate: 128"));
         },
         form->Label5, "bitrate: 128", form->Label2},
        {"song",
         [&] { sys::SendMessage(form->Handle(), StatusMessage, StatusTitle, reinterpret_cast<std::intptr_t>("Artist - Song")); },
         form->Label3, "Artist - Song", form->Label9},
        {"volume", [&] { form->spSkinSlider1->setValue(30); }, form->VolumeStatic, "30%", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.act();
        QAccessibleInterface* a = Accessible(c.label);
        EXPECT_EQ(a->role(), QAccessible::StaticText);
        EXPECT_EQ(a->text(QAccessible::Name), c.reads);
        if (!c.caption) continue;
        bool named = false;
        for (const auto& relation : a->relations(QAccessible::Label))
            named = named || relation.first->object() == c.caption;
        EXPECT_TRUE(named) << "labelled by its caption";
    }
    EXPECT_TRUE(Boxes.empty());
}

TEST_F(AccessTest, TheKeyboardReachesTheTreeAndTheList) {
    REQUIRE_CATALOG();
    auto form = MakeForm();
    Show(*form);
    form->activateWindow();
    ASSERT_TRUE(WaitFor([&] { return form->Memo1->hasFocus(); })) << "the memo has the focus at start";

    // Tab leaves the memo without typing into it, and goes on in the focus order.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(form->Memo1->Text(), QStringLiteral("Memo1"));
    EXPECT_EQ(QApplication::focusWidget(), form->spSkinSlider1);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), form->ListView1);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), form->TreeView1);

    // Arrows select in the tree, and each selection fills the list as a click does. The
    // focus puts the cursor on the first genre; Space selects it.
    struct Step {
        Qt::Key key;
        const char* selected;
        int rows;  // -1: the list as the catalog has it for this label
    };
    const Step steps[] = {
        {Qt::Key_Space, "Pop/Rock", 114},
        {Qt::Key_Down, "Electronic", -1},
        {Qt::Key_Right, "Electronic", -1},  // opens it; the selection stays
        {Qt::Key_Down, "Ambient", -1},      // into its sub-genres
        {Qt::Key_Up, "Electronic", -1},
        {Qt::Key_End, "Other/Mixed", -1},  // the last genre
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.selected);
        QTest::keyClick(form->TreeView1, s.key);
        const QList<QTreeWidgetItem*> selected = form->TreeView1->selectedItems();
        ASSERT_EQ(selected.size(), 1);
        EXPECT_EQ(selected.first()->text(0), QLatin1String(s.selected));
        const TVArrPtr ids = form->StationIds->GetArr(s.selected);
        EXPECT_EQ(form->ListView1->rowCount(), s.rows >= 0 ? s.rows : (ids ? ids->Count() : 0));
    }

    // Arrows select stations; Enter plays the selected one, as Play does.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), form->ListView1);
    QTest::keyClick(form->ListView1, Qt::Key_Space);
    EXPECT_EQ(form->ListView1->SelectedRow(), 0);
    QTest::keyClick(form->ListView1, Qt::Key_Down);
    EXPECT_EQ(form->ListView1->SelectedRow(), 1);
    const std::string url = ScriptRow(*form, 1);
    ASSERT_FALSE(url.empty());
    QTest::keyClick(form->ListView1, Qt::Key_Return);
    EXPECT_EQ(form->Memo1->Text().toStdString(), form->RowData(1)->Get("station") + "\r" + url);
    EXPECT_TRUE(WaitFor([&] { return fake::Playing(url); }));
    EXPECT_TRUE(form->Playing);
    EXPECT_TRUE(Boxes.empty());
}

TEST_F(AccessTest, EnterAndDoubleClickPlayAStationRow) {
    REQUIRE_CATALOG();
    auto form = MakeForm();
    Show(*form);
    SelectLabel(*form, "Jazz");
    QWidget* viewport = form->ListView1->viewport();
    const auto rowCentre = [&](int row) {
        return form->ListView1->visualRect(form->ListView1->model()->index(row, 0)).center();
    };

    struct Case {
        const char* what;
        std::function<void()> act;
        int row;  // the row that plays; -1: nothing plays
    };
    const Case cases[] = {
        {"Enter with nothing selected", [&] { QTest::keyClick(form->ListView1, Qt::Key_Enter); }, -1},
        {"a double click on a row", [&] { QTest::mouseDClick(viewport, Qt::LeftButton, Qt::NoModifier, rowCentre(2)); }, 2},
        {"a double click on another row", [&] { QTest::mouseDClick(viewport, Qt::LeftButton, Qt::NoModifier, rowCentre(0)); },
         0},
        {"a double click right of the columns",
         [&] { QTest::mouseDClick(viewport, Qt::LeftButton, Qt::NoModifier, QPoint(500, rowCentre(1).y())); }, -1},
        {"the keypad's Enter on a selected row",
         [&] {
             form->ListView1->selectRow(3);
             QTest::keyClick(form->ListView1, Qt::Key_Enter, Qt::KeypadModifier);
         },
         3},
        {"a right-button double click", [&] { QTest::mouseDClick(viewport, Qt::RightButton, Qt::NoModifier, rowCentre(1)); },
         -1},
    };
    for (int row = 0; row < 4; ++row) ASSERT_FALSE(ScriptRow(*form, row).empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> before = fake::Played();
        c.act();
        if (c.row < 0) {
            QCoreApplication::processEvents();
            EXPECT_EQ(form->Audio->PendingWorker(), nullptr);
            EXPECT_EQ(fake::Played(), before);
            continue;
        }
        const std::string url = form->RowData(c.row)->Get("url");
        EXPECT_EQ(form->ListView1->SelectedRow(), c.row);
        EXPECT_TRUE(form->Memo1->Text().endsWith(QString::fromStdString("\r" + url)));
        EXPECT_TRUE(WaitFor([&] { return fake::Played().size() == before.size() + 1 && fake::Playing(url); }));
    }
    EXPECT_TRUE(Boxes.empty());
}
