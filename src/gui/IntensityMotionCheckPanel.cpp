#include "IntensityMotionCheckPanel.h"

#include <QFile>
#include <QMainWindow>
#include <QStringList>

#include <iostream>

IntensityMotionCheckPanel::IntensityMotionCheckPanel(QMainWindow* parentNew)
    : QDockWidget(parentNew)
{
  setupUi(this);
  verticalLayout->setContentsMargins(0, 0, 0, 0);

  // A busy bar redraws many times a second. In a window with OpenGL views a
  // redraw of any other widget of that window composes the whole window
  // again, in software on a machine without a graphics card: a window of its
  // own keeps the bar's redraws to the bar and the CPU to the run.
  progressBar2->setAttribute(Qt::WA_NativeWindow);
  f_progressBar->setAttribute(Qt::WA_NativeWindow);
  progressBar2->setRange(0, 0);
  progressBar2->hide();
  connect(&myIntensityThread, &CThreadIntensityMotionCheck::StartProgressSignal, this,
          &IntensityMotionCheckPanel::StartProgressSlot, Qt::QueuedConnection);
  connect(&myIntensityThread, &CThreadIntensityMotionCheck::StopProgressSignal, this,
          &IntensityMotionCheckPanel::StopProgressSlot, Qt::QueuedConnection);

  f_progressBar->setRange(0, 0);
  f_progressBar->hide();
  connect(&myFurtherQCThread, &CFurtherQCThread::f_StartProgressSignal, this,
          &IntensityMotionCheckPanel::f_StartProgressSlot, Qt::QueuedConnection);
  connect(&myFurtherQCThread, &CFurtherQCThread::f_StopProgressSignal, this,
          &IntensityMotionCheckPanel::f_StopProgressSlot, Qt::QueuedConnection);

  // A new panel holds no protocol.
  m_DwiOriginalImage = nullptr;
  protocol.clear();
  bDwiLoaded = false;
  bDwi_VisualCheckLoad = false;
  bProtocol = false;
  bCancel_QC = false;
  bLoadDefaultQC = false;
  bProtocolTreeEditable = false;

  pushButton_DefaultProtocol->setEnabled(false);
  pushButton_Save->setEnabled(false);
  pushButton_SaveProtocolAs->setEnabled(false);
  bResultTreeEditable = false;
  pushButton_SaveVisualChecking->setEnabled(false);
  pushButton_RunPipeline->setEnabled(false);
  pushButton_DefaultQCResult->setEnabled(false);

  treeWidget->setHeaderLabels(QStringList() << tr("Parameter") << tr("Value"));

  bGetGradientDirections = false;
  GradientDirectionContainer = GradientDirectionContainerType::New();

  connect(&myIntensityThread, &CThreadIntensityMotionCheck::ResultUpdate, this,
          &IntensityMotionCheckPanel::ResultUpdate);
  connect(&myFurtherQCThread, &CFurtherQCThread::ResultUpdate, this,
          &IntensityMotionCheckPanel::ResultUpdate);
  connect(&myIntensityThread, &CThreadIntensityMotionCheck::Building_Mapping_XML, this,
          &IntensityMotionCheckPanel::Building_Mapping_XML);
  connect(&myIntensityThread, &CThreadIntensityMotionCheck::LoadQCedDWI, this,
          &IntensityMotionCheckPanel::LoadQCedDWI);
  connect(&myIntensityThread, &CThreadIntensityMotionCheck::QCedResultUpdate, this,
          &IntensityMotionCheckPanel::QCedResultUpdate);
  connect(&myIntensityThread, &CThreadIntensityMotionCheck::Set_VCStatus, this,
          &IntensityMotionCheckPanel::Set_VCStatus);
  connect(&myIntensityThread, &CThreadIntensityMotionCheck::Set_Original_ForcedConformance_Mapping,
          this, &IntensityMotionCheckPanel::Set_Original_ForcedConformance_Mapping);
  connect(&myIntensityThread, &CThreadIntensityMotionCheck::Set_QCedDWI, this,
          &IntensityMotionCheckPanel::Set_QCedDWI);
  ConnectRunHandOff();
}

IntensityMotionCheckPanel::~IntensityMotionCheckPanel()
{
  // The records below the threads go first; a run must have ended by then.
  myIntensityThread.wait();
  myFurtherQCThread.wait();
}

void IntensityMotionCheckPanel::SetFileName(QString nrrd)
{
  DwiFileName = QFile::encodeName(nrrd).toStdString();
}

void IntensityMotionCheckPanel::SetName(QString nrrd_path)
{
  DwiFilePath = nrrd_path;
  DwiName = nrrd_path.mid(nrrd_path.lastIndexOf(QLatin1Char('/')) + 1);
}

bool IntensityMotionCheckPanel::IsRunning() const
{
  return bRecordsBorrowed || myFurtherQCThread.isRunning();
}

void IntensityMotionCheckPanel::StartProgressSlot()
{
  progressBar2->show();
}

void IntensityMotionCheckPanel::StopProgressSlot()
{
  progressBar2->hide();
}

void IntensityMotionCheckPanel::f_StartProgressSlot()
{
  f_progressBar->show();
}

void IntensityMotionCheckPanel::f_StopProgressSlot()
{
  f_progressBar->hide();
}

void IntensityMotionCheckPanel::Set_QCedDWI()
{
  // The pipeline has returned: the records are readable again.
  bRecordsBorrowed = false;
  resultSource = ResultSource::Run;
  // Only a QC'ed DWI that the run saved is one to check by eye: a run that
  // stopped early leaves the DWI as far as it got.
  const CIntensityMotionCheck* driver = myIntensityThread.GetIntensityMotionCheck();
  m_DwiOutputImage =
      driver->GetOutputDWIFileName().empty() ? nullptr : driver->Getm_DwiForcedConformanceImage();
}

void IntensityMotionCheckPanel::LoadQCedDWI(QString qcdwiname)
{
  emit SignalLoadQCedDWI(qcdwiname);
  std::cout << "emit SignalLoadQCedDWI( qcdwiname )" << std::endl;
}
