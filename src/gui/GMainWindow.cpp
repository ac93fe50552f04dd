/*
 * Builds the main window and ties its parts together: the constructor sets up the form, two VTK
 * views, five docks and the style menu, then connects the panels' signals to the window's slots.
 * Menu slots mostly pass on to a panel, a dialog or a VTK prop. Both ways of leaving, the Exit
 * entry and closeEvent, first ask whether work is running and then whether unsaved visual-check
 * decisions may be dropped. The 3-D toggles show or hide the glyph assemblies and the sphere that
 * createRendering makes once, and bQCResultLoad, set here from the panel's signal, decides whether
 * gradient fields are coloured.
 */
#include "GMainWindow.h"

#include "DialogSeam.h"
#include "Dicom2NrrdPanel.h"
#include "ImageView2DPanelWithControls.h"
#include "IntensityMotionCheckPanel.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QMenu>
#include <QStatusBar>
#include <QStyle>
#include <QStyleFactory>

#include <vtkActor.h>
#include <vtkEventQtSlotConnect.h>
#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkImagePlaneWidget.h>
#include <vtkNew.h>
#include <vtkPolyDataMapper.h>
#include <vtkPropAssembly.h>
#include <vtkProperty.h>
#include <vtkRenderWindow.h>
#include <vtkRenderer.h>
#include <vtkSphereSource.h>

#include <iostream>

#ifndef ZENTREL_HELP_URL
// A build may supply its own address; it has to be a plain string literal, because QStringLiteral
// pastes a prefix onto the macro's value.
#define ZENTREL_HELP_URL "https://zentrel.invalid/help"
#endif
#ifndef ZENTREL_README_PATH
#define ZENTREL_README_PATH "README.md"
#endif

// The resources live in this static library; the program must pull them in.
// (Outside any namespace, where the resource functions are defined.)
static void initResources()
{
  Q_INIT_RESOURCE(zentrel);
}

namespace
{
void giveRenderWindow(QVTKOpenGLNativeWidget* widget)
{
  // The widget keeps its own reference to the window, so the one vtkNew drops at the end of this
  // function does not destroy it.
  vtkNew<vtkGenericOpenGLRenderWindow> window;
  widget->setRenderWindow(window);
}
} // namespace

// The order matters: createRendering uses the widgets that setupUi makes, createStyleEntries walks
// the form's style menu, and connectPanels dereferences the docks that createDockPanels allocates.
GMainWindow::GMainWindow()
{
  initResources();
  setupUi(this);

  bDwiLoaded = false;
  // Linked contents mean that a gradient chosen in one 2-D view is shown in all three;
  // GradientChanged reads this flag on each change.
  bContentSyn = true;
  bInterpolationSyn = true;
  bOrientationSyn = false;
  bWindowLevelSyn = false;
  bQCResultLoad = false;
  ZentrelPanel = nullptr;

  vtkQtConnections = vtkSmartPointer<vtkEventQtSlotConnect>::New();
  // These are raw pointers that own the reference New returns; the destructor gives it back with
  // Delete.
  planeWidgetX = vtkImagePlaneWidget::New();
  planeWidgetY = vtkImagePlaneWidget::New();
  planeWidgetZ = vtkImagePlaneWidget::New();

  verticalLayout->setContentsMargins(0, 0, 0, 0);
  verticalLayout_2->setContentsMargins(0, 0, 0, 0);
  verticalLayout_3->setContentsMargins(0, 0, 0, 0);
  tabWidget->setCurrentIndex(0);

  // Both left corners go to the left dock area, so the panels there keep the window's full height
  // and a dock at the bottom starts to their right.
  setCorner(Qt::TopLeftCorner, Qt::LeftDockWidgetArea);
  setCorner(Qt::BottomLeftCorner, Qt::LeftDockWidgetArea);

  createRendering();

  // The MPR view's menu: nothing shows it, but its entries stay wired.
  auto* backgroundMenu = new QMenu(qvtkWidget);
  // BackGroundColor tells these entries apart by their text, so each string has to stay identical
  // to the one compared there.
  backgroundMenu->addAction(tr("Background White"));
  backgroundMenu->addAction(tr("Background Black"));
  backgroundMenu->addAction(tr("Stereo Rendering"));
  connect(backgroundMenu, &QMenu::triggered, this, &GMainWindow::BackGroundColor);

  createStatusBar();
  createDockPanels();
  createStyleEntries();

  // The From DWI, From Protocol and Included entries become usable when the function that rebuilds
  // their glyphs first runs: it enables the entry and makes it checkable.
  for (QAction* glyphs : {actionFrom_DWI, actionFrom_Protocol, actionIncluded, actionExcluded})
    glyphs->setEnabled(false);
  for (QAction* glyphs : {actionFrom_DWI, actionFrom_Protocol, actionIncluded, actionExcluded})
    glyphs->setCheckable(false);

  connectPanels();
}

