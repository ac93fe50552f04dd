// The main window as the user meets it: title, docks, menus and actions with
// their texts, the status bar, the style, About, Help and Exit entries, both
// VTK views rendered, the conversion's outcome in the status bar, and no
// closing while a conversion runs.

#include "Dicom2NrrdPanel.h"
#include "GMainWindow.h"
#include "GuiTestSupport.h"
#include "ImageView2DPanelWithControls.h"
#include "IntensityMotionCheckPanel.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QStatusBar>
#include <QStyle>
#include <QStyleFactory>
#include <QTabBar>
#include <QTimer>
#include <QToolBar>

#include <vtkActor.h>
#include <vtkPropCollection.h>
#include <vtkRenderer.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

using namespace zentrel::guitest;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace
{
// Each test gets its own GMainWindow, built with the fixture object and destroyed with it, so no
// state of one window reaches the next test. The window starts hidden: tests that read visibility,
// pixels or dock tabs call showAndWait() first, the others work on the hidden window.
class MainWindow : public ::testing::Test
{
protected:
  // A failed ASSERT here leaves only this helper, not the calling test, which goes on with the
  // failure recorded.
  void showAndWait()
  {
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // Exposure only means that the window is on screen. The extra wait runs the event loop, so
    // that pending layout and paint events are done before a test looks.
    QTest::qWait(100);
  }

  // A QWidget needs a QApplication, so one must exist before the fixture is constructed.
  std::unique_ptr<GMainWindow> window = std::make_unique<GMainWindow>();
};

// The entries of a menu or tool bar: texts, "-" for separators, ">" and the
// title for submenus.
QStringList entries(const QWidget* widget)
{
  QStringList list;
  // actions() gives the entries in the order they are displayed in, which makes the list fit for
  // an order-sensitive comparison.
  for (const QAction* action : widget->actions())
  {
    // A submenu is listed by its title and not entered, so its own entries need a separate call on
    // that menu.
    if (action->isSeparator())
      list << "-";
    else if (action->menu())
      list << ">" + action->menu()->title();
    else
      list << action->text();
  }
  return list;
}

// Looks at a window that was built but not shown, so every value is a starting value that neither
// an event nor a loaded file has touched.
TEST_F(MainWindow, StartsWithItsTitleTheMprTabAndReady)
{
  EXPECT_EQ(window->windowTitle(), "Zentrel Tools(Qt4)");
  EXPECT_EQ(window->objectName(), "MainWindow");
  EXPECT_FALSE(window->windowIcon().isNull());
  // Read before the window is shown, while no window manager can have resized it.
  EXPECT_EQ(window->size(), QSize(1010, 678));
  EXPECT_EQ(window->locale(), QLocale(QLocale::English, QLocale::UnitedStates));
  EXPECT_EQ(window->statusBar()->currentMessage(), "Ready");
  EXPECT_EQ(window->tabWidget->currentIndex(), 0);
  EXPECT_EQ(window->tabWidget->tabText(0), "MPR");
  EXPECT_EQ(window->tabWidget->tabText(1), "3D view");
  EXPECT_FALSE(window->tabWidget->tabIcon(0).isNull());
  EXPECT_EQ(window->tabWidget->toolTip(), "Main Window Tab");
  EXPECT_EQ(window->qvtkWidget->toolTip(), "3D Window");
  EXPECT_TRUE(window->dockOptions() & QMainWindow::AllowTabbedDocks);
  EXPECT_TRUE(window->dockOptions() & QMainWindow::AllowNestedDocks);
  // With both left corners given to the left dock area, the docks there take the full height, and
  // a top or bottom dock starts to the right of them.
  EXPECT_EQ(window->corner(Qt::TopLeftCorner), Qt::LeftDockWidgetArea);
  EXPECT_EQ(window->corner(Qt::BottomLeftCorner), Qt::LeftDockWidgetArea);
}

// The tab bar of the tabbed docks that holds a tab of that title.
const QTabBar* dockTabs(const QMainWindow* window, const QString& title)
{
  // QMainWindow keeps the tab bars of its tabbed docks as direct children. Looking no deeper
  // leaves out the bar inside the central tab widget, and the null name matches a bar whatever its
  // object name. With no such title the result is null, which the caller has to test.
  for (const QTabBar* bar : window->findChildren<QTabBar*>(QString(), Qt::FindDirectChildrenOnly))
    for (int i = 0; i < bar->count(); ++i)
      if (bar->tabText(i) == title)
        return bar;
  return nullptr;
}

// The window has to be shown first: the tab bar of tabbed docks comes from the layout, and
// isVisible() is false for the children of a hidden window.
TEST_F(MainWindow, TheQcAndDicomPanelsShareTheLeftTabsAndTheViewsStandOnTheRight)
{
  showAndWait();
  IntensityMotionCheckPanel* qc = window->QCPanel();
  Dicom2NrrdPanel* dicom = window->DicomPanel();
  ASSERT_TRUE(qc && dicom);
  EXPECT_EQ(qc->windowTitle(), "Zentrel");
  EXPECT_EQ(dicom->windowTitle(), "Dicom2Nrrd");
  EXPECT_EQ(window->dockWidgetArea(qc), Qt::LeftDockWidgetArea);
  EXPECT_EQ(window->dockWidgetArea(dicom), Qt::LeftDockWidgetArea);
  // tabifiedDockWidgets() leaves out the dock it is asked about, so two docks sharing one place
  // give a list of one.
  EXPECT_EQ(window->tabifiedDockWidgets(qc), QList<QDockWidget*>{dicom});
  // The QC panel was tabbed onto the DICOM panel, so it is in front.
  const QTabBar* tabs = dockTabs(window.get(), "Zentrel");
  ASSERT_TRUE(tabs);
  EXPECT_EQ(tabs->count(), 2);
  EXPECT_EQ(tabs->tabText(0), "Dicom2Nrrd");
  EXPECT_EQ(tabs->tabText(tabs->currentIndex()), "Zentrel");
  const Qt::DockWidgetAreas sides =
      Qt::LeftDockWidgetArea | Qt::RightDockWidgetArea | Qt::BottomDockWidgetArea;
  EXPECT_EQ(qc->allowedAreas(), sides);
  EXPECT_EQ(dicom->allowedAreas(), sides);

  // Views are numbered from 1 and this array from 0, so view 1 takes "color: blue;" at index 0.
  const char* colours[] = {"color: blue;", "color: cyan;", "color: black;"};
  for (int n = 1; n <= 3; ++n)
  {
    ImageView2DPanelWithControls* view = window->ImageView(n);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->windowTitle(), QString("Image2DView %1").arg(n));
    EXPECT_EQ(window->dockWidgetArea(view), Qt::RightDockWidgetArea);
    // An empty list means that no other dock shares this view's place, so the views can be seen
    // side by side.
    EXPECT_TRUE(window->tabifiedDockWidgets(view).isEmpty());
    EXPECT_EQ(view->allowedAreas(), Qt::AllDockWidgetAreas);
    EXPECT_EQ(view->styleSheet(), colours[n - 1]);
    EXPECT_TRUE(view->isVisible());
  }
}

