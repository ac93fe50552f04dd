// Opening a DWI into the views: the open road, the QC'ed question, the road
// after a QC run and the visual-check road, and the view wiring they share.

#include "DWIGradientTable.h"
#include "DialogSeam.h"
#include "DwiFile.h"
#include "GMainWindow.h"
#include "ImageView2DPanelWithControls.h"
#include "IntensityMotionCheckPanel.h"
#include "WithoutAddresses.h"

#include <QDir>
#include <QFile>
#include <QStatusBar>

#include <vtkCommand.h>
#include <vtkEventQtSlotConnect.h>
#include <vtkImageViewer2.h>
#include <vtkInteractorObserver.h>
#include <vtkRenderWindow.h>
#include <vtkRenderWindowInteractor.h>

#include <iostream>
#include <new>

namespace
{
// Uses the platform's own file-name encoding, so that a name with letters outside ASCII reaches
// the reader as the file system spells it.
std::string fileSystemName(const QString& name)
{
  return QFile::encodeName(name).toStdString();
}

// A DWI the views and the QC panel can take: one gradient key per volume.
bool HasGradientPerVolume(const GMainWindow::DwiImageType* image, std::string& why)
{
  // Both sides count volumes: a DWI whose voxels are vectors of 65 components passes only with 65
  // keys. A match leaves why as the caller gave it.
  const unsigned keys = zentrel::dwigradients::CountGradientKeys(image->GetMetaDataDictionary());
  if (keys == image->GetVectorLength())
    return true;
  why = "it has " + std::to_string(keys) + " gradient keys (DWMRI_gradient_NNNN) for its " +
        std::to_string(image->GetVectorLength()) + " volumes";
  return false;
}
} // namespace

// Returns an image that has passed the gradient check, or null once the failure has been put on
// the console, the status bar and in a dialog. Callers therefore only have to return on null. No
// member that describes the DWI on screen is changed here.
GMainWindow::DwiImageType::Pointer GMainWindow::ReadDwiForViews(const QString& name)
{
  std::string why;
  DwiImageType::Pointer image = DwiFile::ReadDwiFile(fileSystemName(name), why);
  // The order matters: a null image stops the test before the gradient check, which dereferences
  // its argument. When that check fails it fills why, so the message below has its reason.
  if (image && HasGradientPerVolume(image, why))
    return image;
  if (why.empty())
    why = "see the messages on the console";
  // The two-argument arg() fills both places in one pass, so a file name that itself contains "%2"
  // is not taken for the place of the reason.
  const QString text =
      tr("Cannot open the DWI %1: %2.").arg(name, QString::fromLocal8Bit(why.c_str()));
  // The sentence is added only when a DWI is loaded; at a first failed open there is none to stay.
  const QString kept = bDwiLoaded ? QLatin1Char(' ') + tr("The DWI on screen stays.") : QString();
  std::cerr << "Error: " << text.toLocal8Bit().constData() << std::endl;
  statusBar()->showMessage(text + kept);
  DialogSeam::current().warning(this, tr("Open DWI"), text + kept);
  return nullptr;
}

// True means the user has already been told and the caller must stop, before it changes the image
// or the panel that the run is working with.
bool GMainWindow::RefuseDuringRun()
{
  if (!ZentrelPanel->IsRunning())
    return false;
  const QString text = tr("A QC run is in progress. Open a DWI when it has ended.");
  std::cout << text.toLocal8Bit().constData() << std::endl;
  DialogSeam::current().warning(this, tr("Zentrel"), text);
  return true;
}