GMainWindow::~GMainWindow()
{
  for (vtkImagePlaneWidget* plane : {planeWidgetX, planeWidgetY, planeWidgetZ})
    plane->Delete();
}

void GMainWindow::createRendering()
{
  giveRenderWindow(qvtkWidget);
  giveRenderWindow(qvtkWidget_3DView);
  qvtkWidget->renderWindow()->SetStereoTypeToRedBlue();
  qvtkWidget_3DView->renderWindow()->SetStereoTypeToRedBlue();

  pvtkRenderer = vtkSmartPointer<vtkRenderer>::New();
  pvtkRenderer_3DView = vtkSmartPointer<vtkRenderer>::New();
  pvtkRenderer->SetBackground(0.35, 0.35, 0.35);
  pvtkRenderer_3DView->SetBackground(0.35, 0.35, 0.35);
  qvtkWidget->renderWindow()->AddRenderer(pvtkRenderer);
  qvtkWidget_3DView->renderWindow()->AddRenderer(pvtkRenderer_3DView);

  actorDirProtocol = vtkSmartPointer<vtkPropAssembly>::New();
  actorDirFile = vtkSmartPointer<vtkPropAssembly>::New();
  actorDirInclude = vtkSmartPointer<vtkPropAssembly>::New();

  vtkNew<vtkSphereSource> sphere;
  // A glyph runs from -g to g, so the ends of a unit-length gradient lie on this sphere of radius
  // 1 about the origin.
  sphere->SetRadius(1.0);
  sphere->SetThetaResolution(50);
  sphere->SetPhiResolution(50);
  sphere->SetCenter(0.0, 0.0, 0.0);
  vtkNew<vtkPolyDataMapper> sphereMapper;
  sphereMapper->SetInputConnection(sphere->GetOutputPort());
  actorSphere = vtkSmartPointer<vtkActor>::New();
  actorSphere->SetMapper(sphereMapper);
  actorSphere->GetProperty()->SetColor(0.5, 0.3, 0.3);
  actorSphere->GetProperty()->SetOpacity(1.0);
  actorSphere->SetVisibility(false);
  pvtkRenderer_3DView->AddViewProp(actorSphere);
}

void GMainWindow::createStatusBar()
{
  statusBar()->showMessage(tr("Ready"));
}