// One row for each menu: the object name to find it by, and its expected content in the notation
// of entries(), where "-" is a separator and ">" begins a submenu's title.
struct MenuCase
{
  const char* menu;
  QStringList entries;
};

// The form's six style entries, then the styles this Qt has beyond them.
QStringList styleEntries()
{
  // The first six are expected whether or not this Qt offers them. The comparison below ignores
  // case, so a style already listed is not added again. If the factory offers Windows and Fusion,
  // the result is the six, then Fusion, "-" and Default: nine entries.
  QStringList styles{"Windows", "WindowsXP", "Motif", "CDE", "Plastique", "Cleanlooks"};
  for (const QString& offered : QStyleFactory::keys())
    if (!styles.contains(offered, Qt::CaseInsensitive))
      styles << offered;
  return styles << "-"
                << "Default";
}

// The expected lists are compared element by element, so an entry that is added, lost, renamed or
// moved fails the row of its menu.
TEST_F(MainWindow, TheMenusAndToolBarHoldTheirEntriesInOrder)
{
  // The ampersand marks the keyboard mnemonic and is part of the title, so it has to be in the
  // expected text too.
  EXPECT_THAT(entries(window->menubar), ElementsAreArray({">&File", ">&View", ">&Help"}));
  const MenuCase cases[] = {
      {"menu_File", {">Open DWI", "Open Protocol", "OpenQCResult", "&Exit", "-"}},
      {"menuOpen_DWI", {"-", "OpenNRRD"}},
      {"menuView", {">Styles", "-", ">Direction Vectors", "-", ">Windows"}},
      {"menuStyles", styleEntries()},
      {"menuDirection_Vectors", {"UnitSphere", "From Protocol", "From DWI File", "Output"}},
      {"menuWindows",
       {"Dicom To Nrrd Panel", "Intensity Motion Check Panel", "Image View 1 Panel",
        "Image View 2 Panel", "Image View 3 Panel"}},
      {"menu_Help", {"About", "&Help"}},
  };
  for (const MenuCase& c : cases)
  {
    // findChild() searches the whole tree below the window, so submenus are found by object name
    // just like the menus of the bar.
    const auto* menu = window->findChild<QMenu*>(c.menu);
    // Stops the test at a missing menu, because entries() would dereference the null pointer.
    ASSERT_TRUE(menu) << c.menu;
    EXPECT_EQ(entries(menu), c.entries) << c.menu;
  }
  EXPECT_FALSE(window->menuDirection_Vectors->icon().isNull());
  EXPECT_EQ(entries(window->toolBar_File),
            QStringList({"OpenNRRD", "Open Protocol", "OpenQCResult", "-", "UnitSphere",
                         "From Protocol", "From DWI File", "Output", "-"}));
  EXPECT_EQ(window->toolBarArea(window->toolBar_File), Qt::TopToolBarArea);
  EXPECT_EQ(window->toolBar_File->windowTitle(), "toolBar");
}