void GMainWindow::on_actionOpenDWINrrd_triggered()
{
  // Asked before the file dialog, so that the user does not pick a file only to have it refused.
  if (RefuseDuringRun())
    return;
  const QString name = DialogSeam::current().getOpenFileName(
      this, tr("Open nrrd DWI"), QDir::currentPath(), tr("Nrrd Files (*.nhdr *.nrrd)"),
      QFileDialog::Options());
  // An empty name cannot contain the suffix, so a cancelled dialog falls through to the check
  // below. The comparison is case-sensitive.
  if (name.contains(QLatin1String("_QCed.nrrd")))
  {
    AskAboutQCedFile(name);
    return;
  }
  // A cancelled dialog leaves the DWI on screen as it was.
  if (name.isEmpty())
  {
    std::cout << "Dwi file name not set" << std::endl;
    return;
  }

  statusBar()->showMessage(tr("Loading ") + name + QLatin1String(" ..."), 2000);
  std::cout << "Loading in GMainWindow: " << name.toLocal8Bit().constData() << " ... "
            << std::flush;
  // A file that cannot be read leaves the DWI on screen as it was, too.
  DwiImageType::Pointer image = ReadDwiForViews(name);
  ViewVolumes volumes;
  // The new pipeline is built in a local variable and no member has changed yet, so leaving at
  // this point keeps the old image, title and views consistent with each other.
  if (!image || !BuildViewVolumes(image, volumes))
    return;
  statusBar()->showMessage(tr(" done"), 2000);
  std::cout << "done " << std::endl;
  // These members are set before WireViews and the vector actors: ShownDwi() picks the image by
  // the two flags, and the views take their orientation from the image it picks.
  bDwiLoaded = true;
  DWIImage = image;
  bQCedDwiShown = false;
  setWindowTitle(tr("Zentrel Tools(Qt4) - ") + name);

  ZentrelPanel->SetFileName(name);
  ZentrelPanel->SetName(name);
  ZentrelPanel->SetDWIImage(DWIImage);
  ZentrelPanel->UpdatePanelDWI();

  WireViews(volumes, DWIImage->GetVectorLength());
  UpdateDWIDiffusionVectorActors(DWIImage);

  // The results held so far belong to the previous DWI, so the flag, the visual-check status and
  // the stored QC result are all reset together.
  bQCResultLoad = false;
  ZentrelPanel->Clear_VC_Status();
  ZentrelPanel->GetQCResult().Clear();
}

void GMainWindow::AskAboutQCedFile(const QString& name)
{
  const int answer = DialogSeam::current().choose(
      nullptr, QString(),
      tr(" You are loading QCed file! Two options for loaded QCed file: 1) Visual checking 2) "
         "Running again. Do you want to continue ?"),
      {tr("Yes"), tr("No")});
  // The answer is the position in the button list: 0 is Yes, 1 is No. Changing the order of that
  // list means changing these tests too.
  if (answer == 0)
    ReloadQCedDWI(name);
  else if (answer == 1)
    emit Signal_actionOpenDWINrrd_triggered();
  // A box closed without an answer changes nothing.
}

// The part that LoadQCedDWI and ReloadQCedDWI share. It replaces QCedDWIImage and leaves DWIImage
// alone, so both can be held at once. On false the members are unchanged, but volumes may be
// partly built and must be dropped.
bool GMainWindow::ReadQCedDwi(const QString& name, ViewVolumes& volumes)
{
  if (name.isEmpty())
  {
    std::cerr << "QCed DWI name is not set." << std::endl;
    return false;
  }
  std::cout << "Loading automatically QCed DWI in GMainWindow: " << name.toLocal8Bit().constData()
            << " ... " << std::flush;
  DwiImageType::Pointer image = ReadDwiForViews(name);
  if (!image || !BuildViewVolumes(image, volumes))
    return false;
  std::cout << "done " << std::endl;
  bDwiLoaded = true;
  QCedDWIImage = image;
  // From here ShownDwi() returns the QCed image, which the WireViews call that follows in both
  // callers depends on.
  bQCedDwiShown = true;
  setWindowTitle(tr("Zentrel Tools(Qt4) - ") + name);
  return true;
}

// Changes what the views show but leaves the panel's file name, image and QC result as they are,
// since they still describe the run. ReloadQCedDWI replaces them.
void GMainWindow::LoadQCedDWI(QString Qqcdwiname)
{
  ViewVolumes volumes;
  if (!ReadQCedDwi(Qqcdwiname, volumes))
    return;
  WireViews(volumes, QCedDWIImage->GetVectorLength());
  ZentrelPanel->Clear_VC_Status();
}

void GMainWindow::ReloadQCedDWI(QString name)
{
  ViewVolumes volumes;
  // The run check stands first, so nothing is read or replaced while a run is going on.
  if (RefuseDuringRun() || !ReadQCedDwi(name, volumes))
    return;
  ZentrelPanel->SetFileName(name);
  ZentrelPanel->SetName(name);
  // One image serves as both the panel's output and its input DWI.
  ZentrelPanel->SetDwiOutputImage(QCedDWIImage);
  ZentrelPanel->SetDWIImage(QCedDWIImage);
  ZentrelPanel->UpdatePanelDWI();

  WireViews(volumes, QCedDWIImage->GetVectorLength());
  UpdateDWIDiffusionVectorActors(QCedDWIImage);
  bQCResultLoad = false;
  ZentrelPanel->Clear_VC_Status();
  ZentrelPanel->GetQCResult().Clear();
}