void GMainWindow::createDockPanels()
{
  const Qt::DockWidgetAreas sides =
      Qt::LeftDockWidgetArea | Qt::RightDockWidgetArea | Qt::BottomDockWidgetArea;

  ZentrelPanel = new IntensityMotionCheckPanel(this);
  ZentrelPanel->setAllowedAreas(sides);
  addDockWidget(Qt::LeftDockWidgetArea, ZentrelPanel);

  dicom2NrrdPanel = new Dicom2NrrdPanel(this);
  dicom2NrrdPanel->setAllowedAreas(sides);
  addDockWidget(Qt::LeftDockWidgetArea, dicom2NrrdPanel);

  tabifyDockWidget(dicom2NrrdPanel, ZentrelPanel);

  const QString titles[3] = {tr("Image2DView 1"), tr("Image2DView 2"), tr("Image2DView 3")};
  const char* const colours[3] = {"color: blue;", "color: cyan;", "color: black;"};
  // Addresses of the members, so that the loop can fill all three: n = 0 sets
  // imageView2DPanelWithControls1, which ImageView(1) returns.
  ImageView2DPanelWithControls** views[3] = {&imageView2DPanelWithControls1,
                                             &imageView2DPanelWithControls2,
                                             &imageView2DPanelWithControls3};
  for (int n = 0; n < 3; ++n)
  {
    auto* view = new ImageView2DPanelWithControls(titles[n], this);
    *views[n] = view;
    view->setAllowedAreas(Qt::AllDockWidgetAreas);
    view->setStyleSheet(QLatin1String(colours[n]));
    addDockWidget(Qt::RightDockWidgetArea, view);
  }
}

void GMainWindow::connectPanels()
{
  IntensityMotionCheckPanel* panel = ZentrelPanel;
  connect(panel, &IntensityMotionCheckPanel::ProtocolChanged, this,
          &GMainWindow::UpdateProtocolDiffusionVectorActors);
  // showMessage has a second, defaulted timeout parameter; the string form of connect can leave it
  // out, whereas a connection by function pointer would not compile with a one-argument signal.
  connect(&panel->myIntensityThread, SIGNAL(allDone(QString)), statusbar,
          SLOT(showMessage(QString)));
  connect(panel, SIGNAL(status(QString)), statusbar, SLOT(showMessage(QString)));
  connect(&dicom2NrrdPanel->ThreadDicomToNrrd, SIGNAL(allDone(QString)), statusbar,
          SLOT(showMessage(QString)));
  connect(panel, &IntensityMotionCheckPanel::currentGradient, this, &GMainWindow::GradientChanged);
  // The window listens to its own signals: GradientUpdate emits them once for each window id, and
  // the slots run inside the emit, before GradientUpdate goes on.
  connect(this, &GMainWindow::currentGradient_VC_Include, this,
          &GMainWindow::GradientChanged_VC_Include);
  connect(this, &GMainWindow::currentGradient_VC_Exclude, this,
          &GMainWindow::GradientChanged_VC_Exclude);
  connect(panel, &IntensityMotionCheckPanel::currentGradientChanged_VC, this,
          &GMainWindow::GradientUpdate);
  // Window and panel share a thread, so SetVisualCheckingStatus runs within the emit and has
  // returned when GradientUpdate rebuilds the included glyphs from the panel's results.
  connect(this, &GMainWindow::VisualCheckingStatus, panel,
          &IntensityMotionCheckPanel::SetVisualCheckingStatus);
  connect(panel, &IntensityMotionCheckPanel::UpdateOutputDWIDiffusionVectorActors, this,
          &GMainWindow::UpdateOutputDWIDiffusionVectorActors);
  connect(this, &GMainWindow::OpenMappingXML, panel, &IntensityMotionCheckPanel::OpenMappingXML);
  connect(panel, &IntensityMotionCheckPanel::SignalLoadQCedDWI, this, &GMainWindow::LoadQCedDWI);
  connect(panel, &IntensityMotionCheckPanel::LoadQCResult, this, &GMainWindow::LoadQCResult);
  connect(panel, &IntensityMotionCheckPanel::SignalLoadDwiFile, this,
          &GMainWindow::on_actionOpenDWINrrd_triggered);

  using View = ImageView2DPanelWithControls;
  const View* views[3] = {imageView2DPanelWithControls1, imageView2DPanelWithControls2,
                          imageView2DPanelWithControls3};
  for (const View* view : views)
    connect(view, &View::indexchanged, this, &GMainWindow::ImageIndexChanged);
  for (const View* view : views)
    connect(view, &View::orientationchanged, this, &GMainWindow::OrientationChanged);
  for (const View* view : views)
    connect(view, &View::visible, this, &GMainWindow::VisibleChanged);
  for (const View* view : views)
    connect(view, &View::Opacity, this, &GMainWindow::OpacityChanged);
  for (const View* view : views)
    connect(view, &View::gradientchanged, this, &GMainWindow::GradientChanged);
  for (const View* view : views)
    connect(view, &View::interpolation, this, &GMainWindow::InterpolationChanged);
  for (const View* view : views)
    connect(view, &View::contentschanged, this, &GMainWindow::ContentsChanged);
  for (const View* view : views)
  {
    // Each view's link switches reach the same slots of the window, so linking has one state for
    // all three views, not one for each.
    connect(view, &View::SynWindowLevel, this, &GMainWindow::WindowLevelSyn);
    connect(view, &View::SynContent, this, &GMainWindow::ContentSyn);
    connect(view, &View::SynInterpolation, this, &GMainWindow::InterpolationSyn);
    connect(view, &View::SynOrientation, this, &GMainWindow::OrientationSyn);
  }
  for (const View* view : views)
    connect(view, &View::WindowLevel, this, &GMainWindow::SetAllWindowLevel);
  for (const View* view : views)
    connect(view, &View::WindowLevelAuto, this, &GMainWindow::WindowLevelAutomatic);

  // Despite the signal's name, this enables the Included entry and leaves the sphere as it is.
  connect(panel, &IntensityMotionCheckPanel::SignalActivateSphere, this,
          &GMainWindow::SetactionIncluded);
  connect(this, &GMainWindow::Signal_actionOpenDWINrrd_triggered, this,
          &GMainWindow::on_actionOpenDWINrrd_triggered);
}