// One row for each action: its object name, then what it must show right after the window is
// built. The icon flag only says whether there is an icon, not which one.
struct ActionCase
{
  const char* name;
  const char* text;
  const char* statusTip;
  const char* toolTip; // null: not checked
  bool icon;
  bool enabled;
  bool checkable;
};

TEST_F(MainWindow, TheActionsCarryTheirTextsTipsIconsAndStartingStates)
{
  const char* sphereTip = "Toggle the display of unit sphere.";
  const char* protocolTip = "Toggle the display of the gradient direction vectors in protocol.";
  const char* fileTip = "Toggle the display of the gradient direction vectors in nrrd file.";
  // The glyph entries other than UnitSphere start disabled and not checkable, as no protocol, DWI
  // or result is there yet. The rows for WindowsXP and Cleanlooks count on a Qt whose style
  // factory lacks both.
  const ActionCase cases[] = {
      {"actionExit", "&Exit", "", nullptr, false, true, false},
      {"actionOpenDWINrrd", "OpenNRRD", "Load a NRRD DWI file", nullptr, true, true, false},
      {"actionOpen_XML", "Open Protocol", "Load a xml protocol file", nullptr, true, true, false},
      {"actionQCResult", "OpenQCResult", "Load xml file of QCResult", nullptr, true, true, false},
      {"actionOpenMappingXML", "Open Mapping XML", "", nullptr, false, true, false},
      {"actionOpen_QCed_DWI", "Open QCed DWI", "", nullptr, false, true, false},
      {"actionWindows", "Windows", "Windows Style", nullptr, true, true, false},
      // Styles this Qt lacks are greyed.
      {"actionWindowsXP", "WindowsXP", "", nullptr, true, false, false},
      {"actionCleanlooks", "Cleanlooks", "", nullptr, true, false, false},
      {"actionSphere", "UnitSphere", sphereTip, sphereTip, true, true, true},
      {"actionFrom_Protocol", "From Protocol", protocolTip, protocolTip, true, false, false},
      {"actionFrom_DWI", "From DWI File", fileTip, fileTip, true, false, false},
      {"actionIncluded", "Output",
       "Toggle the display of the gradient direction vectors left after QC",
       "Toggle the display of the gradient direction vectors left after QC.", true, false, false},
      {"actionExcluded", "Excluded", "",
       "Toggle the display of the gradient direction vectors excluded after QC.", true, false,
       false},
      {"actionDicom2NrrdPanel", "Dicom To Nrrd Panel", "", nullptr, false, true, false},
      {"actionAbout", "About", "About", nullptr, false, true, false},
      {"action_Help", "&Help", "Help", nullptr, false, true, false},
  };
  for (const ActionCase& c : cases)
  {
    const auto* action = window->findChild<QAction*>(c.name);
    ASSERT_TRUE(action) << c.name;
    EXPECT_EQ(action->text(), c.text) << c.name;
    EXPECT_EQ(action->statusTip(), c.statusTip) << c.name;
    if (c.toolTip)
    {
      EXPECT_EQ(action->toolTip(), c.toolTip) << c.name;
    }
    // The negation turns "is null" into "has an icon", so that it compares directly with the row's
    // flag.
    EXPECT_EQ(!action->icon().isNull(), c.icon) << c.name;
    EXPECT_EQ(action->isEnabled(), c.enabled) << c.name;
    EXPECT_EQ(action->isCheckable(), c.checkable) << c.name;
    EXPECT_FALSE(action->isChecked()) << c.name;
    EXPECT_TRUE(action->shortcut().isEmpty()) << c.name;
  }
  // The icon text is a separate, shorter label than the action's text, so the table above does not
  // cover it.
  EXPECT_EQ(window->actionFrom_Protocol->iconText(), "FromProtocol");
  EXPECT_EQ(window->actionFrom_DWI->iconText(), "FromFile");
  EXPECT_EQ(window->actionWindows->whatsThis(), "To set the style to Windows");
  // Three actions are in no menu and no tool bar.
  for (const QAction* unplaced :
       {window->actionOpenMappingXML, window->actionOpen_QCed_DWI, window->actionExcluded})
    EXPECT_TRUE(unplaced->associatedWidgets().isEmpty()) << unplaced->text().toStdString();
}