// Builds three separate chains of extractor and connecter, each starting at component 0, so that
// each view can later show a volume of its own. On false the caller must discard volumes, as some
// of its chains may not have run.
bool GMainWindow::BuildViewVolumes(DwiImageType* image, ViewVolumes& volumes)
{
  for (int n = 0; n < 3; ++n)
  {
    volumes.extractors[n] = ComponentExtractorType::New();
    volumes.connecters[n] = ConnecterType::New();
  }
  try
  {
    for (int n = 0; n < 3; ++n)
    {
      // The bridge hands the extractor's voxels to the views: a new volume
      // goes into the same buffer, which a failed update does not free.
      volumes.extractors[n]->ReleaseDataBeforeUpdateFlagOff();
      volumes.extractors[n]->SetInput(image);
      volumes.extractors[n]->SetIndex(0);
      volumes.connecters[n]->SetInput(volumes.extractors[n]->GetOutput());
    }
    // The one-image bridge hangs on the first extractor, so it needs no fourth extracted volume,
    // and it shows whatever component that extractor is set to.
    volumes.single = ConnecterType::New();
    volumes.single->SetInput(volumes.extractors[0]->GetOutput());
    for (int n = 0; n < 3; ++n)
    {
      // Running the pipeline here, inside the try block, brings out a failed extraction or
      // allocation before WireViews has replaced anything. Left to the first render, it would come
      // too late to keep the old views.
      volumes.extractors[n]->Update();
      volumes.connecters[n]->Update();
    }
    volumes.single->Update();
    return true;
  }
  catch (const itk::ExceptionObject& error)
  {
    std::cout << zentrel::WithoutAddresses(error.GetDescription()) << std::endl;
  }
  catch (const std::bad_alloc&)
  {
    std::cout << "Error: there is not enough memory to show the DWI" << std::endl;
  }
  return false;
}

// Puts a built set of volumes on screen. The order is fixed: old connections go, the members are
// swapped, the planes and 2-D views are set up from those members, and the window-level
// connections come last. The image and its flags must already be set.
void GMainWindow::WireViews(const ViewVolumes& volumes, unsigned numberOfVolumes)
{
  // The views keep the previous bridges' images, whose voxels those bridges
  // hold, until they have the new ones.
  const ViewVolumes previous{{componentExtractor1, componentExtractor2, componentExtractor3},
                             {gradientConnecter1, gradientConnecter2, gradientConnecter3},
                             gradientConnecter};
  // The connections of the previous DWI go; each load makes its own.
  vtkQtConnections->Disconnect();

  // The two update calls below take their images from these members, not from the argument, so the
  // swap has to come first.
  componentExtractor1 = volumes.extractors[0];
  componentExtractor2 = volumes.extractors[1];
  componentExtractor3 = volumes.extractors[2];
  gradientConnecter1 = volumes.connecters[0];
  gradientConnecter2 = volumes.connecters[1];
  gradientConnecter3 = volumes.connecters[2];
  gradientConnecter = volumes.single;

  UpdateImagePlaneWidgets(0, 0, 0);
  UpdateImageView2DWindows(0, 0, 0, static_cast<int>(numberOfVolumes));

  // The connections carry the addresses of these elements as client data and read them when an
  // event arrives, so the numbers must live in a member and not in a loop variable.
  whichWindow[0] = 0;
  whichWindow[1] = 1;
  whichWindow[2] = 2;
  const int order[3] = {1, 2, 0};
  for (int winID : order)
  {
    vtkRenderWindowInteractor* interactor =
        ViewOfWindow(winID)->GetImageViewer2()->GetRenderWindow()->GetInteractor();
    // After the viewer's own handler, which sets the window and level read here.
    vtkQtConnections->Connect(
        interactor->GetInteractorStyle(), vtkCommand::WindowLevelEvent, this,
        SLOT(WindowLevelChanged(vtkObject*, unsigned long, void*, void*, vtkCommand*)),
        &whichWindow[winID], -1.0f, Qt::AutoConnection);
  }
}