// Numbers start at 1, as in the docks' titles, unlike the window ids 0 to 2; any other n gives
// null, which the caller has to test for.
ImageView2DPanelWithControls* GMainWindow::ImageView(int n) const
{
  switch (n)
  {
  case 1:
    return imageView2DPanelWithControls1;
  case 2:
    return imageView2DPanelWithControls2;
  case 3:
    return imageView2DPanelWithControls3;
  default:
    return nullptr;
  }
}

vtkRenderer* GMainWindow::MprRenderer() const
{
  return pvtkRenderer;
}

vtkRenderer* GMainWindow::Renderer3D() const
{
  return pvtkRenderer_3DView;
}

vtkActor* GMainWindow::Sphere() const
{
  return actorSphere;
}

// Menus.

void GMainWindow::on_actionOpen_XML_triggered()
{
  ZentrelPanel->OpenXML();
  ZentrelPanel->SetProtocolTreeEditable(true);
  UpdateProtocolDiffusionVectorActors();
}

void GMainWindow::on_actionQCResult_triggered()
{
  ZentrelPanel->OpenXML_ResultFile();
}

void GMainWindow::on_actionOpenMappingXML_triggered()
{
  emit OpenMappingXML();
}

void GMainWindow::on_actionExit_triggered()
{
  // Same checks and order as in closeEvent. Running work is tested first, and a refusal there
  // skips the question about unsaved decisions.
  if (RefuseWhileRunning() || !MayCloseWithVisualCheck())
    return;
  QCoreApplication::quit();
}

void GMainWindow::ChangeStyleTo(QString style)
{
  // create returns null for a name Qt does not offer, and the current style then stays. setStyle
  // hands ownership of the new style to the application.
  if (QStyle* chosen = QStyleFactory::create(style))
    QApplication::setStyle(chosen);
}