// Reads the actor's visibility flag rather than pixels, so the window need not be shown.
TEST_F(MainWindow, TheThreeDViewHoldsOnlyTheHiddenSphereWhichUnitSphereToggles)
{
  vtkRenderer* renderer = window->Renderer3D();
  // Has to hold before item 0 is read, and shows that nothing else was put into the empty scene.
  ASSERT_EQ(renderer->GetViewProps()->GetNumberOfItems(), 1);
  EXPECT_EQ(renderer->GetViewProps()->GetItemAsObject(0), window->Sphere());
  EXPECT_FALSE(window->Sphere()->GetVisibility());
  // trigger() on a checkable action flips its check mark and then signals, so the first call shows
  // the sphere and the second hides it.
  window->actionSphere->trigger();
  EXPECT_TRUE(window->actionSphere->isChecked());
  EXPECT_TRUE(window->Sphere()->GetVisibility());
  window->actionSphere->trigger();
  EXPECT_FALSE(window->Sphere()->GetVisibility());
}

// The style belongs to the application, not to the window, so the test notes the style it starts
// with, returns to it after each entry it applies, and sets it again at the end.
TEST_F(MainWindow, TheStyleEntriesOfferQtsStylesGreyTheOthersAndLeadBackToTheDefault)
{
  // The object name of a style is its factory key in lower case, which is why the comparison
  // further down lowers the entry's text.
  const QString original = QApplication::style()->objectName();
  const QStringList offered = QStyleFactory::keys();
  ASSERT_TRUE(offered.contains("Fusion")); // beyond the form's six
  for (QAction* entry : window->menuStyles->actions())
  {
    if (entry->isSeparator())
      continue;
    const QString name = entry->text();
    if (name == "Default")
    {
      EXPECT_TRUE(entry->isEnabled());
      continue;
    }
    // Enabled must equal offered in both directions: an offered style that is greyed fails just as
    // a missing one that is not.
    const bool has = offered.contains(name, Qt::CaseInsensitive);
    EXPECT_EQ(entry->isEnabled(), has) << str(name);
    if (!has)
    {
      // Not offered: the style stays as it was, should the entry run.
      const QString before = QApplication::style()->objectName();
      entry->trigger();
      EXPECT_EQ(QApplication::style()->objectName(), before) << str(name);
      continue;
    }
    entry->trigger();
    EXPECT_EQ(QApplication::style()->objectName(), name.toLower()) << str(name);
    // There is always a way back.
    window->findChild<QAction*>("actionDefaultStyle")->trigger();
    // Going back after each style also means that the next entry starts from the default and has
    // to make the change itself.
    EXPECT_EQ(QApplication::style()->objectName(), original) << str(name);
  }
  // Later tests in the same process would otherwise run with whatever style was set last.
  // QApplication takes ownership of the new style object.
  QApplication::setStyle(QStyleFactory::create(original));
}

// While the ScriptedDialogs object lives, the box is recorded in its calls instead of waiting for
// a user, so trigger() returns at once.
TEST_F(MainWindow, AboutShowsItsBoxWithThreeLines)
{
  ScriptedDialogs dialogs;
  window->actionAbout->trigger();
  ASSERT_EQ(dialogs.calls.size(), 1u);
  EXPECT_EQ(dialogs.calls[0].kind, "about");
  EXPECT_EQ(dialogs.calls[0].title, "About Zentrel");
  // Three lines are two line breaks: split() gives one part more than there are separators.
  EXPECT_EQ(dialogs.calls[0].text.split('\n').size(), 3);
}

// Qt's own box, closed by the test as soon as it shows.
TEST_F(MainWindow, AboutShowsQtsModalBox)
{
  showAndWait();
  QString title;
  QString text;
  // The box blocks trigger() in an event loop of its own. The timer therefore has to run before
  // the action is triggered, and its slot reads and closes the box from inside that loop.
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout,
                   [&]
                   {
                     // The cast gives null as long as no modal widget is there or it is not a
                     // message box. The tick then does nothing and the next one, 20 ms later,
                     // tries again.
                     if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
                     {
                       title = box->windowTitle();
                       text = box->text();
                       // Ends the box's event loop, which lets trigger() return. The texts have to
                       // be copied before this.
                       box->accept();
                     }
                   });
  closer.start(20);
  // A way out after 15 seconds, should something other than a message box be in front: it is
  // closed, title and text stay empty, and the expectations fail instead of the test hanging.
  QTimer::singleShot(15000,
                     []
                     {
                       if (QWidget* modal = QApplication::activeModalWidget())
                         modal->close();
                     });
  window->actionAbout->trigger();
  EXPECT_EQ(title, "About Zentrel");
  EXPECT_EQ(text.split('\n').size(), 3);
}

// An address as it might be configured, and the full URL that HelpUrl() must make of it.
struct UrlCase
{
  const char* address;
  const char* url;
};

TEST(MainWindowHelp, AnAddressKeepsItsSchemeAndABareOneGetsHttps)
{
  const UrlCase cases[] = {
      {"https://zentrel.example.org/help", "https://zentrel.example.org/help"},
      {"http://zentrel.example.org", "http://zentrel.example.org"},
      {"file:///usr/share/doc/zentrel/index.html", "file:///usr/share/doc/zentrel/index.html"},
      {"zentrel.example.org/help", "https://zentrel.example.org/help"},
      {"localhost:8080/help", "https://localhost:8080/help"},
      {" zentrel.example.org ", "https://zentrel.example.org"},
  };
  for (const UrlCase& c : cases)
  {
    const QUrl url = GMainWindow::HelpUrl(c.address);
    EXPECT_TRUE(url.isValid()) << c.address;
    EXPECT_EQ(url.toString(), c.url) << c.address;
  }
}