void GMainWindow::createStyleEntries()
{
  // Taken before any entry can change the style. The object name of a style made by QStyleFactory
  // is its key, so ChangeStyleTo can create the style again from it.
  defaultStyle = QApplication::style()->objectName();
  const QStringList offered = QStyleFactory::keys();
  auto isOffered = [&offered](const QString& name)
  { return offered.contains(name, Qt::CaseInsensitive); };

  QStringList named;
  for (QAction* entry : menuStyles->actions())
  {
    // Names already in the form are collected so that the next loop adds only the others; with
    // Windows in the form and windows and Fusion offered, just Fusion is added.
    named << entry->text();
    entry->setEnabled(isOffered(entry->text()));
  }
  for (const QString& style : offered)
  {
    if (named.contains(style, Qt::CaseInsensitive))
      continue;
    QAction* entry = menuStyles->addAction(style);
    entry->setStatusTip(tr("%1 Style").arg(style));
    // style is captured by value because the loop's reference is gone when the entry is triggered,
    // and this as context ends the connection with the window.
    connect(entry, &QAction::triggered, this, [this, style] { ChangeStyleTo(style); });
  }
  menuStyles->addSeparator();
  QAction* original = menuStyles->addAction(tr("Default"));
  original->setObjectName(QStringLiteral("actionDefaultStyle"));
  original->setStatusTip(tr("The style Zentrel started with"));
  connect(original, &QAction::triggered, this, [this] { ChangeStyleTo(defaultStyle); });
}

void GMainWindow::on_actionWindows_triggered()
{
  ChangeStyleTo(tr("Windows"));
}

void GMainWindow::on_actionWindowsXP_triggered()
{
  ChangeStyleTo(tr("WindowsXP"));
}

void GMainWindow::on_actionMotif_triggered()
{
  ChangeStyleTo(tr("Motif"));
}

void GMainWindow::on_actionCDE_triggered()
{
  ChangeStyleTo(tr("CDE"));
}

void GMainWindow::on_actionPlastique_triggered()
{
  ChangeStyleTo(tr("Plastique"));
}

void GMainWindow::on_actionCleanlooks_triggered()
{
  ChangeStyleTo(tr("Cleanlooks"));
}

void GMainWindow::ShowDock(QDockWidget* dock)
{
  // A dock tabbed behind another comes to the front as well.
  dock->show();
  dock->raise();
}

void GMainWindow::on_actionDicom2NrrdPanel_triggered()
{
  ShowDock(dicom2NrrdPanel);
}

void GMainWindow::on_actionIntensityMotionCheckPanel_triggered()
{
  ShowDock(ZentrelPanel);
}

void GMainWindow::on_actionImageView1_triggered()
{
  ShowDock(imageView2DPanelWithControls1);
}

void GMainWindow::on_actionImageView2_triggered()
{
  ShowDock(imageView2DPanelWithControls2);
}

void GMainWindow::on_actionImageView3_triggered()
{
  ShowDock(imageView2DPanelWithControls3);
}

void GMainWindow::on_actionAbout_triggered()
{
  about();
}

void GMainWindow::about()
{
  DialogSeam::current().about(
      this, tr("About Zentrel"),
      tr("Zentrel: quality control and preparation of diffusion-weighted MRI.\n"
         "Copyright the Zentrel developers; all rights reserved.\n"
         "Project page: %1")
          .arg(HelpUrl(QStringLiteral(ZENTREL_HELP_URL)).toString()));
}

void GMainWindow::on_action_Help_triggered()
{
  help();
}

QUrl GMainWindow::HelpUrl(const QString& address)
{
  const QString trimmed = address.trimmed();
  if (trimmed.contains(QLatin1String("://")))
    return QUrl(trimmed);
  return QUrl(QStringLiteral("https://") + trimmed);
}

void GMainWindow::help()
{
  const QUrl url = HelpUrl(QStringLiteral(ZENTREL_HELP_URL));
  // A true result ends here. Otherwise the address goes to standard error and to the status bar,
  // without a timeout, so that it stays until another message replaces it.
  if (DialogSeam::current().openUrl(url))
    return;
  std::cerr << "Error: Cannot open the help page " << url.toString().toStdString() << std::endl;
  // Without a browser the user still learns where the help is.
  statusBar()->showMessage(
      tr("The help page %1 could not be opened (is a web browser set up?); the README is at %2")
          .arg(url.toString(), QStringLiteral(ZENTREL_README_PATH)));
}

void GMainWindow::save()
{
  statusBar()->showMessage(tr("Saved "), 2000);
}

void GMainWindow::print() {}