// Runs the same action twice, first with an opener that succeeds and then with one that fails.
// Success must leave standard error empty, failure must be reported both there and in the status
// bar.
TEST_F(MainWindow, HelpOpensTheHelpPageAndReportsAFailureToOpenIt)
{
  ScriptedDialogs dialogs;
  ::testing::internal::CaptureStderr();
  window->action_Help->trigger();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(dialogs.openedUrls.size(), 1u);
  const QUrl url = dialogs.openedUrls[0];
  EXPECT_TRUE(url.isValid());
  EXPECT_FALSE(url.scheme().isEmpty());
  // The configured address has to pass through HelpUrl(), so a bare one is opened with its scheme
  // added.
  EXPECT_EQ(url, GMainWindow::HelpUrl(ZENTREL_HELP_URL));

  // From here on the scripted opener reports failure, as a desktop without a browser would.
  dialogs.openUrlSucceeds = false;
  ::testing::internal::CaptureStderr();
  window->action_Help->trigger();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("Error: Cannot open the help page " + str(url.toString())));
  // Without a browser the user is told so, and where the README is.
  const QString message = window->statusBar()->currentMessage();
  EXPECT_THAT(str(message), HasSubstr("could not be opened"));
  EXPECT_THAT(str(message), HasSubstr("the README is at " ZENTREL_README_PATH));
  // The message is only of use if the path it names exists, so the file itself is looked for as
  // well.
  EXPECT_TRUE(QFile::exists(ZENTREL_README_PATH));
}

TEST_F(MainWindow, ExitEndsTheEventLoop)
{
  showAndWait();
  // A timer of zero fires once the event loop runs. Triggered before exec(), the action would have
  // no loop to end.
  QTimer::singleShot(0, window.get(), [this] { window->actionExit->trigger(); });
  // If Exit does not end the loop, this does so after 15 seconds, and the code 99 fails the
  // comparison with 0.
  QTimer::singleShot(15000, [] { QCoreApplication::exit(99); });
  EXPECT_EQ(QApplication::exec(), 0);
}

TEST_F(MainWindow, AWindowsEntryBringsBackItsClosedPanel)
{
  showAndWait();
  // Pairs each entry of the Windows menu with the dock it must bring back.
  struct
  {
    QAction* action;
    QDockWidget* dock;
  } cases[] = {{window->actionIntensityMotionCheckPanel, window->QCPanel()},
               {window->actionDicom2NrrdPanel, window->DicomPanel()},
               {window->actionImageView1, window->ImageView(1)},
               {window->actionImageView2, window->ImageView(2)},
               {window->actionImageView3, window->ImageView(3)}};
  for (const auto& c : cases)
  {
    const std::string name = str(c.action->text());
    // Closing only hides the dock. The window keeps the object, so the same pointer can be tested
    // again after the entry has run.
    c.dock->close();
    EXPECT_FALSE(c.dock->isVisible()) << name;
    c.action->trigger();
    EXPECT_TRUE(c.dock->isVisible()) << name;
    c.action->trigger(); // already visible: stays so
    EXPECT_TRUE(c.dock->isVisible()) << name;
    // The dock must still be the window's child, not a panel left floating without a parent.
    EXPECT_EQ(c.dock->parent(), window.get()) << name;
  }
  EXPECT_EQ(window->DicomPanel()->windowTitle(), "Dicom2Nrrd");
}

// Emits the panel's signal directly, so no result file is needed. Running true and then false
// shows that the flag is cleared as well as set.
TEST_F(MainWindow, ALoadedQcResultIsNotedAndPrinted)
{
  for (bool loaded : {true, false})
  {
    ::testing::internal::CaptureStdout();
    emit window->QCPanel()->LoadQCResult(loaded);
    // The flag is printed as a digit straight after the text, so true gives "TestLoadingQCXml1"
    // and a line break.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              std::string("TestLoadingQCXml") + (loaded ? "1" : "0") + "\n");
    EXPECT_EQ(window->IsQCResultLoaded(), loaded);
  }
}