void GMainWindow::LoadQCResult(bool loaded)
{
  // GradientFieldStyle reads this flag: while it is false it returns the white style, whatever
  // results the panel holds.
  bQCResultLoad = loaded;
  std::cout << "TestLoadingQCXml" << (loaded ? 1 : 0) << std::endl;
}

void GMainWindow::SetactionIncluded()
{
  actionIncluded->setEnabled(true);
}

// Closing.

QString GMainWindow::RunningWork() const
{
  // The first match wins, so with a run and a conversion both active the user hears of the run
  // alone. The null tests cover a call before createDockPanels has made the panels.
  if (ZentrelPanel && ZentrelPanel->IsRunning())
    return tr("A QC run is in progress.");
  if (dicom2NrrdPanel && dicom2NrrdPanel->ThreadDicomToNrrd.isRunning())
    return tr("A DICOM to NRRD conversion is in progress.");
  return QString();
}

bool GMainWindow::RefuseWhileRunning()
{
  // The empty string is RunningWork's sign that nothing runs; any other text is shown and makes
  // the caller give up closing.
  const QString running = RunningWork();
  if (running.isEmpty())
    return false;
  const QString text = running + QLatin1Char(' ') + tr("Close Zentrel when it has ended.");
  std::cerr << text.toLocal8Bit().constData() << std::endl;
  DialogSeam::current().warning(this, tr("Zentrel"), text);
  return true;
}

bool GMainWindow::MayCloseWithVisualCheck()
{
  if (!ZentrelPanel->HasUnsavedVisualChecking())
    return true;
  const QMessageBox::StandardButton answer = DialogSeam::current().question(
      this, tr("Zentrel"),
      tr("The visual check has decisions that are not saved. Save them before closing?"),
      QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Save);
  switch (answer)
  {
  case QMessageBox::Save:
    // A cancelled or failed save keeps the window open with the decisions.
    return ZentrelPanel->SaveVisualCheckingResult();
  case QMessageBox::Discard:
    return true;
  // Cancel and any answer not listed above keep the window open, which loses nothing.
  default:
    return false;
  }
}

void GMainWindow::closeEvent(QCloseEvent* event)
{
  if (RefuseWhileRunning() || !MayCloseWithVisualCheck())
    event->ignore();
  else
    event->accept();
}

// The 3-D view's toggles.

void GMainWindow::SetAssemblyVisible(vtkPropAssembly* assembly, bool visible)
{
  // Visibility comes first because ResetCamera frames only the visible props: showing or hiding a
  // set can change the zoom.
  assembly->SetVisibility(visible);
  pvtkRenderer_3DView->ResetCamera();
  qvtkWidget_3DView->renderWindow()->Render();
}

void GMainWindow::on_actionFrom_Protocol_toggled(bool checked)
{
  SetAssemblyVisible(actorDirProtocol, checked);
}

void GMainWindow::on_actionFrom_DWI_toggled(bool checked)
{
  SetAssemblyVisible(actorDirFile, checked);
}

void GMainWindow::on_actionIncluded_toggled(bool checked)
{
  SetAssemblyVisible(actorDirInclude, checked);
}

void GMainWindow::on_actionSphere_toggled(bool checked)
{
  actorSphere->SetVisibility(checked);
  pvtkRenderer_3DView->ResetCamera();
  qvtkWidget_3DView->renderWindow()->Render();
}

void GMainWindow::BackGroundColor(QAction* action)
{
  const QString text = action->text();
  if (text == tr("Background White"))
    pvtkRenderer->SetBackground(1.0, 1.0, 1.0);
  else if (text == tr("Background Black"))
    pvtkRenderer->SetBackground(0.0, 0.0, 0.0);
  else if (text == tr("Stereo Rendering"))
  {
    vtkRenderWindow* window = qvtkWidget->renderWindow();
    // Stereo is a toggle, while the background entries set a fixed colour; all act on the
    // multi-planar view, so the 3-D view keeps its grey.
    window->SetStereoRender(!window->GetStereoRender());
  }
  qvtkWidget->renderWindow()->Render();
}