TEST_F(MainWindow, OpenProtocolLoadsThroughThePanelAndMarksTheTreeEditableWhateverItsOutcome)
{
  ScriptedDialogs dialogs;
  EXPECT_FALSE(window->QCPanel()->IsProtocolTreeEditable());
  // No file answer is queued, which counts as a cancelled dialog. The tree becomes editable all
  // the same, while it stays empty.
  window->actionOpen_XML->trigger(); // cancelled
  EXPECT_TRUE(window->QCPanel()->IsProtocolTreeEditable());
  ASSERT_EQ(dialogs.calls.size(), 1u);
  EXPECT_EQ(dialogs.calls[0].title, "Select Protocol");
  EXPECT_EQ(window->QCPanel()->treeWidget->topLevelItemCount(), 0);

  QTemporaryDir folder;
  const QString file = folder.filePath("p.xml");
  // A default Protocol written to a temporary file gives the second attempt something valid to
  // load.
  ASSERT_TRUE(Protocol().Save(file.toStdString()));
  // Queued answers are handed to the file dialogs in order, so the next Open Protocol gets this
  // path.
  dialogs.fileAnswers = {file};
  window->actionOpen_XML->trigger();
  // The batch writer's file: every section but the two denoising ones.
  EXPECT_EQ(window->QCPanel()->treeWidget->topLevelItemCount(), 13);
  EXPECT_TRUE(window->QCPanel()->pushButton_RunPipeline->isEnabled());
}

// The signal enables the entry but does not make it checkable. That comes with the rebuild of the
// kept glyphs.
TEST_F(MainWindow, TheIncludedGlyphsAreEnabledWhenTheQcPanelAsks)
{
  emit window->QCPanel()->SignalActivateSphere();
  EXPECT_TRUE(window->actionIncluded->isEnabled());
  EXPECT_FALSE(window->actionIncluded->isCheckable());
}

// The share of the widget's pixels (on a grid) that have the views' grey.
double greyShare(const QImage& grab, const QRect& area)
{
  // 0.35 of 255 is 89 in each channel. The tolerance of 3 below accepts 86 to 92, enough for
  // rounding on the way through OpenGL and the grab.
  const QColor grey = QColor::fromRgbF(0.35, 0.35, 0.35);
  int hits = 0;
  int samples = 0;
  // Keeps 4 pixels off the edges, where a frame may be drawn, and samples every seventh pixel. For
  // a top of 0 and a height of 101, bottom() is 100, so y runs from 4 to 95 in 14 rows.
  for (int y = area.top() + 4; y < area.bottom() - 4; y += 7)
    for (int x = area.left() + 4; x < area.right() - 4; x += 7)
    {
      const QColor pixel = grab.pixelColor(x, y);
      ++samples;
      if (std::abs(pixel.red() - grey.red()) <= 3 && std::abs(pixel.green() - grey.green()) <= 3 &&
          std::abs(pixel.blue() - grey.blue()) <= 3)
        ++hits;
    }
  // An area too small for a single sample gives 0, which fails the callers' lower limit instead of
  // dividing by zero.
  return samples ? double(hits) / samples : 0.0;
}

// Turns the widget's place into window coordinates, whatever the nesting between the two.
// greyShare() uses them as pixel positions in the window's grab, which holds for one device pixel
// per logical pixel.
QRect areaInWindow(const QWidget* widget, const QWidget* window)
{
  return QRect(widget->mapTo(window, QPoint(0, 0)), widget->size());
}

TEST_F(MainWindow, BothVtkViewsRenderTheirGreyBackground)
{
  showAndWait();
  // QImage::save() does not create folders, so the one for the artefacts has to exist first.
  QDir().mkpath(ZENTREL_ARTEFACT_DIR);
  QImage mpr = window->grab().toImage();
  EXPECT_TRUE(mpr.save(ZENTREL_ARTEFACT_DIR "/main-window.png"));
  const QRect mprArea = areaInWindow(window->qvtkWidget, window.get());
  // More than 100 pixels each way guarantees at least 14 by 14 samples, so the share rests on a
  // real area.
  ASSERT_GT(mprArea.width(), 100);
  ASSERT_GT(mprArea.height(), 100);
  EXPECT_GT(greyShare(mpr, mprArea), 0.99);

  window->tabWidget->setCurrentIndex(1);
  // The second tab's view first gets shown by the switch and needs the event loop to paint before
  // it is grabbed.
  QTest::qWait(100);
  QImage view3D = window->grab().toImage();
  EXPECT_TRUE(view3D.save(ZENTREL_ARTEFACT_DIR "/main-window-3d-view.png"));
  EXPECT_GT(greyShare(view3D, areaInWindow(window->qvtkWidget_3DView, window.get())), 0.99);
}

// The conversion thread's texts reach the status bar.
class MainWindowConversion : public MainWindow
{
protected:
  void SetUp() override { ASSERT_TRUE(scratch.isValid()); }

  QString path(const QString& name) const { return scratch.filePath(name); }

  // Fills in the panel as a user would and clicks Convert. It returns while the conversion may
  // still be running, so each call is followed by finish() before the outcome is read.
  void start(const QString& converter, const QString& output)
  {
    Dicom2NrrdPanel* panel = window->DicomPanel();
    panel->lineEdit_DicomToNrrdConverterCommand->setText(converter);
    // The empty name gives the scratch folder itself as the DICOM directory.
    panel->dicomDirectoryEdit->setText(path(""));
    panel->nrrdFileName->setText(output);
    panel->pushButton_Convert->click();
  }

  QString finish()
  {
    EXPECT_TRUE(window->DicomPanel()->ThreadDicomToNrrd.wait(20000));
    // Waiting for the thread does not run this thread's event loop. Signals sent from the worker
    // stay queued until they are processed here, and without this the status bar would still show
    // an older text.
    QCoreApplication::processEvents();
    return window->statusBar()->currentMessage();
  }

  // As a member of the derived class it is removed before the window is destroyed, so a conversion
  // using it has to be finished by the end of the test.
  QTemporaryDir scratch;
};

// Goes through three outcomes in turn: a program that cannot be started, one that fails with a
// reason, and one that succeeds. Reusing the window also shows that an earlier failure does not
// block the next run.
TEST_F(MainWindowConversion, TheStatusBarShowsTheEndOrTheFailure)
{
  ::testing::internal::CaptureStderr();
  start(path("no such converter"), path("a.nhdr"));
  EXPECT_THAT(str(finish()), StartsWith("DicomToNrrd Transform failed: "));
  ::testing::internal::GetCapturedStderr();

  // The converter's own reason, not only on standard error.
  ::testing::internal::CaptureStderr();
  // The script's line on standard error and its exit code 2 must both turn up in the one status
  // bar message.
  start(writeScript(path("refusing"), "echo the series has no diffusion volumes >&2; exit 2"),
        path("c.nhdr"));
  EXPECT_THAT(str(finish()), HasSubstr("exited with code 2: the series has no diffusion volumes"));
  ::testing::internal::GetCapturedStderr();

  start(writeScript(path("converter"), ": > \"$6/$4\""), path("b.nhdr"));
  EXPECT_EQ(finish(), "DicomToNrrd Transform ended");
}

TEST_F(MainWindowConversion, TheWindowDoesNotCloseOrExitWhileAConversionRuns)
{
  showAndWait();
  ScriptedDialogs dialogs;
  // The script loops until a file named "release" appears, so the test decides how long the
  // conversion lasts and does not depend on timing.
  const QString converter = writeScript(path("blocking"), "while [ ! -e '" + path("release") +
                                                              "' ]; do sleep 0.02; done");
  start(converter, path("a.nhdr"));
  ASSERT_TRUE(window->DicomPanel()->ThreadDicomToNrrd.isRunning());

  ::testing::internal::CaptureStderr();
  // close() returns false when the window refuses the close event.
  EXPECT_FALSE(window->close());
  EXPECT_TRUE(window->isVisible());
  window->actionExit->trigger();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // One warning for the close and one for Exit: both ways out have to ask whether a conversion is
  // running.
  ASSERT_EQ(dialogs.calls.size(), 2u);
  for (const DialogCall& call : dialogs.calls)
  {
    EXPECT_EQ(call.kind, "warning");
    EXPECT_THAT(str(call.text), HasSubstr("conversion is in progress"));
  }
  EXPECT_THAT(err, HasSubstr("conversion is in progress"));

  // Only the existence of this file counts, so its content is left empty. It ends the loop of the
  // blocking script.
  writeScript(path("release"), "");
  finish();
  EXPECT_TRUE(window->close());
  // Still two: once the conversion has ended, the window closes without a further warning.
  EXPECT_EQ(dialogs.calls.size(), 2u);
}
} // namespace
